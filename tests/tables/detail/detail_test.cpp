// The detail tables' own steps against a scripted SAP side: placeholder rows
// with their literals and markers, the job log's departures, the
// monitoring-tree table's number and traces, the filter traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "osk_time.h"
#include "qvn09agt.h"
#include "qvn11agt.h"
#include "qvn12agt.h"
#include "qvn13agt.h"
#include "qvn15agt.h"
#include "qvn18agt.h"
#include "qvn21agt.h"
#include "qvn25agt.h"
#include "qvn27agt.h"
#include "qvn46agt.h"
#include "scripted_sap.h"
#include "trc1.h"

using qvn::testing::MakeRow;
using qvn::testing::PutText;
using qvn::testing::SapAnswer;
using qvn::testing::SapCall;
using qvn::testing::ScriptedSap;

namespace {

// An aggregate that the tests fill by position, so reordering its members would silently change
// what they ask for. Members left out keep their defaults, but an explicit {} for subnodes gives
// an empty list, not SYS1; the period tests rely on that.
struct Request {
  std::vector<std::string> subnodes = {"SYS1"};
  std::vector<RequestFilter> filters;
  // 0 asks for an on-demand sample, 1 for a situation sample.
  int samptype = 0;
  const char* sitname = "";
  int historyType = 0;
};

// What one sample left behind. Rows are whole records as raw bytes, so tests compare padding as
// well as fields.
struct Result {
  std::vector<std::string> rows;
  std::vector<SapCall> calls;
  std::vector<std::string> trace;  // lines of the table's collection unit
};

// One sample of a fresh request of table agent `Agent`, its trace under `flags`.
template <class Agent>
Result SampleOf(const Request& r, unsigned flags = 0) {
  using Rec = typename Agent::Record;
  // The same name selects the flags to set and the trace lines to keep, so it must match the unit
  // under which the table writes.
  const std::string unit = std::string("qvn") + qvn::RecordTraits<Rec>::desc().unit + "agt";
  // Drops the recorded calls but keeps the scripted answers, so a test may install its answer
  // before it samples.
  ScriptedSap::instance().clearCalls();
  auto before = qvn::fw::RecentTrace();
  // Remembers the newest sequence number so that lines of earlier samples in the same process stay
  // out of the result. An empty trace starts from 0.
  std::uint64_t last = before.empty() ? 0 : before.back().seq;
  // Set before the agent exists, because construction can already write trace lines.
  qvn::fw::SetTraceFlags(unit, flags);
  RequestDetail detail;
  detail.subnodes = r.subnodes;
  detail.filters = r.filters;
  detail.samptype = r.samptype;
  detail.sitname = r.sitname;
  detail.historyType = r.historyType;
  detail.interval = 60;
  Result out;
  {
    // The agent lives in its own block: its rows are copied while it still owns them, and it is
    // destroyed before the trace is read, so lines written at destruction are captured too.
    Agent agent(&detail, nullptr, nullptr);
    agent.TakeSampleConstructor();
    agent.TakeSample();
    // Rows lie back to back, one record size apart. The length is passed explicitly because
    // records contain zero bytes, at which a plain C string would end.
    for (int i = 0; i < agent.count; ++i)
      out.rows.emplace_back(agent.rows + static_cast<size_t>(i) * sizeof(Rec), sizeof(Rec));
  }
  // Flags outlive the agent, so they are switched off again for the next sample of this unit.
  qvn::fw::SetTraceFlags(unit, 0);
  out.calls = ScriptedSap::instance().calls();
  for (const auto& t : qvn::fw::RecentTrace(last))
    if (t.unit == unit) out.trace.push_back(t.text);
  return out;
}

// The raw bytes of a filter value: an int as the framework hands it over.
RequestFilter IntFilter(const char* column, int value, size_t bytes = sizeof(int)) {
  // Takes the int's bytes in the machine's own order. With the value -1 and a length of 2 the
  // filter holds two 0xFF bytes, which is how tests make a number that is too short.
  std::string raw(reinterpret_cast<const char*>(&value), sizeof value);
  return {column, EQ, raw.substr(0, bytes), true};
}

// Suits plain records only, since it copies memory as it lies. Padding is included, so a record
// built for comparison must have its padding set as well.
template <class Rec>
std::string Bytes(const Rec& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The scripted SAP side, the agent messages, the subnode list and the clock are shared by the
// whole process, so each test sets them up afresh.
class DetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedSap::instance().clear();
    ScriptedSap::instance().install();
    qvn::testing::ClearAgentMessages();
    qvn::testing::SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"SYS1:Grp", 1}});
    qvn::testing::NextHourClock();
  }
  // Undoes the hook and the test clock, so that neither a scripted answer nor a fixed time reaches
  // tests outside this fixture.
  void TearDown() override {
    ScriptedSap::instance().uninstall();
    qvn::testing::ClearAgentMessages();
    qvn::fw::ResetClock();
  }
};

