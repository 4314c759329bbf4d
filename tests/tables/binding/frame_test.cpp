// The collection frame on QVNARCHIVE: which subnodes are called with which
// origin node, and which rows and placeholder rows reach the request.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "osk_time.h"
#include "qvn20agt.h"
#include "qvn21agt.h"
#include "qvn44agt.h"
#include "scripted_sap.h"
#include "trc1.h"

using qvn::testing::MakeRow;
using qvn::testing::Padded;
using qvn::testing::SapAnswer;
using qvn::testing::SapCall;
using qvn::testing::ScriptedSap;

namespace {

// Key for both scripting the answers and reading back the recorded calls. The expected trace lines
// further down spell the same name out, so a change here has to be made there too.
constexpr const char* kArchive = "/VANTOR/ORQ_ARCHIVE";
using Rec = qvn_qvnarchive_data_t;

// What each subnode answers: rows (with sampleno 7 and rowno 1..n) and the
// result that ends its set.
struct Reply {
  // The defaults describe an empty set with a normal end. The failure cases use negative results,
  // -300 without a row and -301 after one row.
  int rows = 0;
  int endRc = 1;
};

// The replies are taken by value and captured by copy, because the handler stays installed in the
// shared ScriptedSap and runs long after this function has returned.
void ScriptArchive(std::map<std::string, Reply> replies) {
  ScriptedSap::instance().on(kArchive, [replies](const SapCall& call) {
    SapAnswer a;
    // The origin node argument is one marker character followed by the subnode name, so " SYS1"
    // and "\SYS1" both look up "SYS1". The size check keeps substr(1) from throwing on an empty
    // argument.
    std::string name = call.p1.size() > 1 ? call.p1.substr(1) : "";
    auto it = replies.find(name);
    // A subnode without a scripted reply gets the default answer, which the cases rely on as an
    // empty result set.
    if (it == replies.end()) return a;
    // Row values derive from the index so that a test can tell rows apart: the second row has
    // rowno 2 and ospool 101.
    for (int i = 0; i < it->second.rows; ++i)
      a.rows.push_back(MakeRow<Rec>([&](Rec& r) {
        qvn::testing::PutText(r.originnode, sizeof r.originnode, name);
        r.sampleno = 7;
        r.rowno = i + 1;
        r.ospool = 100 + i;
        // Exactly three bytes are copied, without a terminator, so readers of sysid must give the
        // length themselves.
        std::memcpy(r.sysid, "QV1", 3);
      }));
    a.endRc = it->second.endRc;
    return a;
  });
}

// Copies of what one request delivered and called; they stay valid after the agent is gone.
struct Sampled {
  std::vector<Rec> rows;
  std::vector<std::string> origins;  // p1 of every call, in order
};

// Runs one complete request with an agent of its own. Nothing carries over between two calls
// except what the frame keeps outside the request, which is what the ten-second test observes.
Sampled SampleArchive(const std::vector<std::string>& subnodes, int samptype,
                      const std::string& sitname, int historyType) {
  // Only the recorded calls are dropped. The handler set by ScriptArchive has to survive, since
  // the tests script the answers before they sample.
  ScriptedSap::instance().clearCalls();
  RequestDetail detail;
  detail.table = "QVNARCHIVE";
  detail.subnodes = subnodes;
  detail.samptype = samptype;
  detail.sitname = sitname;
  detail.historyType = historyType;
  detail.interval = 60;
  qvn_qvnarchive_agent agent(&detail, nullptr, nullptr);
  // The constructor step comes before the first sample in every test here; the trace tests show
  // the history decision being reported ahead of the walk.
  agent.TakeSampleConstructor();
  agent.TakeSample();
  Sampled out;
  for (int i = 0; i < agent.count; ++i) {
    Rec r;
    // The rows lie back to back in a byte array, so record i starts at i * sizeof(Rec). Copying
    // avoids any alignment assumption and keeps the data after the agent is destroyed on return.
    std::memcpy(&r, agent.rows + static_cast<size_t>(i) * sizeof(Rec), sizeof r);
    out.rows.push_back(r);
  }
  for (const auto& c : ScriptedSap::instance().calls(kArchive)) out.origins.push_back(c.p1);
  return out;
}

// The placeholder row the frame must deliver for `name`.
Rec ExpectedPlaceholder(const std::string& name, const char* sysid) {
  Rec r;
  // The expected record is later compared byte for byte, so every field not set below, and any
  // padding, has to be zero.
  std::memset(&r, 0, sizeof r);
  qvn::testing::PutText(r.originnode, sizeof r.originnode, name);
  // An empty sysid leaves the field as zero bytes; otherwise the argument must hold at least three
  // characters, such as "+RF".
  if (sysid[0]) std::memcpy(r.sysid, sysid, 3);
  return r;
}

class FrameTest : public ::testing::Test {
 protected:
  // Script, pending messages and subnode list are shared by the whole process, so each test starts
  // by resetting them.
  void SetUp() override {
    ScriptedSap::instance().clear();
    ScriptedSap::instance().install();
    qvn::testing::ClearAgentMessages();
    // The number marks a subnode as active (1) or inactive (0). A history walk visits the active
    // ones in this order and leaves out OLD, yet a request that lists OLD by name still calls it.
    qvn::testing::SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"SYS3", 1}, {"SYS1:Grp", 1}, {"OLD", 0}});
    // The end of the last situation sample is remembered beyond a request. Cases that expect a
    // leading backslash need a clock at least ten seconds past the sample of an earlier test.
    qvn::testing::NextHourClock();
  }
  void TearDown() override {
    ScriptedSap::instance().uninstall();
    qvn::testing::ClearAgentMessages();
    qvn::fw::ResetClock();
  }
};

