// Two samples of one snapshot table at once, while the subnode list is
// rewritten: each request gets whole placeholder rows of its own subnodes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvn26agt.h"
#include "scripted_sap.h"

namespace qvn::testing {
namespace {

using Rec = qvn_qvnusers_data_t;

std::string Placeholder(const std::string& name) {
  std::string row(sizeof(Rec), '\0');
  row.replace(0, 64, Padded(name, 64));
  row.replace(72, 3, "+AB");
  row.replace(145, 5, "Error");
  return row;
}

TEST(SnapshotThreaded, TwoSamplesOfOneTableAtOnce) {
  ScriptedSap::instance().clear();
  ScriptedSap::instance().install();
  SetSubNodes({{"A1", 1}, {"A2", 1}, {"B1", 1}, {"B2", 1}});
  agent_message.set(1, "QVN5001E", "pending");

  auto run = [](std::vector<std::string> subnodes, int samptype, int historyType, int rounds) {
    RequestDetail d;
    d.subnodes = subnodes;
    d.samptype = samptype;
    d.sitname = samptype == 1 ? "Users_High" : "";
    d.historyType = historyType;
    qvn_qvnusers_agent agent(&d, nullptr, nullptr);
    agent.TakeSampleConstructor();
    for (int i = 0; i < rounds; ++i) {
      agent.TakeSample();
      if (samptype == 1) {
        EXPECT_EQ(agent.count, 0);
        continue;
      }
      // The history walk sees A1..B2, possibly with C1 in A2's place; an
      // entry that went away between its reading and its offline test is
      // passed over.
      if (historyType != 0) {
        EXPECT_GE(agent.count, 3);
        EXPECT_LE(agent.count, 4);
        continue;
      }
      ASSERT_EQ(agent.count, static_cast<int>(subnodes.size()));
      for (int r = 0; r < agent.count; ++r)
        EXPECT_EQ(std::string(agent.rows + static_cast<size_t>(r) * sizeof(Rec), sizeof(Rec)),
                  Placeholder(subnodes[static_cast<size_t>(r)]));
    }
  };
  std::atomic<bool> stop{false};
  std::thread reregister([&] {
    bool flip = false;
    while (!stop.load()) {
      SetSubNodes({{"A1", 1}, {flip ? "C1" : "A2", 1}, {"B1", 1}, {"B2", 1}});
      flip = !flip;
      std::this_thread::yield();
    }
  });
  std::thread ta(run, std::vector<std::string>{"A1", "B2"}, 0, 0, 150);
  std::thread tb(run, std::vector<std::string>{"B1", "B2"}, 1, 0, 150);
  std::thread tc(run, std::vector<std::string>{"B1"}, 0, 0, 150);
  std::thread th(run, std::vector<std::string>{}, 0, 1, 150);
  ta.join();
  tb.join();
  tc.join();
  th.join();
  stop.store(true);
  reregister.join();
  agent_message.clear(1);
  ScriptedSap::instance().uninstall();
}

}  // namespace
}  // namespace qvn::testing
