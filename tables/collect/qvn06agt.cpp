// Collection unit of table QVNPERF (see qvn06agt.h).
#include "qvn06agt.h"

#include <cstddef>
#include <cstring>

namespace {

// Describes a period-window sample with one more argument, filled from the INSTANCE filter, and
// puts a fixed text into servtype of placeholder rows. The specification is built on the first
// call of Spec and shared by the agents of the table.
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "INSTANCE", .arg = 2}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnperf_agent::Spec() {
  static const qvn::collect::FrameSpec spec = [] {
    qvn::collect::FrameSpec s = qvn::collect::periodSpec<qvn_qvnperf_data_t>();
    s.args[2] = {.name = "instance_name", .width = 21};
    // Traces argument 2 ahead of the period bounds; its index, and so its place behind them, stays
    // the same.
    s.traceOrder[0] = 2;
    s.traceOrder[1] = 0;
    s.traceOrder[2] = 1;
    s.filters = kFilters;
    s.filterCount = 1;
    return s;
  }();
  return spec;
}

qvn_qvnperf_agent::qvn_qvnperf_agent(RequestDetail* detail, ContextInfo* context,
                                     TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

void qvn_qvnperf_agent::FillPlaceholder(char* row, qvn::collect::Sample&) {
  static constexpr char kDialog[] = "Dialog      ";
  static_assert(sizeof kDialog - 1 == sizeof qvn_qvnperf_data_t::servtype);
  // Leaves out the terminating zero: the column holds exactly 12 bytes, and a 13th would spill
  // into whatever follows it.
  std::memcpy(row + offsetof(qvn_qvnperf_data_t, servtype), kDialog, sizeof kDialog - 1);
}