// A placeholder row expected of table Rec: zeros, `originnode` as given, the
// marker in sysid, then what `extra` fills.
template <class Rec>
std::string Placeholder(const std::string& origin, const char* marker,
                        std::function<void(Rec&)> extra = nullptr) {
  Rec r;
  // Clears the padding too; assigning the fields one by one would leave random bytes there and the
  // byte comparison would fail.
  std::memset(&r, 0, sizeof r);
  // The fill is the caller's choice: "SYS2" as it stands leaves zeros behind its 4 bytes, while a
  // name passed through Pad covers 64. The minimum keeps a longer name inside the field.
  std::memcpy(r.originnode, origin.data(), std::min(origin.size(), sizeof r.originnode));
  // An empty marker leaves sysid zero. Any other must have at least 3 characters, which are copied
  // without a terminator.
  if (marker[0]) std::memcpy(r.sysid, marker, 3);
  // Runs last, so it can also overwrite the origin node or the marker.
  if (extra) extra(r);
  return Bytes(r);
}

std::string Pad(const std::string& name) { return qvn::testing::Padded(name, 64); }

// For every pending message, the placeholder row of an empty answer, in an
// on-demand and in a situation sample.
TEST_F(DetailTest, PlaceholderRowsWithTheirMarkersAndLiterals) {
  struct Pending {
    int slot;  // -1: none
    const char* marker;
  };
  // The message slot decides the marker: slot 0 gives +RF, slot 1 gives +AB, and with nothing
  // pending the marker fields stay zero.
  const Pending pendings[] = {{-1, ""}, {0, "+RF"}, {1, "+AB"}};
  for (const Pending& p : pendings) {
    // Without this the message in slot 0 would still be pending when the slot 1 case runs.
    qvn::testing::ClearAgentMessages();
    if (p.slot >= 0) agent_message.set(p.slot, "QVN0001E", "pending");
    const std::string m = p.marker;
    SCOPED_TRACE(m.empty() ? "none pending" : m);
    // One request serves all tables. Its ORIGINNODE names SYS2 while the subnode is SYS1, so the
    // expected rows show which of the two a table puts into its placeholder.
    const Request onDemand{
        {"SYS1"}, {{"NAME", EQ, "MY_JOB"}, {"ORIGINNODE", EQ, "SYS2"}, {"INSTANCE", EQ, "i1"}}};
    Request situation = onDemand;
    situation.samptype = 1;

    // This table repeats the marker in exechost, and the user table below does so in ufullname;
    // with nothing pending both fields stay zero.
    EXPECT_EQ(SampleOf<qvn_qvnbdclog_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnbdclog_data_t>(Pad("SYS1"), p.marker, [&](auto& r) {
                if (!m.empty()) std::memcpy(r.exechost, p.marker, 3);
              })});
    EXPECT_EQ(SampleOf<qvn_qvnusrinfo_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnusrinfo_data_t>(Pad("SYS1"), p.marker, [&](auto& r) {
                if (!m.empty()) std::memcpy(r.ufullname, p.marker, 3);
              })});
    // The transport and file-system tables mark sysid alone, whatever was filtered.
    EXPECT_EQ(SampleOf<qvn_qvnctslog_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnctslog_data_t>(Pad("SYS1"), p.marker)});
    EXPECT_EQ(SampleOf<qvn_qvnctsobj_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnctsobj_data_t>(Pad("SYS1"), p.marker)});
    EXPECT_EQ(SampleOf<qvn_qvnctsstep_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnctsstep_data_t>(Pad("SYS1"), p.marker)});
    EXPECT_EQ(SampleOf<qvn_qvnfsystem_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnfsystem_data_t>(Pad("SYS1"), p.marker)});
    EXPECT_EQ(SampleOf<qvn_qvnmtstate_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnmtstate_data_t>(Pad("SYS1"), p.marker)});
    // The job log carries the job's key.
    EXPECT_EQ(SampleOf<qvn_qvnjoblog_agent>(onDemand).rows,
              std::vector{Placeholder<qvn_qvnjoblog_data_t>(Pad("SYS1"), p.marker, [](auto& r) {
                // The NAME filter alone fills both name and uname, though the request has no UNAME
                // filter.
                std::memcpy(r.name, "MY_JOB", 6);
                std::memcpy(r.uname, "MY_JOB", 6);
              })});
    // The period table: the filtered origin node, zero-filled, in situations too.
    const std::string period = Placeholder<qvn_qvnperiod_data_t>("SYS2", p.marker);
    EXPECT_EQ(SampleOf<qvn_qvnperiod_agent>(onDemand).rows, std::vector{period});
    EXPECT_EQ(SampleOf<qvn_qvnperiod_agent>(situation).rows, std::vector{period});
    // The system-log detail table delivers it in situations too.
    const std::string sdetail = Placeholder<qvn_qvnsdetail_data_t>(Pad("SYS1"), p.marker);
    EXPECT_EQ(SampleOf<qvn_qvnsdetail_agent>(onDemand).rows, std::vector{sdetail});
    EXPECT_EQ(SampleOf<qvn_qvnsdetail_agent>(situation).rows, std::vector{sdetail});
    // The others deliver none in a situation sample.
    EXPECT_TRUE(SampleOf<qvn_qvnbdclog_agent>(situation).rows.empty());
    EXPECT_TRUE(SampleOf<qvn_qvnjoblog_agent>(situation).rows.empty());
    EXPECT_TRUE(SampleOf<qvn_qvnmtstate_agent>(situation).rows.empty());
  }
}

