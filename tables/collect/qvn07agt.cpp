// Collection unit of table QVNTRANS (see qvn07agt.h).
#include "qvn07agt.h"

#include <cstddef>
#include <cstring>

namespace {

// Runs a period-window sample whose third argument, the aggregate, comes from the AGGREGAT filter
// or from the kind of request. BeginSample asks for that kind, AfterWindow replaces the aggregate
// when it is 1 or 2, and FillPlaceholder reads the argument back, so a placeholder row shows what
// was sent and not what was filtered.
constexpr int kAggregate = 2;
constexpr qvn::collect::FilterMap kFilters[] = {{.column = "AGGREGAT", .arg = kAggregate}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvntrans_agent::Spec() {
  static const qvn::collect::FrameSpec spec = [] {
    qvn::collect::FrameSpec s = qvn::collect::periodSpec<qvn_qvntrans_data_t>();
    s.args[kAggregate] = {.name = "aggregate", .width = 7};
    s.traceOrder[0] = kAggregate;
    s.traceOrder[1] = 0;
    s.traceOrder[2] = 1;
    s.filters = kFilters;
    s.filterCount = 1;
    s.stopRule = false;
    return s;
  }();
  return spec;
}

qvn_qvntrans_agent::qvn_qvntrans_agent(RequestDetail* detail, ContextInfo* context,
                                       TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

void qvn_qvntrans_agent::BeginSample(qvn::collect::Sample& sample) {
  historyType = sample.request->IsHistoryRequest();
}

void qvn_qvntrans_agent::AfterWindow(qvn::collect::Sample& sample) {
  if (historyType != 1 && historyType != 2) return;
  // Clears all 7 bytes first, so that a longer filter value leaves no tail: DETAIL would otherwise
  // become HISTIL.
  std::memset(sample.args[kAggregate], 0, 7);
  std::memcpy(sample.args[kAggregate], "HIST", 4);
  sample.first = true;
}

void qvn_qvntrans_agent::FillPlaceholder(char* row, qvn::collect::Sample& sample) {
  char* aggregat = row + offsetof(qvn_qvntrans_data_t, aggregat);
  constexpr size_t width = sizeof qvn_qvntrans_data_t::aggregat;
  std::memset(aggregat, ' ', width);
  // Copies up to the zero byte but not the byte itself, so HIST keeps two of the blanks set above.
  std::memcpy(aggregat, sample.args[kAggregate], strnlen(sample.args[kAggregate], width));
}

bool qvn_qvntrans_agent::KeepsSituationTime(const qvn::collect::Sample& sample) {
  return sample.sampleType == 1 && sample.situationName[0] != '\0';
}
