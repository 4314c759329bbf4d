// The utilities' KEY(value) command line: the input's lines are the
// arguments; both utilities' parameter sets read them.
#include <vector>

#include "fuzz_util.h"
#include "qvnr3cmd.h"
#include "qvnr3parms.h"

// Joins the input's lines into one command line, then passes it to both parameter sets, the token
// cutter and the logon list. Input that JoinArguments refuses ends there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = qvn::fuzz::Bytes(data, size);
  // The program name takes slot 0, so at most 63 lines follow.
  std::vector<std::string> args{"qvnr3exe"};
  while (!rest.empty() && args.size() < 64) args.emplace_back(qvn::fuzz::TakeLine(rest));
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not grow from here on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  char line[QVN_CMDLINE_SIZE];
  if (!JoinArguments(static_cast<int>(args.size()), argv.data(), line)) return 0;
  for (auto parameters : {kExecuteParameters, kNotifyParameters}) {
    UtilityFields fields(parameters);
    ReadParameters(line, fields);
    if (parameters.data() == kExecuteParameters.data()) ApplyExecuteDefaults(fields);
    for (const UtilityParameter& p : parameters) ExitStatusOf(fields.field(p.letter));
  }
  for (std::string_view token : CutTokens(line)) KeyLetter(token);
  ApplyLogonList(line, LogonTarget::Process);
  return 0;
}
