// Collection unit of table QVNMTSTATE (see qvn46agt.h).
#include "qvn46agt.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kNumber = 2;
constexpr int kNumberWidth = 10;

constexpr qvn::collect::FilterMap kFilters[] = {{.column = "MONSET", .arg = 0},
                                                {.column = "MONITOR", .arg = 1}};

}  // namespace

const qvn::collect::FrameSpec& qvn_qvnmtstate_agent::Spec() {
  // The monitor set and monitor take 179 bytes, like the record's columns
  // less one; no argument but the origin node has a trace line.
  static const qvn::collect::FrameSpec spec = qvn::collect::standardSpec<qvn_qvnmtstate_data_t>({
      .args = {{.width = 180}, {.width = 180}, {.width = kNumberWidth}},
      .filters = kFilters,
      .filterCount = 2,
      .scanFilters = true,
      .stopRule = false,
      .walk = qvn::collect::Walk::RequestOnly,
      .groups = qvn::collect::GroupSkip::EverySituation,
      .quiet = qvn::collect::kQuietObject,
      .cutWholeUtf8 = true,
  });
  return spec;
}

qvn_qvnmtstate_agent::qvn_qvnmtstate_agent(RequestDetail* detail, ContextInfo* context,
                                           TableManager* manager)
    : FrameAgent(detail, context, manager, Spec()) {}

void qvn_qvnmtstate_agent::OnFilter(const PWZ1_FILTERINFO& filter, qvn::collect::Sample& sample) {
  if (filter.columnName == nullptr) return;
  bool parintre = std::strcmp(filter.columnName, "PARINTRE") == 0;
  if (!parintre && std::strcmp(filter.columnName, "NUMBER") != 0) return;
  int number = 0;
  if (!qvn::collect::FilterInteger(filter, &number)) return;
  char text[16];
  int length = std::snprintf(text, sizeof text, "%d", number);
  // A number whose text does not fit the argument is not cut to another
  // number: the argument goes back to its default.
  if (length < kNumberWidth) {
    std::memcpy(sample.args[kNumber], text, static_cast<size_t>(length) + 1);
  } else {
    std::memset(sample.args[kNumber], 0, kNumberWidth);
  }
  if (parintre) {
    TRC1_Printf(trc(), TRC1_POS, "Number in PARINTRE is <%s>", text);
  } else {
    TRC1_Printf(trc(), TRC1_POS, "Number in filter is <%s>", text);
  }
}

void qvn_qvnmtstate_agent::AfterFilters(qvn::collect::Sample& sample) {
  if (sample.args[kNumber][0] == '\0') std::memcpy(sample.args[kNumber], "0", 2);
  TRC1_Printf(trc(), TRC1_POS, "Final Number is <%s>", sample.args[kNumber]);
}

void qvn_qvnmtstate_agent::OriginArgument(qvn::collect::Sample& sample) { sample.origin = "ALL"; }
