// Period-window tables end to end: the agent objects call the simulated SAP
// system through the real row cursor over an RFC connection, and the
// simulator answers with the rows whose moments fall in the window it
// received. QVNPERF and QVNTRANS have bytes between their columns, so the
// rows also show that every column arrives at its offset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "osk_time.h"
#include "period_support.h"
#include "sapaccess_testing.h"
#include "sim_connect.h"
#include "table_sim.h"
#include "plosk_log.h"
#include "trc1.h"

namespace qvn::testing {
namespace {

namespace sim = qvn::sapsim;
namespace simt = qvn::sapsim::testing;
using namespace std::chrono_literals;

const std::string kApp1 = "DEV-devapp1_00";
const std::string kApp2 = "DEV-devapp2_00";

class PeriodSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QVN_FW_TRACEFILE")) qvn::fw::SetTraceFile("");
    if (!std::getenv("QVN_FW_LOGFILE")) qvn::fw::SetLogFile("");
  }

  void SetUp() override {
    // A whole second, so that the tagged bounds are exact moments.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    qvn::fw::SetTestClock(now_);
    sim::tablesOf(sap_.sim())->setClock([] { return qvn::fw::Now(); });
    ASSERT_EQ(ConnectToSimulatedSap(sap_, env_), 1);
    ClearAgentMessages();
    SetSubNodes({{"DEV-SYS", 1}, {kApp1, 1}, {kApp2, 1}});
    for (const char* t : {"perf", "trans"}) {
      sap_.control(std::string("rows generate ") + t + " every=0");
      sap_.control(std::string("rows clear ") + t);
    }
  }
  void TearDown() override {
    qvn_sapaccess_reset_for_tests();
    ClearAgentMessages();
    qvn::fw::ResetClock();
  }

  std::string Stamp(std::chrono::milliseconds fromNow) {
    return qvn::fw::FormatTimeStamp(qvn::fw::Now() + fromNow);
  }
  void AddRow(const char* table, const std::string& node, const std::string& at,
              const std::string& columns) {
    sap_.control(std::string("rows add ") + table + " node=" + node + " at=" + at + " " + columns);
  }
  std::vector<const sim::JournalValue*> Window(const sim::JournalEntry& e) {
    return {e.value("ORQ_PERIOD_START"), e.value("ORQ_PERIOD_END")};
  }

  simt::SapSimFixture sap_;
  simt::ScopedEnv env_;
  std::chrono::system_clock::time_point now_;
};

template <class Rec>
Rec RowOf(const std::string& bytes) {
  Rec r;
  std::memcpy(&r, bytes.data(), sizeof r);
  return r;
}

TEST_F(PeriodSimTest, ResponseTimesOfTheRequestedWindowAndAnEmptyOne) {
  AddRow("perf", kApp1, Stamp(-50min), "freq=1 waittime=11 steps=101 instance=devapp1_DEV_00");
  AddRow("perf", kApp1, Stamp(-20min), "freq=2 waittime=12 steps=102 instance=devapp1_DEV_00");
  AddRow("perf", kApp1, Stamp(-5min), "freq=3 waittime=13 steps=103 instance=devapp1_DEV_00");
  AddRow("perf", kApp2, Stamp(-20min), "freq=4 waittime=14 steps=104 instance=devapp2_DEV_00");
  const std::string start = Stamp(-30min), end = Stamp(0ms);

  RequestDetail d;
  d.subnodes = {kApp1, kApp2};
  d.filters = {{"PERIODEND", GE, start, false}, {"PERIODEND", LT, end, false}};
  Request<qvn_qvnperf_agent> report(d);
  Sampled s = report.Sample();
  ASSERT_EQ(s.rows.size(), 3u);
  const int freqs[] = {2, 3, 4};
  for (size_t i = 0; i < 3; ++i) {
    auto r = RowOf<qvn_qvnperf_data_t>(s.rows[i]);
    EXPECT_EQ(r.freq, freqs[i]);
    EXPECT_EQ(r.waittime, 10 + freqs[i]);  // behind the 3 bytes after privmode
    EXPECT_EQ(r.steps, 100 + freqs[i]);    // behind the 3 bytes after enservtype
    EXPECT_EQ(std::string(r.originnode, 64), Padded(i < 2 ? kApp1 : kApp2, 64));
    EXPECT_EQ(std::string(r.periodst, 16), start);
    EXPECT_EQ(std::string(r.periodend, 16), end);
    EXPECT_EQ(std::string(r.sysid, 3), "DEV");
  }
  auto calls = sap_.journal().calls("/VANTOR/ORQ_RESP_TIME");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    ASSERT_NE(c.value("ORQ_PERIOD_START"), nullptr);
    ASSERT_NE(c.value("ORQ_PERIOD_END"), nullptr);
    EXPECT_EQ(c.value("ORQ_PERIOD_START")->text, start);
    EXPECT_EQ(c.value("ORQ_PERIOD_END")->text, end);
    EXPECT_EQ(c.value("ORQ_INSTANCE"), nullptr);  // no INSTANCE filter: no value
    EXPECT_NE(c.result.find("window=" + start + ".." + end), std::string::npos) << c.result;
  }

  // The instance goes to SAP, which answers for it alone.
  d.filters.push_back({"INSTANCE", EQ, "devapp2_DEV_00", false});
  Request<qvn_qvnperf_agent> instance(d);
  s = instance.Sample();
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(std::string(RowOf<qvn_qvnperf_data_t>(s.rows[0]).servtype, 12),
            "Dialog      ");  // placeholder
  EXPECT_EQ(RowOf<qvn_qvnperf_data_t>(s.rows[1]).freq, 4);

  // A window in which nothing happened: one placeholder row per subnode.
  sap_.journal().clear();
  RequestDetail empty;
  empty.subnodes = {kApp1, kApp2};
  empty.filters = {{"PERIODEND", GE, Stamp(-10h), false}, {"PERIODEND", LT, Stamp(-9h), false}};
  Request<qvn_qvnperf_agent> quiet(empty);
  s = quiet.Sample();
  ASSERT_EQ(s.rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    std::string want(sizeof(qvn_qvnperf_data_t), '\0');
    want.replace(0, 64, Padded(i == 0 ? kApp1 : kApp2, 64));
    want.replace(72, 12, "Dialog      ");
    EXPECT_EQ(s.rows[i], want);
  }
  EXPECT_EQ(sap_.journal().calls("/VANTOR/ORQ_RESP_TIME").size(), 2u);

  // Without PERIODEND filters both bounds go as no value: the SAP side's own
  // defaults apply (here: everything it has).
  sap_.journal().clear();
  RequestDetail open;
  open.subnodes = {kApp1};
  Request<qvn_qvnperf_agent> all(open);
  EXPECT_EQ(all.Sample().rows.size(), 3u);
  calls = sap_.journal().calls("/VANTOR/ORQ_RESP_TIME");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("ORQ_PERIOD_START"), nullptr);
  EXPECT_EQ(calls[0].value("ORQ_PERIOD_END"), nullptr);
  EXPECT_NE(calls[0].result.find("window=open..open"), std::string::npos) << calls[0].result;
}

