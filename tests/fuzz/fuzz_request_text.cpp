// The framework layer's request texts (client port commands "report" and
// "open", schedule lines) and the schedule file as a whole.
#include "framework.h"
#include "fuzz_util.h"

using namespace qvn::fwcore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(qvn::fuzz::Bytes(data, size));
  std::vector<ScheduleEntry> entries;
  std::vector<std::string> errors;
  ParseSchedule(text, &entries, &errors);

  std::string_view rest = text;
  const std::string first(qvn::fuzz::TakeLine(rest));
  std::vector<std::string> tokens;
  std::string error;
  if (SplitTokens(first, &tokens, &error)) {
    ParsedRequest req;
    ParseRequestTokens(tokens, {"samples", "timeout"}, &req, &error);
    short op = 0;
    for (const std::string& t : tokens)
      if (ParseOperator(t, &op)) OperatorName(op);
  }
  return 0;
}
