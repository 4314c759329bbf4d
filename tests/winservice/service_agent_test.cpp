// The service's stop of the agent and the choice of the registry key, with
// the real runtime.
#include "service_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "qvnmain.h"
#include "sapaccess.h"

namespace qvn::win {
namespace {

using ::testing::ElementsAre;

TEST(ServiceAgentTest, StopClosesTheConnectionOnlyAfterTheCallInProgress) {
  Shutdown_Flag.store(0);
  std::unique_lock<std::mutex> call(orq_sap_call_lock());  // a result set in progress
  const AgentHooks hooks = ServiceAgentHooks();
  auto stop = std::async(std::launch::async, hooks.stop);
  // The flag is set before the close waits for the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Shutdown_Flag.load() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(Shutdown_Flag.load(), 1);
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the close waits for the SAP-call lock";
  call.unlock();
  EXPECT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Rfchandle, 0u);
}

TEST(ServiceAgentTest, OrdinalKeyIsTriedOnlyWhenTheInstanceKeyFails) {
  const AgentKeys keys{"QVN\\V610\\PRD", "QVN\\V610\\Third", false};
  std::vector<std::string> tried;
  auto loader = [&](unsigned instanceResult) {
    return [&, instanceResult](const char* key) {
      tried.push_back(key);
      return tried.size() == 1 ? instanceResult : 8u;
    };
  };
  EXPECT_EQ(LoadAgentEnvironment(keys, loader(0)), "QVN\\V610\\PRD");
  EXPECT_THAT(tried, ElementsAre("QVN\\V610\\PRD"));
  tried.clear();
  EXPECT_EQ(LoadAgentEnvironment(keys, loader(8)), "");
  EXPECT_THAT(tried, ElementsAre("QVN\\V610\\PRD", "QVN\\V610\\Third"));
}

}  // namespace
}  // namespace qvn::win
