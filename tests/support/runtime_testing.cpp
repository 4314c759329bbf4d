// The re-registration thread's pace in a test program: in place of runtime's
// subnode_pace.cpp, which the program then leaves out.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "qvnruntime_internal.h"
#include "qvnruntime_testing.h"

namespace {

std::atomic<int> heartbeatOverride{0};

std::mutex passMutex;
std::condition_variable passDone;
long passCount = 0;  // under passMutex

}  // namespace

namespace qvn::runtime {

int SubnodeRegisterInterval(int heartbeatSeconds) {
  if (const int seconds = heartbeatOverride.load(); seconds > 0) return seconds;
  return heartbeatSeconds;
}

void SubnodeRegisterPassEnded() {
  {
    std::lock_guard<std::mutex> hold(passMutex);
    ++passCount;
  }
  passDone.notify_all();
}

}  // namespace qvn::runtime

void SetHeartbeatSecondsForTesting(int seconds) {
  heartbeatOverride.store(seconds > 0 ? seconds : 0);
}

long SubnodeRegisterPassCount() {
  std::lock_guard<std::mutex> hold(passMutex);
  return passCount;
}

bool WaitForSubnodeRegisterPasses(long count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(passMutex);
  return passDone.wait_for(hold, timeout, [count] { return passCount >= count; });
}
