// Collection unit of table QVNCTSLOG (see qvn13agt.h).
#include "qvn13agt.h"

namespace {

// Builds the arguments and filters that the transport tables share, and the agent of the log table
// on top of them. NUMBER and LNUMBER fill one argument; LOGNAME fills a second, which exists only
// when the caller passes true.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "NUMBER", .arg = 0},
                                                {.column = "LNUMBER", .arg = 0},
                                                {.column = "LOGNAME", .arg = 1}};

}  // namespace

namespace qvn::cts {

collect::FrameSpec TransportArguments(bool logName) {
  collect::FrameSpec spec;
  spec.args[0] = {.name = "transport_num", .width = 22};
  if (logName) spec.args[1] = {.name = "transport_log", .width = 101};
  spec.filters = kFilters;
  // LOGNAME has to stay last in kFilters: a count of 2 cuts it off, so that no filter points at
  // argument 1 when that is not described.
  spec.filterCount = logName ? 3 : 2;
  spec.scanFilters = true;
  spec.filterTrace = true;
  spec.cutWholeUtf8 = true;
  return spec;
}

}  // namespace qvn::cts

const qvn::collect::FrameSpec& qvn_qvnctslog_agent::Spec() {
  static const qvn::collect::FrameSpec spec =
      qvn::collect::standardSpec<qvn_qvnctslog_data_t>(qvn::cts::TransportArguments(true));
  return spec;
}

qvn_qvnctslog_agent::qvn_qvnctslog_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
