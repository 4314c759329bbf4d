// The start steps of main that come before PlMain: the agent's directory for
// the message catalog, and the RFC library check.
#include <string>

#include "osv1.h"
#include "qvnpath.h"
#include "qvnruntime.h"
#include "saprfc.h"
#include "sapaccess.h"

bool AgentDirectory(const char* argv0, std::string* directory) {
  if (argv0 == nullptr) return false;
  const std::string program(argv0);
  const size_t slash = program.rfind(qvn_dir_separator);
  if (slash == std::string::npos) return false;
  *directory = program.substr(0, slash);
  return true;
}

void SetAgentPath(const char* argv0) {
  std::string directory;
  if (!AgentDirectory(argv0, &directory)) return;
  // The framework keeps its own copy of the text for the life of the
  // process, so the environment never points into a released buffer.
  OSV1_PutEnv(("QVN_AGENTPATH=" + directory).c_str());
}

void ApplyRfcRelease(int release) {
  if (release < 7100) {
    OSV1_PutEnv("WOGN_INTERFACELIST_IPV6=-");
    logmsg("000", "E", "main: ", "setting WOGN_INTERFACELIST_IPV6=-");
  } else {
    logmsg("000", "E", "main: ", "found new RFC lib -> NOT setting WOGN_INTERFACELIST_IPV6=-");
  }
}

int CheckRfcLibrary() {
  int release = 0, patchLevel = 0, patchNumber = 0;
  RfcGetPatchLevel(&release, &patchLevel, &patchNumber);
  logmsg("000", "T", "main: ", "RFC library SapRelease  = ", std::to_string(release).c_str());
  logmsg("000", "T", "main: ", "RFC library PatchLevel  = ", std::to_string(patchLevel).c_str());
  logmsg("000", "T", "main: ", "RFC library PatchNumber = ", std::to_string(patchNumber).c_str());
  ApplyRfcRelease(release);
  return release;
}
