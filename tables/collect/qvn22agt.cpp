// Collection unit of table QVNORASUM (see qvn22agt.h).
#include "qvn22agt.h"

#include <cstddef>

const qvn::collect::FrameSpec& qvn_qvnorasum_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::snapshotSpec<qvn_qvnorasum_data_t>(
      {.placeholderText = {offsetof(qvn_qvnorasum_data_t, object), "Database", 8}});
  return spec;
}
