// Collection unit of table QVNCTSSTEP (see qvn12agt.h).
#include "qvn12agt.h"

// Runs the shared transport sample for the steps table, with the transport number as its only
// argument. A change in TransportArguments therefore reaches this table too.
const qvn::collect::FrameSpec& qvn_qvnctsstep_agent::Spec() {
  static const qvn::collect::FrameSpec spec =
      qvn::collect::standardSpec<qvn_qvnctsstep_data_t>(qvn::cts::TransportArguments(false));
  return spec;
}

qvn_qvnctsstep_agent::qvn_qvnctsstep_agent(RequestDetail* detail, ContextInfo* context,
                                           TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
