// Collection unit of table QVNCTSOBJ (see qvn11agt.h).
#include "qvn11agt.h"

// Runs the shared transport sample for the objects table. Passing false to TransportArguments
// leaves out the log name together with its filter, so only the transport number is sent.
const qvn::collect::FrameSpec& qvn_qvnctsobj_agent::Spec() {
  static const qvn::collect::FrameSpec spec =
      qvn::collect::standardSpec<qvn_qvnctsobj_data_t>(qvn::cts::TransportArguments(false));
  return spec;
}

qvn_qvnctsobj_agent::qvn_qvnctsobj_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
