/*
 * Connects the service core and the registry loader to the agent's own functions. The hooks start
 * the agent and shut it down, while the log and sink classes forward text to the framework,
 * sharing one trace helper but using separate trace blocks. Key selection takes its loader as a
 * parameter, so it does not depend on the registry itself.
 */
#include "service_agent.h"

#include "osk.h"
#include "osv1.h"
#include "qvnagent.h"
#include "qvnmain.h"
#include "sapaccess.h"
#include "trc1.h"

namespace qvn::win {
namespace {

TRC1_BLOCK trcService{"qvnmain", "ServiceMain"};
TRC1_BLOCK trcLoader{"qvnmain", "LoadRegistryEnvironment"};

// The agent's argument list of the service: "qvnagent" and an empty text.
char serviceName[] = "qvnagent";
char emptyText[] = "";
// The count passed to PlMain is 1, so the empty text lies beyond the counted arguments.
char* serviceArguments[] = {serviceName, emptyText, nullptr};

void TraceLine(TRC1_BLOCK* block, unsigned flag, const std::string& text) {
  // Flag 0: a line written whatever the trace flags.
  if (flag == 0 || (TRC1_Flags(block) & flag)) TRC1_Printf(block, TRC1_POS, "%s", text.c_str());
}

}  // namespace

AgentHooks ServiceAgentHooks() {
  AgentHooks hooks;
  hooks.run = [] { return PlMain(1, serviceArguments); };
  hooks.stop = [] {
    // The flag is raised before the close, which may wait for a running call, so the shutdown is
    // already visible during that wait.
    Shutdown_Flag.store(1);
    // Read once, so the two lines around the close appear together or not at all.
    const unsigned flags = TRC1_Flags(&trcService);
    if (flags & 0x01) TRC1_Printf(&trcService, TRC1_POS, "closing RFC connection #%u", Rfchandle);
    // Waits for a function-module call in progress: orq_data holds the
    // SAP-call lock for the whole result set.
    const RFC_HANDLE closed = orq_close_connection();
    if (flags & 0x01) TRC1_Printf(&trcService, TRC1_POS, "RFC connection #%u closed", closed);
    OSK_Shutdown(1);
  };
  return hooks;
}

void AgentServiceLog::Error(const std::string& text) { logmsg("000", "E", text.c_str()); }

void AgentServiceLog::Trace(unsigned flag, const std::string& text) {
  TraceLine(&trcService, flag, text);
}

void AgentEnvironmentSink::PutEnv(const std::string& text) { OSV1_PutEnv(text.c_str()); }

void AgentEnvironmentSink::Line(unsigned flag, const std::string& text) {
  TraceLine(&trcLoader, flag, text);
}

std::string LoadAgentEnvironment(const AgentKeys& keys,
                                 const std::function<unsigned(const char*)>& loader) {
  // A zero result means the loader succeeded, which can be so even if no variable was set; the
  // ordinal key is then not tried.
  if (loader(keys.instanceKey.c_str()) == 0) {
    logmsg("006", "L", keys.instanceKey.c_str());
    return keys.instanceKey;
  }
  if (loader(keys.ordinalKey.c_str()) == 0) {
    logmsg("006", "L", keys.ordinalKey.c_str());
    return keys.ordinalKey;
  }
  logmsg("007", "L", keys.instanceKey.c_str());
  logmsg("207", "T", "main: ", "Did not retrieve variables from NT Registry for component ",
         keys.instanceKey.c_str());
  // When both keys are the same text, the operator message is not repeated.
  if (keys.ordinalKey != keys.instanceKey) logmsg("007", "L", keys.ordinalKey.c_str());
  logmsg("207", "T", "main: ", "Did not retrieve variables from NT Registry for component ",
         keys.ordinalKey.c_str());
  return std::string();
}

}  // namespace qvn::win
