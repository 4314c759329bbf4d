// Collection unit of table QVNOUTPUT (see qvn17agt.h).
#include "qvn17agt.h"

namespace {

// Four bytes of the integer and a zero byte behind them.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "NUMBER", .arg = 0}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnoutput_agent::Spec() {
  static const qvn::collect::FrameSpec spec = [] {
    qvn::collect::FrameSpec s = qvn::collect::periodSpec<qvn_qvnoutput_data_t>();
    s.args[0] = {.name = "spool_num", .width = 5};
    s.args[1] = qvn::collect::kPeriodStart;
    s.args[2] = qvn::collect::kPeriodEnd;
    s.periodStartArg = 1;
    s.periodEndArg = 2;
    s.filters = kFilters;
    s.filterCount = 1;
    s.filterTrace = true;
    return s;
  }();
  return spec;
}

qvn_qvnoutput_agent::qvn_qvnoutput_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
