// Collection unit of table QVNBUFFER (see qvn19agt.h).
#include "qvn19agt.h"

#include <cstddef>

namespace {
// Exactly the 36 bytes of the column.
constexpr char kRollArea[] = "Roll Area                           ";
static_assert(sizeof kRollArea - 1 == sizeof qvn_qvnbuffer_data_t::name);
}  // namespace

const qvn::collect::FrameSpec& qvn_qvnbuffer_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::snapshotSpec<qvn_qvnbuffer_data_t>(
      {.placeholderText = {offsetof(qvn_qvnbuffer_data_t, name), kRollArea, sizeof kRollArea - 1}});
  return spec;
}
