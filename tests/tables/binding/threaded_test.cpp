// Concurrency of the tables: the alert collector pushing while a report
// samples QVNALERTS, and two samples of one table at the same time.
#include <atomic>
#include <chrono>
#include <thread>

#include "alerts_fixture.h"
#include "qvn44agt.h"

namespace qvn::testing {
namespace {

TEST_F(AlertTest, CollectorPushesWhileAReportSamples) {
  SetAlerts({AlertRow(1, "SYS1", "1240305140709000")});
  unsigned h = Open("QVNALERTS", {"SYS1", "SYS2"});
  std::atomic<bool> stop{false};
  std::atomic<int> samples{0};
  std::thread reporter([&] {
    while (!stop.load()) {
      auto rows = Sample(h);
      // Every sample sees SYS1's cached alerts and one placeholder for SYS2.
      EXPECT_GE(rows.size(), 2u);
      EXPECT_EQ(Field(rows.back().sysid, 3), "+++");
      samples.fetch_add(1);
    }
  });
  constexpr int kRounds = 40;
  for (int i = 0; i < kRounds; ++i) {
    char time[17];
    std::snprintf(time, sizeof time, "1240305%09d", 140710000 + i);
    SetAlerts({AlertRow(1, "SYS1", time), AlertRow(100 + i, "SYS1", time)});
    Refresh();
  }
  // The reporter goes on sampling after the last round; wait for a few of its
  // samples, bounded.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (samples.load() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop.store(true);
  reporter.join();
  EXPECT_GE(samples.load(), 5);
  // Each round changed alert 1 and added one new alert: two pushes a round.
  EXPECT_EQ(TakePushes().size(), static_cast<size_t>(2 * kRounds));
}

TEST_F(AlertTest, TwoSamplesOfOneTableAtOnce) {
  static bool registered = [] { return qvn_qvnarchive_init() == 0; }();
  ASSERT_TRUE(registered);
  SetSubNodes({{"A1", 1}, {"A2", 1}, {"B1", 1}, {"B2", 1}});
  ScriptedSap::instance().on("/VANTOR/ORQ_ARCHIVE", [](const SapCall&) {
    return SapAnswer{{}, 1};
  });
  agent_message.set(1, "QVN5001E", "pending");
  unsigned a = Open("QVNARCHIVE", {"A1", "A2"});
  unsigned b = Open("QVNARCHIVE", {"B1", "B2"}, 1);  // situation samples: no placeholders
  unsigned c = Open("QVNARCHIVE", {"B1", "B2"});

  auto run = [&](unsigned h, std::vector<std::string> names, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      std::vector<qvn_qvnarchive_data_t> rows;
      std::mutex m;
      int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
        std::lock_guard<std::mutex> g(m);
        for (int r = 0; r < d.rowCount; ++r) {
          qvn_qvnarchive_data_t row;
          std::memcpy(&row, d.row(r), sizeof row);
          rows.push_back(row);
        }
      });
      EXPECT_TRUE(fw().sample(h));
      fw().removeWatcher(w);
      ASSERT_EQ(rows.size(), names.size());
      for (size_t r = 0; r < names.size(); ++r) {
        EXPECT_EQ(Field(rows[r].originnode, 64), Padded(names[r], 64));
        EXPECT_EQ(Field(rows[r].sysid, 3), "+AB");
      }
    }
  };
  std::thread ta(run, a, std::vector<std::string>{"A1", "A2"}, 200);
  std::thread tb(run, b, std::vector<std::string>{}, 200);
  std::thread tc(run, c, std::vector<std::string>{"B1", "B2"}, 200);
  ta.join();
  tb.join();
  tc.join();
  agent_message.clear(1);
}

}  // namespace
}  // namespace qvn::testing