// One request and its expected outcome. samptype 0 is a report and 1 a situation; historyType 0
// means no history, 1 history stored locally and 2 history stored at the MXS.
struct FrameCase {
  const char* label;
  int samptype;
  const char* sitname;
  int historyType;
  std::vector<std::string> subnodes;
  std::map<std::string, Reply> replies;
  int pending;  // bit 1: connection error, bit 2: ABAP check message
  // Expected origin node arguments in call order, including the marker character; a subnode that
  // is skipped has no entry.
  std::vector<std::string> calls;
  // Expected rows: subnode name and "row N" (N-th function-module row) or "ph".
  std::vector<std::pair<std::string, std::string>> rows;
  // Applies to all placeholder rows of the case; empty means the sysid bytes stay zero.
  const char* placeholderSysid;
};

// Six characters more than the 64 bytes of originnode. The case using it expects neither call nor
// row for this name, while SYS3 behind it is still processed.
const std::string kLong(70, 'A');

// Reports and history mark each name with a space. A situation marks the first subnode it really
// calls with a backslash and later ones with an exclamation mark, so a skipped group does not use
// up the backslash. Only reports and history get a placeholder, and only for a called subnode that
// delivered no row: a failure after one row adds none. With both messages pending, the connection
// error decides the sysid.
const FrameCase kCases[] = {
    {"report_three_empty_subnodes",
     0,
     "",
     0,
     {"SYS1", "SYS2", "SYS3"},
     {},
     0,
     {" SYS1", " SYS2", " SYS3"},
     {{"SYS1", "ph"}, {"SYS2", "ph"}, {"SYS3", "ph"}},
     ""},
    {"connection_error_marks_RF",
     0,
     "",
     0,
     {"SYS1", "SYS2"},
     {},
     1,
     {" SYS1", " SYS2"},
     {{"SYS1", "ph"}, {"SYS2", "ph"}},
     "+RF"},
    {"abap_message_marks_AB", 0, "", 0, {"SYS1"}, {}, 2, {" SYS1"}, {{"SYS1", "ph"}}, "+AB"},
    {"both_pending_marks_RF", 0, "", 0, {"SYS1"}, {}, 3, {" SYS1"}, {{"SYS1", "ph"}}, "+RF"},
    {"failed_call_gives_placeholder",
     0,
     "",
     0,
     {"SYS1", "SYS2"},
     {{"SYS1", {0, -300}}},
     1,
     {" SYS1", " SYS2"},
     {{"SYS1", "ph"}, {"SYS2", "ph"}},
     "+RF"},
    {"situation_no_placeholders",
     1,
     "Archive_Queue",
     0,
     {"SYS1", "SYS2", "SYS3"},
     {},
     0,
     {"\\SYS1", "!SYS2", "!SYS3"},
     {},
     ""},
    {"uadvisor_skips_group_without_using_first",
     1,
     "UADVISOR_QVN_ARCHIVE",
     0,
     {"SYS1:Grp", "SYS1"},
     {},
     0,
     {"\\SYS1"},
     {},
     ""},
    {"other_situation_calls_group",
     1,
     "Archive_Queue",
     0,
     {"SYS1:Grp", "SYS1"},
     {},
     0,
     {"\\SYS1:Grp", "!SYS1"},
     {},
     ""},
    {"report_calls_group", 0, "", 0, {"SYS1:Grp"}, {}, 0, {" SYS1:Grp"}, {{"SYS1:Grp", "ph"}}, ""},
    {"history_walks_active_subnodes",
     0,
     "",
     1,
     {"SYS2"},
     {{"SYS2", {1, 1}}},
     0,
     {" SYS1", " SYS2", " SYS3", " SYS1:Grp"},
     {{"SYS1", "ph"}, {"SYS2", "row 1"}, {"SYS3", "ph"}, {"SYS1:Grp", "ph"}},
     ""},
    {"history_at_mxs_walks_too",
     0,
     "",
     2,
     {},
     {},
     0,
     {" SYS1", " SYS2", " SYS3", " SYS1:Grp"},
     {{"SYS1", "ph"}, {"SYS2", "ph"}, {"SYS3", "ph"}, {"SYS1:Grp", "ph"}},
     ""},
    {"offline_subnode_no_call_no_row",
     0,
     "",
     0,
     {"NOPE", "SYS2"},
     {},
     0,
     {" SYS2"},
     {{"SYS2", "ph"}},
     ""},
    {"inactive_listed_subnode_is_online", 0, "", 0, {"OLD"}, {}, 0, {" OLD"}, {{"OLD", "ph"}}, ""},
    {"rows_as_delivered",
     0,
     "",
     0,
     {"SYS1", "SYS2"},
     {{"SYS1", {2, 1}}},
     0,
     {" SYS1", " SYS2"},
     {{"SYS1", "row 1"}, {"SYS1", "row 2"}, {"SYS2", "ph"}},
     ""},
    {"failure_after_rows_no_placeholder",
     0,
     "",
     0,
     {"SYS1"},
     {{"SYS1", {1, -301}}},
     0,
     {" SYS1"},
     {{"SYS1", "row 1"}},
     ""},
    {"too_long_name_is_offline", 0, "", 0, {kLong, "SYS3"}, {}, 0, {" SYS3"}, {{"SYS3", "ph"}}, ""},
    {"no_subnode_no_call", 0, "", 0, {}, {}, 0, {}, {}, ""},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label of a failing
// case instead of the raw bytes of the struct.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.label; }

class FrameCases : public FrameTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameCases, CallsAndRows) {
  const FrameCase& c = GetParam();
  ScriptArchive(c.replies);
  // Messages are set before sampling because placeholders take their sysid from what is pending at
  // that time. A value of 3 fills both slots.
  if (c.pending & 1) agent_message.set(0, "QVN5000E", "connection failed");
  if (c.pending & 2) agent_message.set(1, "QVN5001E", "ABAP version check error for function: x");

