// Samples of one period-window table that run at the same time: each builds
// its own placeholder rows and keeps its own window, while the table's time
// of its last situation sample is shared.
#include <gtest/gtest.h>

#include <thread>

#include "osk_time.h"
#include "period_support.h"

namespace qvn::testing {
namespace {

TEST(PeriodThreaded, TwoSamplesOfOneTableAtOnce) {
  PeriodSap::Install();
  SetSubNodes({{"A1", 1}, {"A2", 1}, {"B1", 1}, {"B2", 1}});
  agent_message.set(1, "QVN5001E", "pending");

  // A report with its own aggregate and PERIODEND window, a history request
  // ("HIST"), and a named situation request (no placeholder rows).
  RequestDetail report;
  report.subnodes = {"A1", "A2"};
  report.filters = {{"AGGREGAT", EQ, "DAY", false}, {"PERIODEND", GE, "1261216080000000", false}};
  RequestDetail history;
  history.historyType = 1;
  history.interval = 60;
  RequestDetail situation;
  situation.subnodes = {"B1", "B2"};
  situation.samptype = 1;
  situation.sitname = "Slow_Trans";
  situation.interval = 60;

  constexpr int kRounds = 150;
  auto run = [&](const RequestDetail& d, std::vector<std::string> names, std::string aggregate,
                 std::string start) {
    Request<qvn_qvntrans_agent> request(d);
    std::string previousEnd;
    for (int i = 0; i < kRounds; ++i) {
      Sampled s = request.Sample();
      ASSERT_EQ(s.calls.size(), names.size());
      ASSERT_EQ(s.rows.size(), d.samptype == 1 ? 0u : names.size());
      for (size_t r = 0; r < s.rows.size(); ++r) {
        qvn_qvntrans_data_t row;
        std::memcpy(&row, s.rows[r].data(), sizeof row);
        EXPECT_EQ(std::string(row.originnode, 64), Padded(names[r], 64));
        EXPECT_EQ(std::string(row.sysid, 3), "+AB");
        EXPECT_EQ(std::string(row.aggregat, 6), Padded(aggregate, 6));
      }
      for (const auto& c : s.calls) {
        EXPECT_EQ(c.args[2], aggregate);
        if (!start.empty()) {
          EXPECT_EQ(c.args[0], start);
        }
      }
      // A history window starts where the request's previous one ended.
      if (d.historyType == 1 && !previousEnd.empty()) {
        EXPECT_EQ(s.calls[0].args[0], previousEnd);
      }
      previousEnd = s.calls[0].args[1];
    }
  };
  std::thread ta(run, std::cref(report), std::vector<std::string>{"A1", "A2"}, "DAY",
                 "1261216080000000");
  std::thread tb(run, std::cref(history), std::vector<std::string>{"A1", "A2", "B1", "B2"}, "HIST",
                 "");
  std::thread tc(run, std::cref(situation), std::vector<std::string>{"B1", "B2"}, "", "");
  ta.join();
  tb.join();
  tc.join();
  agent_message.clear(1);
  PeriodSap::Uninstall();
}

}  // namespace
}  // namespace qvn::testing
