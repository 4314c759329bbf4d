// What ties the service and the registry loader to the agent: the agent's
// run and stop as the service drives them, the framework's environment,
// trace and operator messages as their sinks, and the start steps of the
// Windows main that choose the registry keys.
#pragma once

#include <functional>

#include "agent_keys.h"
#include "registry_env.h"
#include "service_core.h"

namespace qvn::win {

// The agent's run (PlMain with the service's argument list) and stop
// (Shutdown_Flag, the connection closed under the SAP-call lock, then the
// framework asked to stop).
AgentHooks ServiceAgentHooks();

// The service's error lines through logmsg, its trace lines through the
// framework's trace service.
class AgentServiceLog : public ServiceLog {
 public:
  void Error(const std::string& text) override;
  void Trace(unsigned flag, const std::string& text) override;
};

// OSV1_PutEnv and the framework's trace.
class AgentEnvironmentSink : public EnvironmentSink {
 public:
  void PutEnv(const std::string& text) override;
  void Line(unsigned flag, const std::string& text) override;
};

// Loads the instance key's settings, or when that fails the ordinal key's,
// with messages 006, 007 and trace 207. Returns the key that was loaded, or
// an empty text when neither could be.
std::string LoadAgentEnvironment(const AgentKeys& keys,
                                 const std::function<unsigned(const char*)>& loader);

}  // namespace qvn::win