  Sampled s = SampleArchive(c.subnodes, c.samptype, c.sitname, c.historyType);

  EXPECT_EQ(s.origins, c.calls);
  // A fatal check, since the loop below indexes the delivered rows by the expected count.
  ASSERT_EQ(s.rows.size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const auto& [name, kind] = c.rows[i];
    const Rec& got = s.rows[i];
    // The field is padded to its full width and need not end in a zero byte, so the string is
    // built with an explicit length.
    EXPECT_EQ(std::string(got.originnode, sizeof got.originnode), Padded(name, 64)) << "row " << i;
    if (kind == "ph") {
      Rec want = ExpectedPlaceholder(name, c.placeholderSysid);
      // Comparing the whole record also catches stray bytes in fields that no case mentions.
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
          << "placeholder row " << i << " of " << name;
    } else {
      // Skips the four characters of "row ", so "row 2" gives 2 and the ospool expected below is
      // 101.
      int n = std::stoi(kind.substr(4));
      EXPECT_EQ(got.sampleno, 7) << "row " << i;
      EXPECT_EQ(got.rowno, n) << "row " << i;
      EXPECT_EQ(got.ospool, 100 + n - 1);
      EXPECT_EQ(std::string(got.sysid, 3), "QV1");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Archive, FrameCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           // The label becomes part of the test name, so it must be unique and
                           // consist of letters, digits and underscores.
                           return info.param.label;
                         });

// The 10-second rule: the markers of a situation sample depend on when the
// table's previous situation sample ended, whichever request it belonged to.
TEST_F(FrameTest, SituationMarkersFollowTheTenSecondRule) {
  ScriptArchive({});
  std::vector<std::string> nodes{"SYS1", "SYS2"};
  EXPECT_EQ(SampleArchive(nodes, 1, "S", 0).origins, (std::vector<std::string>{"\\SYS1", "!SYS2"}));
  // Five seconds after the first sample the table still counts as recently sampled, so even the
  // first subnode gets the exclamation mark.
  qvn::fw::AdvanceTestClock(std::chrono::seconds(5));
  EXPECT_EQ(SampleArchive(nodes, 1, "S", 0).origins, (std::vector<std::string>{"!SYS1", "!SYS2"}));
  // The distance is measured from the second sample, at second 5, not from the first. At second 15
  // exactly ten seconds have passed, which is enough to start over.
  qvn::fw::AdvanceTestClock(std::chrono::seconds(10));
  EXPECT_EQ(SampleArchive(nodes, 1, "S", 0).origins, (std::vector<std::string>{"\\SYS1", "!SYS2"}));
  // A report between two situation samples clears the table's memory.
  qvn::fw::AdvanceTestClock(std::chrono::seconds(2));
  EXPECT_EQ(SampleArchive(nodes, 0, "", 0).origins, (std::vector<std::string>{" SYS1", " SYS2"}));
  qvn::fw::AdvanceTestClock(std::chrono::seconds(2));
  // This is second 19, only four seconds after the situation sample at second 15. Without the
  // report at second 17 the first marker would be an exclamation mark.
  EXPECT_EQ(SampleArchive(nodes, 1, "S", 0).origins, (std::vector<std::string>{"\\SYS1", "!SYS2"}));
}

// The frame's trace lines (unit qvn44agt, flags 0x01 and 0x08), in order, from
// the request's creation to its end.
std::vector<std::string> TraceOfSample(unsigned flags, const std::vector<std::string>& subnodes,
                                       int samptype, const std::string& sitname, int historyType) {
  auto before = qvn::fw::RecentTrace();
  // Remembers the sequence number of the newest existing line, so that the later query returns
  // only what this sample wrote. Zero stands for an empty trace.
  std::uint64_t last = before.empty() ? 0 : before.back().seq;
  qvn::fw::SetTraceFlags("qvn44agt", flags);
  SampleArchive(subnodes, samptype, sitname, historyType);
  // Flags belong to the unit, not to the request, so they are switched off again before the next
  // test runs.
  qvn::fw::SetTraceFlags("qvn44agt", 0);
  std::vector<std::string> lines;
  for (const auto& t : qvn::fw::RecentTrace(last))
    if (t.unit == "qvn44agt") lines.push_back(t.text);
  return lines;
}

TEST_F(FrameTest, TraceLinesOfEachWalk) {
  const std::string obj = "Object:  qvn_qvnarchive_agent";
  const std::string none = "History collection not required for this object.";
  struct Case {
    const char* label;
    unsigned flags;
    std::vector<std::string> subnodes;
    int samptype;
    const char* sitname;
    int historyType;
    std::vector<std::string> lines;
  };
  // Flag 0x08 adds the function module and argument lines, which is why only the first case
  // expects them. The object line frames each request: before the history decision, before the
  // walk and after the row total. In the history cases the listed subnodes play no part.
  const Case cases[] = {
      {"request_walk",
       0x09,
       {"NOPE", "SYS2"},
       0,
       "",
       0,
       {obj, none, obj, "Processing SubNode <NOPE>", "SubNode <NOPE> is offline.",
        "Processing SubNode <SYS2>", "Calling function module: </VANTOR/ORQ_ARCHIVE>",
        "Arg originnode: < SYS2>", "/VANTOR/ORQ_ARCHIVE.  Added 1 rows", obj}},
      {"uadvisor_group",
       0x01,
       {"SYS1:Grp"},
       1,
       "UADVISOR_QVN",
       0,
       {obj, none, obj, "Processing SubNode <SYS1:Grp>",
        "Ignore historical data collection of group SubNode <SYS1:Grp> .",
        "/VANTOR/ORQ_ARCHIVE.  Added 0 rows", obj}},
      {"history_local",
       0x01,
       {"SYS2"},
       0,
       "",
       1,
       {obj, "History collection enabled for this object.  Data stored at the local machine.", obj,
        "History collection sample.", "History collection for SubNode <SYS1>",
        "History collection for SubNode <SYS2>", "History collection for SubNode <SYS3>",
        "History collection for SubNode <SYS1:Grp>", "/VANTOR/ORQ_ARCHIVE.  Added 1 rows", obj}},
      {"history_mxs",
       0x01,
       {},
       0,
       "",
       2,
       {obj, "History collection enabled for this object.  Data stored at the MXS.", obj,
        "History collection sample.", "History collection for SubNode <SYS1>",
        "History collection for SubNode <SYS2>", "History collection for SubNode <SYS3>",
        "History collection for SubNode <SYS1:Grp>", "/VANTOR/ORQ_ARCHIVE.  Added 1 rows", obj}},
  };
  for (const Case& c : cases) {
    // Only SYS2 has a row, so each walk that reaches it reports one added row, although the
    // history walks also deliver three placeholders.
    ScriptArchive({{"SYS1", {0, 1}}, {"SYS2", {1, 1}}});
    EXPECT_EQ(TraceOfSample(c.flags, c.subnodes, c.samptype, c.sitname, c.historyType), c.lines)
        << c.label;
  }
}

// SYS1 delivers three rows and SYS2 a placeholder; the request then holds four rows while the
// closing line must say 3.
TEST_F(FrameTest, ClosingTraceCountsFunctionRowsOnly) {
  qvn::fw::SetTraceFlags("qvn44agt", 0x01);
  ScriptArchive({{"SYS1", {3, 1}}});
  auto before = qvn::fw::RecentTrace();
  std::uint64_t last = before.empty() ? 0 : before.back().seq;
  SampleArchive({"SYS1", "SYS2"}, 0, "", 0);
  qvn::fw::SetTraceFlags("qvn44agt", 0);
  std::vector<std::string> lines;
  for (const auto& t : qvn::fw::RecentTrace(last))
    if (t.unit == "qvn44agt") lines.push_back(t.text);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/VANTOR/ORQ_ARCHIVE.  Added 3 rows"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Object:  qvn_qvnarchive_agent"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Processing SubNode <SYS2>"), lines.end());
}

// A table agent whose row hook throws: the result set is still read to its
// end, so the call lock is free again, and the failure reaches the caller.
class ThrowingAgent : public qvn::collect::FrameAgent<qvn_qvnarchive_base> {
 public:
  using FrameAgent::FrameAgent;
  // Counts the calls of the row hook, including the one that throws.
  int seen = 0;

