// Collection unit of table QVNMAP (see qvn04agt.h).
#include "qvn04agt.h"

const qvn::collect::FrameSpec& qvn_qvnmap_agent::Spec() {
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnmap_data_t>({
      .walk = qvn::collect::Walk::None,
      .placeholderInSituation = true,
      .quiet = qvn::collect::kQuietCall,
  });
  return spec;
}
