// Collection unit of table QVNUSERS (see qvn26agt.h).
#include "qvn26agt.h"

#include <cstddef>

const qvn::collect::FrameSpec& qvn_qvnusers_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::snapshotSpec<qvn_qvnusers_data_t>(
      {.placeholderText = {offsetof(qvn_qvnusers_data_t, tcode), "Error", 5}});
  return spec;
}