 protected:
  void OnRow(char*, qvn::collect::Sample&) override {
    // Counting comes before the throw, so the value 2 at the end proves that the hook was not
    // called again for the remaining rows.
    if (++seen == 2) throw std::runtime_error("row refused");
  }
};

TEST_F(FrameTest, ExceptionWhileDeliveringStillEndsTheResultSet) {
  // Five rows leave three unread when the second is refused, so the frame has something to drain
  // before the set can end.
  ScriptArchive({{"SYS1", {5, 1}}});
  RequestDetail detail;
  detail.table = "QVNARCHIVE";
  detail.subnodes = {"SYS1", "SYS2"};
  ThrowingAgent agent(&detail, nullptr, nullptr);
  agent.TakeSampleConstructor();
  EXPECT_THROW(agent.TakeSample(), std::runtime_error);
  EXPECT_FALSE(ScriptedSap::instance().setInProgress());
  EXPECT_EQ(agent.seen, 2);  // rows after the failure were read, not delivered
  // A row is counted only after its hook has returned; the first one stays and the refused one is
  // not included.
  EXPECT_EQ(agent.count, 1);
}

// Rows are unpacked where the request keeps them, not copied there from a
// row buffer; a row the request's threshold refuses leaves its place to the
// next.
class PlaceAgent : public qvn::collect::FrameAgent<qvn_qvnarchive_base> {
 public:
  using FrameAgent::FrameAgent;
  std::vector<bool> inPlace;  // per row: unpacked at the next place of the row array

