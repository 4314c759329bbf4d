// The registry loader over the real registry, into the framework's
// environment and trace.
#include "registry.h"
#include "registry_env.h"
#include "service_agent.h"

namespace qvn::win {

unsigned LoadRegistryEnvironment(const char* componentKey) {
  AgentEnvironmentSink sink;
  return LoadRegistryEnvironment(SystemRegistry(), sink, componentKey);
}

}  // namespace qvn::win
