// qvnagent for Windows: the Windows service "qvnagent" under the service
// control manager or, with the argument TEST, the agent in console mode.
// Its settings come from the registry key of its instance (or of its
// ordinal), loaded into the environment before the agent starts.
#include <cstdint>
#include <string>

#include "agent_keys.h"
#include "osv1.h"
#include "qvnagent.h"
#include "registry_env.h"
#include "sapaccess.h"
#include "service_agent.h"
#include "service_core.h"
#include "service_win32.h"

namespace {

qvn::win::Win32ServiceSystem serviceSystem;
qvn::win::AgentServiceLog serviceLog;

qvn::win::ServiceCore& Service() {
  static qvn::win::ServiceCore core(serviceSystem, qvn::win::ServiceAgentHooks(), serviceLog,
                                    ServiceStatusLock);
  return core;
}

void ServiceEntry() {
  serviceSystem.SetControlTarget(&Service());
  Service().ServiceMain();
}

}  // namespace

int main(int argc, char** argv) {
  // The program's directory is the part up to its last backslash.
  AgentStartSteps(&argc, argv);
  const char* program = (argc > 0 && argv != nullptr) ? argv[0] : nullptr;

  const qvn::win::AgentKeys keys = qvn::win::AgentKeysFromCommandLine(argc, argv);
  qvn::win::LoadAgentEnvironment(keys, [](const char* key) {
    const unsigned rc = qvn::win::LoadRegistryEnvironment(key);
    // The registry may hold the trace, log and message settings too: they
    // apply from here on, to the message that names the key first.
    if (rc == 0) qvn::fw::ReloadServiceSettings();
    return rc;
  });
  StartMessages();

  if (keys.console) {
    logmsg("008", "L");
    logmsg("208", "T", "main: ", "Starting Corvaline Agent for Kelto in console mode");
    static char emptyText[] = "";
    if (argc > 1) argv[1] = emptyText;
    return PlMain(1, argv);
  }

  logmsg("011", "L", program != nullptr ? program : "");
  logmsg("211", "T", "main: ", "StartServiceCtrlDispatcher being called");
  logmsg("211", "T",
         "main: ", "Use TEST as argument to start from command line for debugging purposes.");
  logmsg("211", "T",
         "main: ", "Use no arguments to run as a service under the Service Control Manager.");
  const std::uint32_t rc = qvn::win::RunServiceDispatcher(qvn::win::kServiceName, ServiceEntry);
  if (rc != 0) Service().ErrorHandler("In StartServiceCtrlDispatcher", rc);
  return 0;
}
