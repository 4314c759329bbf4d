// Which trace file of the SAP RFC library "View RFC Trace" opens: the newest
// of "dev_rfc" and the "rfc*.trc" files in the system directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn::conf {

struct TraceFile {
  std::string name;         // the file's name, without a directory
  std::uint64_t lastWrite;  // last-write time; only the order matters
};

struct TraceChoice {
  std::optional<std::string> file;  // the file to open, when there is one
  std::string output;               // what is written to standard output
};

// `devRfc`: "dev_rfc" when it exists; `traces`: the "rfc*.trc" files in the
// order in which the platform lists them. A file replaces the candidate only
// when it is strictly newer, so with equal times the one examined first wins.
TraceChoice ChooseRfcTraceFile(const std::optional<TraceFile>& devRfc,
                               const std::vector<TraceFile>& traces);

// The directory searched: the value of SystemRoot followed by "\system32"
// ("\system32" on the current drive when SystemRoot is not set).
std::string RfcTraceDirectory(const char* systemRoot);

// The command that opens the chosen file; the viewer starts in the trace
// directory, and the name is quoted so that blanks in it stay one argument.
std::string RfcTraceViewerCommand(const std::string& fileName);

}  // namespace qvn::conf