TEST_F(DetailTest, JobLogMinusOneMakesNoCallAndMarksThePlaceholder) {
  // 40 bytes fill uname exactly but exceed the 32 bytes expected in name, so one value shows both
  // lengths.
  const std::string name40(40, 'J');
  struct Case {
    const char* label;
    int pendingSlot;
    const char* marker;
  };
  // +JB appears only when no message is pending; a pending message's own marker takes precedence
  // over it.
  for (const Case& c : {Case{"none pending", -1, "+JB"}, Case{"connection error", 0, "+RF"},
                        Case{"abap check", 1, "+AB"}}) {
    qvn::testing::ClearAgentMessages();
    if (c.pendingSlot >= 0) agent_message.set(c.pendingSlot, "QVN0001E", "pending");
    // NUMBER -1 suppresses the call for both subnodes, yet each still gets its own placeholder
    // row.
    Result r = SampleOf<qvn_qvnjoblog_agent>(
        {{"SYS1", "SYS2"}, {{"UNAME", EQ, name40}, IntFilter("NUMBER", -1)}}, 0x08);
    EXPECT_TRUE(r.calls.empty()) << c.label;
    auto expected = [&](const std::string& node) {
      return Placeholder<qvn_qvnjoblog_data_t>(Pad(node), c.marker, [&](auto& row) {
        row.number = -1;
        std::memcpy(row.name, name40.data(), 32);
        std::memcpy(row.uname, name40.data(), 40);
      });
    };
    EXPECT_EQ(r.rows, (std::vector{expected("SYS1"), expected("SYS2")})) << c.label;
    // The call lines are written all the same.
    const std::vector<std::string> lines = {"Calling function module: </VANTOR/ORQ_JOB_LOG>",
                                            "Arg originnode: < SYS1>", "Arg job_num: <>",
                                            "Arg job_name: <" + name40 + ">"};
    // Looks for the four lines as one unbroken run, so other trace lines may stand before or after
    // them but not between.
    auto at = std::search(r.trace.begin(), r.trace.end(), lines.begin(), lines.end());
    EXPECT_NE(at, r.trace.end()) << c.label;
  }
}

