// Collection unit of table QVNPERIOD (see qvn25agt.h).
#include "qvn25agt.h"

namespace {

using qvn::collect::OpMatch;

constexpr short kPeriodStartOperator = 3;

// A PERIOD filter sets exactly one bound, chosen by its operator: with operator 3 it fills
// argument 0, with an equality operator only argument 1, and the start stays empty.
constexpr qvn::collect::FilterMap kFilters[] = {
    {.column = "ORIGINNODE", .arg = qvn::collect::kOriginArg},
    {.column = "PERIOD", .arg = 0, .match = OpMatch::Is, .op = kPeriodStartOperator},
    {.column = "PERIOD", .arg = 1, .match = OpMatch::IsNot, .op = kPeriodStartOperator},
    {.column = "FUNCTION", .arg = 2},
};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnperiod_agent::Spec() {
  // Static because Frame keeps only a reference to it. periodStartArg and periodEndArg stay at -1,
  // so setWindow never overwrites the filtered bounds with a history or situation window.
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnperiod_data_t>({
      // The function goes as the fourth argument, without a trace line.
      .args = {{.name = "period_start", .width = 17},
               {.name = "period_end", .width = 17},
               {.width = 31}},
      .filters = kFilters,
      .filterCount = 4,
      .scanFilters = true,
      .stopRule = false,
      .walk = qvn::collect::Walk::None,
      .placeholderInSituation = true,
      .cutWholeUtf8 = true,
  });
  return spec;
}

qvn_qvnperiod_agent::qvn_qvnperiod_agent(RequestDetail* detail, ContextInfo* context,
                                         TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}