 protected:
  void OnRow(char* row, qvn::collect::Sample&) override {
    // The hook runs before the row is counted, so count is still the index of the next free place.
    // After row 2 is refused count stays 1, and row 3 is unpacked at index 1, over the refused
    // row.
    inPlace.push_back(row == rows + static_cast<size_t>(count) * static_cast<size_t>(rowSize));
  }
};

TEST_F(FrameTest, RowsAreUnpackedWhereTheRequestKeepsThem) {
  ScriptArchive({{"SYS1", {4, 1}}});
  RequestDetail detail;
  detail.table = "QVNARCHIVE";
  detail.subnodes = {"SYS1"};
  // The hook still sees row 2, hence four entries in inPlace but only three rows kept.
  detail.thresholds = {{"ROWNO", NE, "2"}};
  PlaceAgent agent(&detail, nullptr, nullptr);
  agent.TakeSampleConstructor();
  agent.TakeSample();
  // The first row makes the array (5 rows, the table's growth step); every
  // row after it has its place there.
  EXPECT_EQ(agent.inPlace, (std::vector<bool>{false, true, true, true}));
  ASSERT_EQ(agent.count, 3);
  std::vector<int> rownos;
  for (int i = 0; i < agent.count; ++i) {
    Rec r;
    std::memcpy(&r, agent.rows + static_cast<size_t>(i) * sizeof(Rec), sizeof r);
    rownos.push_back(r.rowno);
  }
  EXPECT_EQ(rownos, (std::vector<int>{1, 3, 4}));
}

// --- options of the frame that the detail and period-window tables use ---

constexpr qvn::collect::FilterMap kSessionFilters[] = {{.column = "SESSION", .arg = 0},
                                                       {.column = "USESSION", .arg = 0},
                                                       {.column = "QUEUEID", .arg = 1}};

// SESSION and USESSION feed the same argument, so whichever filter comes later in the request
// decides it. Argument 0 reaches the call as p2 and argument 1 as p3, behind the origin node in
// p1.
class DetailAgent : public qvn::collect::FrameAgent<qvn_qvnbdclog_base> {
 public:
  DetailAgent(RequestDetail* d) : FrameAgent(d, nullptr, nullptr, Spec()) {}
  static const qvn::collect::FrameSpec& Spec() {
    // A function-local static is built once and outlives every agent that is handed a reference to
    // it.
    static const auto spec = qvn::collect::standardSpec<qvn_qvnbdclog_data_t>({
        .args = {{.name = "session", .width = 39}, {.name = "queueid", .width = 21}},
        .filters = kSessionFilters,
        .filterCount = 3,
        .scanFilters = true,
        .filterTrace = true,
    });
    return spec;
  }
};

constexpr qvn::collect::FilterMap kPeriodFilters[] = {
    {.column = "PERIODEND", .arg = 0, .match = qvn::collect::OpMatch::Is, .op = 3},
    {.column = "PERIODEND", .arg = 1, .match = qvn::collect::OpMatch::IsNot, .op = 3}};

// One column serves both ends of the window: the operator of the PERIODEND filter selects the
// start or the end argument. The two period settings name the arguments that the frame fills
// itself for history and situation samples.
class PeriodAgent : public qvn::collect::FrameAgent<qvn_qvnbdc_base> {
 public:
  PeriodAgent(RequestDetail* d) : FrameAgent(d, nullptr, nullptr, Spec()) {}
  static const qvn::collect::FrameSpec& Spec() {
    static const auto spec = qvn::collect::standardSpec<qvn_qvnbdc_data_t>({
        .args = {{.name = "period_start", .width = 17}, {.name = "period_end", .width = 17}},
        .filters = kPeriodFilters,
        .filterCount = 2,
        .scanFilters = true,
        .periodStartArg = 0,
        .periodEndArg = 1,
    });
    return spec;
  }
};

template <class Agent>
std::vector<SapCall> Calls(Agent& agent, const char* function) {
  ScriptedSap::instance().clearCalls();
  agent.TakeSample();
  return ScriptedSap::instance().calls(function);
}

TEST_F(FrameTest, FilterScanFillsArgumentsLastFilterWins) {
  struct Case {
    std::vector<RequestFilter> filters;
    int samptype;
    const char* sitname;
    std::string session, queueid;
  };
  // Longer than the argument on purpose: a width of 39 includes the terminator, so 38 of the 45
  // characters arrive.
  const std::string v45(45, 'S');
  const Case cases[] = {
      {{}, 0, "", "", ""},
      {{{"SESSION", EQ, v45, false}}, 0, "", v45.substr(0, 38), ""},
      {{{"SESSION", EQ, "AAAA", false}, {"USESSION", NE, "B", false}, {"QUEUEID", EQ, "Q1", false}},
       0,
       "",
       "B",
       "Q1"},
      {{{"SESSION", EQ, "EIGHTCHR", false},
        {"SESSION", EQ, "TW", false},
        {"MSGTEXT", EQ, "x", false}},
       0,
       "",
       "TW",
       ""},
      {{{"SESSION", EQ, "S1", false}}, 1, "Named", "", ""},
      {{{"SESSION", EQ, "S1", false}}, 1, "", "S1", ""},
  };
  // "EIGHTCHR" followed by "TW" must give "TW" and not a mix of both. A filter on an unmapped
  // column such as MSGTEXT changes nothing, and a named situation sends no filter values while an
  // unnamed one does.
  for (const Case& c : cases) {
    RequestDetail d;
    d.subnodes = {"SYS1"};
    d.filters = c.filters;
    d.samptype = c.samptype;
    d.sitname = c.sitname;
    DetailAgent agent(&d);
    agent.TakeSampleConstructor();
    auto calls = Calls(agent, "/VANTOR/ORQ_BDC_LOG");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].p2, c.session);
    EXPECT_EQ(calls[0].p3, c.queueid);
    // The table declares only two arguments behind the origin node, so the last one stays empty.
    EXPECT_EQ(calls[0].p4, "");
  }
}