// History collected over several intervals: every row of the time covered
// arrives once, also rows on a window's bound and between the last whole
// second of a window and the moment it was taken.
TEST_F(PeriodSimTest, HistoryOverSeveralIntervalsLosesAndRepeatsNoRow) {
  const auto t0 = now_;
  std::map<int, std::chrono::system_clock::time_point> moments;
  auto add = [&](int id, std::chrono::system_clock::time_point at) {
    moments[id] = at;
    AddRow("trans", kApp1, qvn::fw::FormatTimeStamp(at),
           "steps=" + std::to_string(id) + " memtot=" + std::to_string(1000 + id) + " tcode=ZT" +
               std::to_string(id));
  };
  int id = 0;
  for (auto at = t0 - 330s; at < t0 + 1300s; at += 23s) add(++id, at);
  // On the bounds the windows will have, and just around them.
  for (auto bound : {t0 - 300s, t0, t0 + 300s, t0 + 601s, t0 + 900s}) {
    add(++id, bound - 1ms);
    add(++id, bound);
    add(++id, bound + 1ms);
  }
  add(++id, t0 + 600s + 700ms);  // before the third sample, after its window's whole second
  SetSubNodes({{kApp1, 1}});

  RequestDetail d;
  d.historyType = 1;
  d.interval = 300;
  d.filters = {{"AGGREGAT", EQ, "DAY", false}};
  Request<qvn_qvntrans_agent> history(d);
  std::multiset<int> seen;
  const std::chrono::milliseconds steps[] = {0ms, 300000ms, 301500ms, 298500ms};
  for (auto step : steps) {
    qvn::fw::AdvanceTestClock(step);
    Sampled s = history.Sample();
    for (const auto& bytes : s.rows) {
      auto r = RowOf<qvn_qvntrans_data_t>(bytes);
      if (std::string(r.sysid, 3) != "DEV") continue;  // a placeholder for an empty window
      EXPECT_EQ(std::string(r.aggregat, 6), "HIST  ");
      EXPECT_EQ(r.memtot, 1000 + r.steps);  // behind the 3 bytes after sapgui
      EXPECT_EQ(std::string(r.tcode, 8), Padded("ZT" + std::to_string(r.steps), 8));
      seen.insert(r.steps);
    }
  }
  // The windows: [t0-300s, t0), [t0, t0+300s), [t0+300s, t0+601s), [t0+601s, t0+900s).
  std::multiset<int> expected;
  for (const auto& [rowId, at] : moments)
    if (at >= t0 - 300s && at < t0 + 900s) expected.insert(rowId);
  EXPECT_EQ(seen, expected);

  auto calls = sap_.journal().calls("/VANTOR/ORQ_TRAN_PERF");
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_NE(calls[i].value("ORQ_PERIOD_START"), nullptr);
    ASSERT_NE(calls[i].value("ORQ_PERIOD_END"), nullptr);
    EXPECT_EQ(calls[i].value("ORQ_AGGREGATE")->text, "HIST");
    EXPECT_EQ(calls[i].value("ORQ_PERIOD_END")->text.substr(13), "HST");
    if (i > 0) {
      EXPECT_EQ(calls[i].value("ORQ_PERIOD_START")->text,
                calls[i - 1].value("ORQ_PERIOD_END")->text);
    }
  }
  EXPECT_EQ(calls[0].value("ORQ_PERIOD_START")->text,
            qvn::fw::FormatTimeStamp(t0 - 300s).substr(0, 13) + "HST");
}

}  // namespace
}  // namespace qvn::testing