TEST_F(DetailTest, JobLogFillsTheKeyIntoMarkedRowsOnly) {
  // Both rows are alike except for sysid, so any difference in the result comes from the "+++"
  // mark.
  auto sapRow = [](const char* sysid) {
    return MakeRow<qvn_qvnjoblog_data_t>([&](auto& r) {
      PutText(r.originnode, sizeof r.originnode, "FROM_SAP");
      PutText(r.name, sizeof r.name, "SAPNAME_LONGER_THAN_THE_FILTER");
      PutText(r.uname, sizeof r.uname, "SAPNAME_LONGER_THAN_THE_FILTER");
      PutText(r.text, sizeof r.text, "Job started");
      PutText(r.jobcount, sizeof r.jobcount, "99999999");
      std::memcpy(r.sysid, sysid, 3);
      r.number = 5;
      r.rowno = 1;
    });
  };
  ScriptedSap::instance().on("/VANTOR/ORQ_JOB_LOG", [&](const SapCall&) {
    return SapAnswer{{sapRow("+++"), sapRow("DEV")}};
  });
  // A job name whose 32-byte cut would split the two-byte "é": name keeps 31 bytes.
  const std::string jobName = std::string(31, 'N') + "\xC3\xA9";
  Result r = SampleOf<qvn_qvnjoblog_agent>(
      {{"SYS1"}, {{"JOBCOUNT", EQ, "00000042"}, {"NAME", EQ, jobName}}}, 0x01);
  ASSERT_EQ(r.rows.size(), 2u);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p2, "00000042");
  // Starts from the SAP row, so text, jobcount and rowno are expected to survive; only the origin
  // node and the job's key are replaced.
  std::string marked = sapRow("+++");
  qvn_qvnjoblog_data_t m;
  std::memcpy(&m, marked.data(), sizeof m);
  PutText(m.originnode, sizeof m.originnode, "SYS1");
  m.number = 0;  // only JOBCOUNT was given
  // Copies 31 bytes, so the 32nd keeps what the SAP row had there. The full 33 bytes go into
  // uname.
  std::memcpy(m.name, jobName.data(), 31);
  std::memcpy(m.uname, jobName.data(), jobName.size());
  EXPECT_EQ(r.rows[0], Bytes(m));
  EXPECT_EQ(r.rows[1], sapRow("DEV"));
  EXPECT_NE(std::find(r.trace.begin(), r.trace.end(), "/VANTOR/ORQ_JOB_LOG.  Added 2 rows"),
            r.trace.end());
}

TEST_F(DetailTest, JobLogNumberOfFewerThanFourBytesIsNotUsed) {
  // Were the two 0xFF bytes read as -1, the table would make no call at all. The one call, with
  // the job count, shows that the short value was ignored.
  Result r = SampleOf<qvn_qvnjoblog_agent>(
      {{"SYS1"}, {{"JOBCOUNT", EQ, "00000042"}, IntFilter("NUMBER", -1, 2)}});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p2, "00000042");
}

TEST_F(DetailTest, MonitoringTreeSendsAllAndTracesItsNumberWithoutFlags) {
  // Both numbers are traced, but PARINTRE decides the one that is sent: 7, not 5.
  Result r = SampleOf<qvn_qvnmtstate_agent>(
      {{"SYS1"}, {IntFilter("NUMBER", 5), IntFilter("PARINTRE", 7)}}, 0);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p1, "ALL");
  EXPECT_EQ(r.calls[0].p4, "7");
  EXPECT_EQ(r.trace,
            (std::vector<std::string>{"Number in filter is <5>", "Number in PARINTRE is <7>",
                                      "Final Number is <7>"}));
  // No object lines; the origin node is built and traced, not sent.
  r = SampleOf<qvn_qvnmtstate_agent>(
      {{"SYS1"}, {IntFilter("NUMBER", 1234567890), IntFilter("PARINTRE", 3, 3)}}, 0x09);
  ASSERT_EQ(r.calls.size(), 1u);
  // The three-byte PARINTRE is not used, and NUMBER does not step in for it, so 0 is sent.
  EXPECT_EQ(r.calls[0].p4, "0");
  EXPECT_EQ(r.trace, (std::vector<std::string>{
                         "Number in filter is <1234567890>", "Final Number is <0>",
                         "Processing SubNode <SYS1>",
                         "Calling function module: </VANTOR/ORQ_CCMS_MTE_STATE>",
                         "Arg originnode: < SYS1>", "/VANTOR/ORQ_CCMS_MTE_STATE.  Added 0 rows"}));
}