TEST_F(FrameTest, PeriodWindowFromFilterHistoryOrSituation) {
  {
    RequestDetail d;
    d.subnodes = {"SYS1"};
    d.filters = {{"PERIODEND", GE, "1240305140709000", false}};
    PeriodAgent agent(&d);
    agent.TakeSampleConstructor();
    auto calls = Calls(agent, "/VANTOR/ORQ_BDC");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].p2, "1240305140709000");
    EXPECT_EQ(calls[0].p3, "");
  }
  {
    RequestDetail d;
    d.historyType = 1;
    d.interval = 60;
    // As a plain report this filter would fill the end argument; a history sample ignores it and
    // sets both ends itself.
    d.filters = {{"PERIODEND", LT, "1240305140709000", false}};
    PeriodAgent agent(&d);
    agent.TakeSampleConstructor();
    auto first = Calls(agent, "/VANTOR/ORQ_BDC");
    ASSERT_EQ(first.size(), 4u);  // the active subnodes
    EXPECT_EQ(first[0].p2.substr(13), "HST");
    EXPECT_EQ(first[0].p3.substr(13), "HST");
    qvn::fw::AdvanceTestClock(std::chrono::seconds(60));
    auto second = Calls(agent, "/VANTOR/ORQ_BDC");
    ASSERT_EQ(second.size(), 4u);
    // The second window begins where the first one ended, so no period is missed or read twice.
    // Only the 13 leading characters carry the time; the rest is the "HST" suffix.
    EXPECT_EQ(second[0].p2.substr(0, 13), first[0].p3.substr(0, 13));
    EXPECT_EQ(second[0].p2.substr(13), "HST");
  }
  {
    RequestDetail d;
    d.subnodes = {"SYS1"};
    d.samptype = 1;
    d.sitname = "Jobs_Late";
    d.interval = 300;
    // The same filter that set the start in the first block has no effect here, because a named
    // situation gets its window from the frame.
    d.filters = {{"PERIODEND", GE, "1240305140709000", false}};
    PeriodAgent agent(&d);
    agent.TakeSampleConstructor();
    auto calls = Calls(agent, "/VANTOR/ORQ_BDC");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].p2.size(), 16u);
    EXPECT_EQ(calls[0].p2.substr(13), "SIT");
    EXPECT_EQ(calls[0].p3.substr(13), "SIT");
    // Comparing as text works because the time part has a fixed width and both values end in the
    // same suffix.
    EXPECT_LT(calls[0].p2, calls[0].p3);
  }
}

}  // namespace

