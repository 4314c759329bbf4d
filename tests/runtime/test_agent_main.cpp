// qvnagent with the test hook of the re-registration thread: the process
// tests set QVN_TEST_HEARTBEAT_SECONDS to run passes every few seconds.
#include <cstdlib>

#include "qvnagent.h"
#include "qvnruntime_testing.h"

int main(int argc, char** argv) {
  if (const char* seconds = std::getenv("QVN_TEST_HEARTBEAT_SECONDS"))
    SetHeartbeatSecondsForTesting(std::atoi(seconds));
  return AgentMain(argc, argv);
}