TEST_F(DetailTest, MonitorNamesAreCutTo179BytesAtAWholeCharacter) {
  // 178 letters and a three-byte character make 181 bytes. A cut at 179 would keep one byte of
  // that character, so the whole character goes and 178 bytes remain. The plain monitor name keeps
  // all 179.
  const std::string monset = std::string(178, 'M') + "\xE2\x82\xAC";
  const std::string monitor(200, 'O');
  Result r = SampleOf<qvn_qvnmtstate_agent>(
      {{"SYS1"}, {{"MONSET", EQ, monset}, {"MONITOR", EQ, monitor}}});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p2, std::string(178, 'M'));
  EXPECT_EQ(r.calls[0].p3, monitor.substr(0, 179));
}

TEST_F(DetailTest, FilterTraceOnlyWhereTheTableWritesIt) {
  const Request request{{"SYS1"}, {{"NUMBER", EQ, "DEVK9"}, {"LOGNAME", EQ, "ALOG"}}};
  Result cts = SampleOf<qvn_qvnctslog_agent>(request, 0x08);
  // Picks out the filter lines so that their order and number can be checked apart from the rest
  // of the trace.
  std::vector<std::string> names;
  for (const std::string& line : cts.trace)
    if (line.rfind("FilterInfo->", 0) == 0) names.push_back(line);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "FilterInfo->columnName <NUMBER>", "FilterInfo->valueLen <5>",
                       "FilterInfo->columnName <LOGNAME>", "FilterInfo->valueLen <4>"}));
  for (const char* line : {"Arg transport_num: <DEVK9>", "Arg transport_log: <ALOG>"})
    EXPECT_NE(std::find(cts.trace.begin(), cts.trace.end(), line), cts.trace.end()) << line;
  Result fs = SampleOf<qvn_qvnfsystem_agent>({{"SYS1"}, {{"NAME", EQ, "/tmp"}}}, 0x08);
  // Compares the whole trace, so a single FilterInfo line from this table would fail the test.
  EXPECT_EQ(fs.trace,
            (std::vector<std::string>{"Calling function module: </VANTOR/ORQ_FILE_SYSTEM>",
                                      "Arg originnode: < SYS1>", "Arg instance_name: <>",
                                      "Arg file_system: </tmp>"}));
}

// A later ORIGINNODE filter replaces the origin node as a whole: neither the
// call nor the placeholder keeps the tail of an earlier, longer value.
TEST_F(DetailTest, PeriodOriginOfRepeatedFiltersKeepsNothingOfAnEarlierLongerOne) {
  // Writing the 7 bytes of the second value over the first without clearing would give
  // "DEV-SYSapp1_00_LONGER". The empty subnode list shows that the filter alone supplies the
  // origin node.
  Result r = SampleOf<qvn_qvnperiod_agent>(
      {{}, {{"ORIGINNODE", EQ, "DEV-devapp1_00_LONGER"}, {"ORIGINNODE", EQ, "DEV-SYS"}}});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p1, "DEV-SYS");
  EXPECT_EQ(r.rows, std::vector{Placeholder<qvn_qvnperiod_data_t>("DEV-SYS", "")});
}

TEST_F(DetailTest, PeriodTracesTheOriginItSendsAndNotTheFunction) {
  // The GE filter on PERIOD becomes the start of the period, and with no upper bound the end stays
  // empty. The last value, 1, makes this a history request.
  Result r = SampleOf<qvn_qvnperiod_agent>({{},
                                            {{"ORIGINNODE", EQ, "DEV-SYS"},
                                             {"FUNCTION", EQ, "JOBS"},
                                             {"PERIOD", GE, "1261217080000000"}},
                                            0,
                                            "",
                                            1},
                                           0x09);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].p1, "DEV-SYS");
  // The complete list is compared, so a line for the FUNCTION filter would be noticed.
  EXPECT_EQ(r.trace,
            (std::vector<std::string>{
                "Object:  qvn_qvnperiod_agent",
                "History collection enabled for this object.  Data stored at the local machine.",
                "Object:  qvn_qvnperiod_agent", "History collection sample.",
                "Calling function module: </VANTOR/ORQ_SET_PERIOD>", "Arg originnode: <DEV-SYS>",
                "Arg period_start: <1261217080000000>", "Arg period_end: <>",
                "/VANTOR/ORQ_SET_PERIOD.  Added 0 rows", "Object:  qvn_qvnperiod_agent"}));
}

}  // namespace