namespace {

TEST(FilterValueTest, CopyReplacesTheWholeArgumentAndCutsToTheBuffer) {
  struct Case {
    const char* value;  // null: the filter carries no value
    short length;
    bool wholeUtf8;
    // The number of bytes copied, without the terminator, or -1 when the filter has no usable
    // value and the buffer must stay untouched.
    int copied;
    std::string argument;
  };
  // "\xC3\xA9" is one character of two bytes, "\xE2\x82\xAC" one of three.
  const Case cases[] = {
      {"AB", 2, false, 2, "AB"},
      {"ABCDEFGH", 8, false, 5, "ABCDE"},
      {"", 0, false, 0, ""},
      {nullptr, 0, false, -1, "OLDVAL"},
      {nullptr, 4, false, -1, "OLDVAL"},
      {"AB", -3, false, -1, "OLDVAL"},
      {"ABCD\xC3\xA9X", 7, true, 4, "ABCD"},
      {"ABCD\xC3\xA9X", 7, false, 5, "ABCD\xC3"},
      {"ABC\xC3\xA9X", 6, true, 5, "ABC\xC3\xA9"},
      {"ABC\xE2\x82\xAC", 6, true, 3, "ABC"},
      {"AB\xE2\x82\xAC", 5, true, 5, "AB\xE2\x82\xAC"},
      {"ABCD\x80\x80\x80\x80", 8, true, 5, "ABCD\x80"},
      {"ABCDE\x80\x80", 7, true, 5, "ABCDE"},
      {"ABC\xC3\xA9", 5, true, 5, "ABC\xC3\xA9"},
  };
  for (const Case& c : cases) {
    char buffer[6];
    // Fills all six bytes and leaves no terminator, so an untouched buffer reads back as "OLDVAL"
    // and a short copy that failed to terminate would show old letters.
    std::memcpy(buffer, "OLDVAL", 6);
    PWZ1_FILTERINFO f{EQ, const_cast<char*>("SESSION"), c.length, const_cast<char*>(c.value)};
    // Six bytes hold five characters and the terminator. For "ABCD\xC3\xA9X" a plain cut keeps the
    // lone \xC3, while wholeUtf8 steps back to 4. Continuation bytes without a lead byte give
    // nothing to step back to, so the cut stays at 5.
    int copied = qvn::collect::CopyFilterValue(f, buffer, 6, c.wholeUtf8);
    EXPECT_EQ(copied, c.copied) << c.argument;
    // strnlen bounds the read, since the buffer has no terminator when nothing was copied.
    EXPECT_EQ(std::string(buffer, strnlen(buffer, 6)), c.argument);
  }
}

TEST(FilterValueTest, IntegerNeedsFourBytes) {
  int value = 1234, out = 7;
  // For an integer column the value points at the raw bytes of an int, not at digits, and the
  // length is the size of that int.
  PWZ1_FILTERINFO f{EQ, const_cast<char*>("NUMBER"), 4, reinterpret_cast<char*>(&value)};
  EXPECT_TRUE(qvn::collect::FilterInteger(f, &out));
  EXPECT_EQ(out, 1234);
  f.valueLen = 3;
  // Puts the marker value back after the successful read, so that the check below can show that a
  // refused filter leaves the output alone.
  out = 7;
  EXPECT_FALSE(qvn::collect::FilterInteger(f, &out));
  EXPECT_EQ(out, 7);
  // Restores the valid length, so that the null value is the only reason left to refuse.
  f.valueLen = 4;
  f.value = nullptr;
  EXPECT_FALSE(qvn::collect::FilterInteger(f, &out));
}

}  // namespace
