/*
 * Picks the newest SAP RFC trace file from lists its caller supplies and builds the directory and
 * viewer command, without touching the file system itself.
 */
#include "rfctrace.h"

namespace qvn::conf {

TraceChoice ChooseRfcTraceFile(const std::optional<TraceFile>& devRfc,
                               const std::vector<TraceFile>& traces) {
  TraceChoice choice;
  std::optional<TraceFile> candidate = devRfc;
  if (!devRfc) choice.output += "RFC trace file dev_rfc not found! \n";
  for (const TraceFile& f : traces) {
    // The first trace is taken when dev_rfc is missing; with times 5, 7, 7 the first 7 wins.
    if (!candidate || f.lastWrite > candidate->lastWrite) candidate = f;
  }
  if (traces.empty()) choice.output += "RFC trace file rfcNNN.trc not found! \n";
  if (!candidate) {
    choice.output += "No RFC trace file. \n";
  } else {
    choice.file = candidate->name;
  }
  return choice;
}

std::string RfcTraceDirectory(const char* systemRoot) {
  return std::string(systemRoot ? systemRoot : "") + "\\system32";
}

std::string RfcTraceViewerCommand(const std::string& fileName) {
  return "notepad \"" + fileName + "\"";
}

}  // namespace qvn::conf
