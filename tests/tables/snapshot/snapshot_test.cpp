// The fifteen snapshot tables on a scripted SAP side: what each one calls,
// the rows and placeholder rows it delivers, the situation markers and the
// history walk, QVNSYS with and without INSTANCE filters, and QVNMAP's one
// call per sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "core_internal.h"
#include "osk.h"
#include "osk_time.h"
#include "qvn03agt.h"
#include "qvn04agt.h"
#include "qvn05agt.h"
#include "qvn19agt.h"
#include "qvn22agt.h"
#include "qvn23agt.h"
#include "qvn26agt.h"
#include "qvn28agt.h"
#include "qvn30agt.h"
#include "qvn32agt.h"
#include "qvn33agt.h"
#include "qvn34agt.h"
#include "qvn35agt.h"
#include "qvn40agt.h"
#include "qvn42agt.h"
#include "qvn44agt.h"
#include "scripted_sap.h"
#include "trc1.h"

namespace qvn::testing {
namespace {

// Everything is copied out of the agent and the scripted side, so a test can look at it after the
// agent is gone and after later samples have cleared the call log.
struct Result {
  std::vector<std::string> rows;  // raw bytes of each row the request holds
  std::vector<SapCall> calls;
};

// Drives one agent directly, without the framework's open and sample, so no row test is applied to
// what it delivers. TakeSampleConstructor has to run before TakeSample.
template <class Agent>
Result TakeOne(RequestDetail& detail) {
  using Rec = typename Agent::Record;
  // Clearing the log first makes the calls in the result those of this sample alone.
  ScriptedSap::instance().clearCalls();
  Agent agent(&detail, nullptr, nullptr);
  agent.TakeSampleConstructor();
  agent.TakeSample();
  Result out;
  for (int i = 0; i < agent.count; ++i)
    out.rows.emplace_back(agent.rows + static_cast<size_t>(i) * sizeof(Rec), sizeof(Rec));
  out.calls = ScriptedSap::instance().calls();
  return out;
}

// The defaults describe a plain report: samptype 0, no situation name, no history. The tests use
// samptype 1 for a situation sample and history types 1 and 2 for history collection.
RequestDetail Request(std::vector<std::string> subnodes, int samptype = 0, std::string sitname = "",
                      int historyType = 0, std::vector<RequestFilter> filters = {}) {
  RequestDetail d;
  d.subnodes = std::move(subnodes);
  d.samptype = samptype;
  d.sitname = std::move(sitname);
  d.historyType = historyType;
  d.filters = std::move(filters);
  d.interval = 60;
  return d;
}

// The first parameter is taken as sent, with its marker character in front, so " SYS1", "!SYS1"
// and "\SYS1" are three different results.
std::vector<std::string> Origins(const Result& r) {
  std::vector<std::string> out;
  for (const SapCall& c : r.calls) out.push_back(c.p1);
  return out;
}

// Unlike a text comparison, this keeps padding and NULs, so a test sees how a column was filled.
std::string Field(const std::string& row, size_t offset, size_t width) {
  return row.substr(offset, width);
}

// Traces of one unit while `body` runs.
template <class Body>
std::vector<std::string> TraceOf(const char* unit, unsigned flags, Body body) {
  // The sequence number of the newest entry marks the start; entries written before the body ran
  // are left out. With an empty trace buffer the mark is 0.
  auto before = qvn::fw::RecentTrace();
  std::uint64_t last = before.empty() ? 0 : before.back().seq;
  qvn::fw::SetTraceFlags(unit, flags);
  body();
  // Tracing for the unit goes back to 0, not to whatever flags it had before the call.
  qvn::fw::SetTraceFlags(unit, 0);
  std::vector<std::string> lines;
  for (const auto& t : qvn::fw::RecentTrace(last))
    if (t.unit == unit) lines.push_back(t.text);
  return lines;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Clearing the scripted side drops answers set by an earlier test, so a function without a
  // script of its own delivers no rows. OLD is registered with 0 and is the inactive entry the
  // history walks must pass over.
  void SetUp() override {
    ScriptedSap::instance().clear();
    ScriptedSap::instance().install();
    ClearAgentMessages();
    SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"SYS3", 1}, {"SYS1:Grp", 1}, {"OLD", 0}});
    // Each test an hour after the previous one, far from any earlier
    // situation sample of a table.
    static const auto base = std::chrono::system_clock::now();
    // The counter is static, so it keeps growing over all tests in the process: the first runs at
    // base plus one hour, the second at base plus two.
    static int hours = 0;
    qvn::fw::SetTestClock(base + std::chrono::hours(++hours));
  }
  void TearDown() override {
    ScriptedSap::instance().uninstall();
    ClearAgentMessages();
    qvn::fw::ResetClock();
  }
};

// --- what is data: one row per table ---------------------------------------

struct TableCase {
  const char* table;
  const char* function;
  int recordSize;
  int sysidOffset;
  int literalOffset;  // -1: no placeholder literal
  std::string literal;
  Result (*run)(RequestDetail&);
  int recordSizeOfType;
  const char* functionOfType;
  int sysidOffsetOfType;
};

// Storing TakeOne for the agent as a plain function pointer removes the agent type from the
// result, so tables with different record types fit in one list and one loop.
template <class Agent>
TableCase Table(const char* table, const char* function, int size, int sysid,
                int literalOffset = -1, std::string literal = "") {
  using Traits = RecordTraits<typename Agent::Record>;
  return {table,
          function,
          size,
          sysid,
          literalOffset,
          literal,
          &TakeOne<Agent>,
          static_cast<int>(Traits::recordSize),
          Traits::functionModule,
          Traits::sysidOffset};
}

// Built on the first call and kept. The sizes and offsets are in bytes from the start of the row.
// The QVNBUFFER literal is blank padded: 9 letters and 27 blanks fill the 36 bytes from 72 to 107.
const std::vector<TableCase>& Tables() {
  static const std::vector<TableCase> k = {
      Table<qvn_qvnprocess_agent>("QVNPROCESS", "/VANTOR/ORQ_WORK_PROCESSES", 1004, 72),
      Table<qvn_qvnosp_agent>("QVNOSP", "/VANTOR/ORQ_OS_PERF", 612, 408),
      Table<qvn_qvnsys_agent>("QVNSYS", "/VANTOR/ORQ_CONFIG", 1408, 676),
      Table<qvn_qvngwystat_agent>("QVNGWYSTAT", "/VANTOR/ORQ_GWY_STATISTICS", 756, 72),
      Table<qvn_qvnmap_agent>("QVNMAP", "/VANTOR/ORQ_MAP", 684, 405),
      Table<qvn_qvngwyconn_agent>("QVNGWYCONN", "/VANTOR/ORQ_GWY_CONNECTIONS", 1324, 72),
      Table<qvn_qvnlocks_agent>("QVNLOCKS", "/VANTOR/ORQ_LOCKS", 700, 72),
      Table<qvn_qvnbuffer_agent>("QVNBUFFER", "/VANTOR/ORQ_BUFFER_PERF", 644, 420, 72,
                                 "Roll Area" + std::string(27, ' ')),
      Table<qvn_qvnedifile_agent>("QVNEDIFILE", "/VANTOR/ORQ_EDI_FILE", 860, 72),
      Table<qvn_qvnusers_agent>("QVNUSERS", "/VANTOR/ORQ_USERS", 828, 72, 145, "Error"),
      Table<qvn_qvnlogngrp_agent>("QVNLOGNGRP", "/VANTOR/ORQ_LOGON_GROUPS", 668, 72),
      Table<qvn_qvnoradtl_agent>("QVNORADTL", "/VANTOR/ORQ_ORA_DETAIL", 544, 384),
      Table<qvn_qvnorasum_agent>("QVNORASUM", "/VANTOR/ORQ_ORA_SUMMARY", 532, 356, 85, "Database"),
      Table<qvn_qvnnumdtl_agent>("QVNNUMDTL", "/VANTOR/ORQ_NUM_DETAIL", 576, 72),
      Table<qvn_qvnnumsumm_agent>("QVNNUMSUMM", "/VANTOR/ORQ_NUM_SUMMARY", 600, 72),
  };
  return k;
}

// QVNMAP differs in most checks: its call names no subnode, and its placeholder has an empty
// originnode and comes in situation samples too.
bool IsMap(const TableCase& t) { return std::string(t.table) == "QVNMAP"; }
// QVNSYS is told apart because it writes originnode itself and puts a time stamp in its
// placeholder.
bool IsSys(const TableCase& t) { return std::string(t.table) == "QVNSYS"; }

// No answer is scripted here, so each call returns no rows and the report consists of the
// placeholder alone. The inner loop repeats this for each combination of pending messages.
TEST_F(SnapshotTest, EachTableCallsItsModuleAndBuildsItsPlaceholder) {
  ASSERT_EQ(Tables().size(), 15u);
  const struct {
    int pending;  // bit 1: connection error, bit 2: ABAP check message
    const char* sysid;
  } kPending[] = {{0, ""}, {1, "+RF"}, {2, "+AB"}, {3, "+RF"}};
  for (const TableCase& t : Tables()) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(t.recordSizeOfType, t.recordSize);
    EXPECT_STREQ(t.functionOfType, t.function);
    EXPECT_EQ(t.sysidOffsetOfType, t.sysidOffset);
    for (const auto& p : kPending) {
      SCOPED_TRACE(p.pending);
      // The messages of the previous round have to go first, otherwise the round with only the
      // ABAP message would still see the connection error and expect the wrong system ID.
      ClearAgentMessages();
      // Slot 0 holds the connection error and slot 1 the ABAP check message. With both set
      // (pending 3) the placeholder shows +RF, so the connection error takes precedence.
      if (p.pending & 1) agent_message.set(0, "QVN5000E", "connection failed");
      if (p.pending & 2)
        agent_message.set(1, "QVN5001E", "ABAP version check error for function: x");

      RequestDetail report = Request({"SYS1"});
      Result r = t.run(report);
      ASSERT_EQ(r.calls.size(), 1u);
      EXPECT_EQ(r.calls[0].function, t.function);
      EXPECT_EQ(r.calls[0].p1, IsMap(t) ? "" : " SYS1");
      // Joining the three remaining parameters and comparing with an empty string shows that each
      // of them is empty.
      EXPECT_EQ(r.calls[0].p2 + r.calls[0].p3 + r.calls[0].p4, "");
      ASSERT_EQ(r.rows.size(), 1u);
      const std::string& got = r.rows[0];
      ASSERT_EQ(got.size(), static_cast<size_t>(t.recordSize));

      // The expected row starts as all NULs and only the known columns are filled in, so any stray
      // or uninitialised byte elsewhere in the placeholder fails the comparison.
      std::string want(static_cast<size_t>(t.recordSize), '\0');
      if (!IsMap(t)) want.replace(0, 64, Padded("SYS1", 64));
      // With nothing pending the system ID stays NUL; the code is not replaced by blanks.
      if (p.sysid[0]) want.replace(static_cast<size_t>(t.sysidOffset), 3, p.sysid);
      if (t.literalOffset >= 0)
        want.replace(static_cast<size_t>(t.literalOffset), t.literal.size(), t.literal);
      if (IsSys(t)) {
        // samp_time: the sample's 16-digit time stamp.
        std::string stamp = Field(got, 173, 16);
        EXPECT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) << stamp;
        want.replace(173, 16, stamp);
      }
      EXPECT_EQ(got, want);

      // A situation sample gets no placeholder row; the map's names no
      // subnode and comes in every kind of sample.
      RequestDetail situation = Request({"SYS1"}, 1, "Some_Situation");
      Result s = t.run(situation);
      EXPECT_EQ(s.calls.size(), 1u);
      EXPECT_EQ(s.rows.size(), IsMap(t) ? 1u : 0u);
      if (IsMap(t) && s.rows.size() == 1) {
        EXPECT_EQ(s.rows[0], want);
      }
    }
  }
}

// Every byte of a delivered row reaches the request as the module sent it;
// only QVNSYS writes the subnode's name into originnode.
TEST_F(SnapshotTest, RowsReachTheRequestByteForByte) {
  for (const TableCase& t : Tables()) {
    SCOPED_TRACE(t.table);
    std::vector<std::string> sent;
    for (int n = 0; n < 2; ++n) {
      std::string row(static_cast<size_t>(t.recordSize), '\0');
      // Each byte differs from its neighbours, because 7 and 26 share no factor and the pattern
      // repeats only every 26 bytes. Row 0 starts A, H, O and row 1 starts B, I, P, so a copy
      // shifted by a few bytes or a swap of the two rows shows up.
      for (size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<char>('A' + (i * 7 + static_cast<size_t>(n)) % 26);
      sent.push_back(row);
    }
    // The rows are captured by value; the script keeps its own copy and stays usable whatever
    // happens to the local vector.
    ScriptedSap::instance().on(t.function, [sent](const SapCall&) { return SapAnswer{sent, 1}; });
    RequestDetail report = Request({"SYS2"});
    Result r = t.run(report);
    ASSERT_EQ(r.rows.size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
      std::string want = sent[n];
      // The first 64 bytes sent are overwritten with the blank-padded subnode name, even though
      // the module filled them.
      if (IsSys(t)) want.replace(0, 64, Padded("SYS2", 64));
      EXPECT_EQ(r.rows[n], want) << "row " << n;
    }
  }
}

// --- the marker rules and the history walk, next to the frame as the archive
// table has it --------------------------------------------------------------

struct Step {
  // The clock moves by this much before the step's sample, so it is the distance from the previous
  // step and not from the start of the sequence.
  int advanceSeconds;
  int samptype;
  const char* sitname;
  // The calls expected, in order, each with its marker; "\\SYS1" in the source is one backslash
  // and the name.
  std::vector<std::string> origins;
};

struct Sequence {
  const char* label;
  std::vector<std::string> subnodes;
  std::vector<Step> steps;
};

// In the first sequence the sample after 5 seconds is too early and sends only "!", while the one
// 30 seconds later gets its backslash again. In the second, the two situation samples are just 4
// seconds apart, yet the later one gets the backslash because the report between them cleared the
// memory. The third fixes the limit: a gap of 10 seconds is enough, 9 is not. In the last two the
// backslash goes to the first subnode that is really called, not to the first one named in the
// request.
const Sequence kSequences[] = {
    {"five_seconds_apart_then_thirty",
     {"SYS1", "SYS2"},
     {{0, 1, "S", {"\\SYS1", "!SYS2"}},
      {5, 1, "S", {"!SYS1", "!SYS2"}},
      {30, 1, "S", {"\\SYS1", "!SYS2"}}}},
    {"a_report_clears_the_memory",
     {"SYS1", "SYS2"},
     {{0, 1, "S", {"\\SYS1", "!SYS2"}},
      {2, 0, "", {" SYS1", " SYS2"}},
      {2, 1, "S", {"\\SYS1", "!SYS2"}}}},
    {"ten_seconds_is_enough_nine_is_not",
     {"SYS1"},
     {{0, 1, "S", {"\\SYS1"}}, {10, 1, "S", {"\\SYS1"}}, {9, 1, "S", {"!SYS1"}}}},
    {"unnamed_situation_throttles_too", {"SYS1"}, {{0, 1, "", {"\\SYS1"}}, {3, 1, "", {"!SYS1"}}}},
    {"offline_subnode_leaves_the_backslash",
     {"NOPE", "SYS2", "SYS3"},
     {{0, 1, "S", {"\\SYS2", "!SYS3"}}}},
    {"skipped_group_leaves_the_backslash",
     {"SYS1:Grp", "SYS1"},
     {{0, 1, "UADVISOR_X", {"\\SYS1"}}}},
};

// Every step builds a new agent, so the memory behind the markers has to outlive the agent object
// for these sequences to hold.
template <class Agent>
void RunSequence(const Sequence& seq, const char* table) {
  for (const Step& step : seq.steps) {
    qvn::fw::AdvanceTestClock(std::chrono::seconds(step.advanceSeconds));
    RequestDetail d = Request(seq.subnodes, step.samptype, step.sitname);
    EXPECT_EQ(Origins(TakeOne<Agent>(d)), step.origins) << seq.label << " on " << table;
  }
  // Moves past the 10-second limit, so the next sequence on the same table starts with a backslash
  // again; SetUp's clock step only separates whole tests.
  qvn::fw::AdvanceTestClock(std::chrono::hours(1));
}

// The snapshot tables send the same markers as the frame of the other
// tables: the 10-second rule and the backslash for the first subnode called.
TEST_F(SnapshotTest, SituationMarkersAgreeWithTheFrame) {
  // QVNARCHIVE stands for the common frame. It runs through the same expectations as the two
  // snapshot tables, so a change on either side breaks the test.
  for (const Sequence& seq : kSequences) {
    RunSequence<qvn_qvnarchive_agent>(seq, "QVNARCHIVE");
    RunSequence<qvn_qvnprocess_agent>(seq, "QVNPROCESS");
    RunSequence<qvn_qvnusers_agent>(seq, "QVNUSERS");
  }
}

// Where they differ: a snapshot table reads each subnode entry when its
// history walk reaches it, the frame copies the list when the walk starts. A
// re-registration during the walk replaces SYS3 by NEW.
TEST_F(SnapshotTest, HistoryWalkReadsEachEntryWhenItGetsThere) {
  for (const char* function :
       {"/VANTOR/ORQ_ARCHIVE", "/VANTOR/ORQ_WORK_PROCESSES", "/VANTOR/ORQ_CONFIG"})
    ScriptedSap::instance().on(function, [](const SapCall& call) {
      // The list is replaced from inside the first call, while the walk is under way. SYS2 keeps
      // its place and the third entry changes from SYS3 to NEW.
      if (call.p1 == " SYS1") SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"NEW", 1}});
      return SapAnswer{};
    });
  const struct {
    const char* table;
    Result (*run)(RequestDetail&);
    std::vector<std::string> origins;
  } kCases[] = {
      // SYS3 went away before the walk got to it: offline.
      {"QVNARCHIVE", &TakeOne<qvn_qvnarchive_agent>, {" SYS1", " SYS2"}},
      {"QVNPROCESS", &TakeOne<qvn_qvnprocess_agent>, {" SYS1", " SYS2", " NEW"}},
      {"QVNSYS", &TakeOne<qvn_qvnsys_agent>, {" SYS1", " SYS2", " NEW"}},
  };
  for (const auto& c : kCases) {
    // The previous case left NEW in the list, so it has to be restored before each walk.
    SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"SYS3", 1}, {"OLD", 0}});
    // The request names SYS2 only, but history type 2 makes the agent walk the registered
    // subnodes, which is why SYS1 is called first.
    RequestDetail d = Request({"SYS2"}, 0, "", 2);
    EXPECT_EQ(Origins(c.run(d)), c.origins) << c.table;
  }
}

TEST_F(SnapshotTest, HistoryWalkOfASnapshotTable) {
  // Active entries in list order, the inactive one passed over without a
  // trace; each gets its placeholder.
  std::vector<std::string> lines = TraceOf("qvn05agt", 0x01, [] {
    RequestDetail d = Request({"SYS2"}, 0, "", 1);
    Result r = TakeOne<qvn_qvnosp_agent>(d);
    // The requested SYS2 does not limit the walk. The group entry is called like any other, and
    // OLD is missing because it is inactive.
    EXPECT_EQ(Origins(r), (std::vector<std::string>{" SYS1", " SYS2", " SYS3", " SYS1:Grp"}));
    EXPECT_EQ(r.rows.size(), 4u);
  });
  // Only the lines starting with the history text are compared, since the unit traces other things
  // at this flag as well. The inactive entry would show up here as an extra line.
  std::vector<std::string> walk;
  for (const std::string& l : lines)
    if (l.rfind("History collection", 0) == 0) walk.push_back(l);
  EXPECT_EQ(walk,
            (std::vector<std::string>{
                "History collection enabled for this object.  Data stored at the local machine.",
                "History collection sample.", "History collection for SubNode <SYS1>",
                "History collection for SubNode <SYS2>", "History collection for SubNode <SYS3>",
                "History collection for SubNode <SYS1:Grp>"}));
  // The trace counts the rows the module returned; the four placeholders in the request are not
  // part of that number.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "/VANTOR/ORQ_OS_PERF.  Added 0 rows"),
            lines.end());
}

// A stop asked for while a subnode's call is in progress: that call finishes
// (its placeholder included), no further subnode is called, whichever walk
// the sample takes.
TEST_F(SnapshotTest, AStopEndsEveryWalkAfterTheCallInProgress) {
  // The three cases cover the three loops over subnodes: the request's own list, the frame's
  // copied history list, and the snapshot tables' reading of each entry in turn.
  const struct {
    const char* walk;
    const char* unit;
    const char* function;
    Result (*run)(RequestDetail&);
    int historyType;
  } kCases[] = {
      {"request walk", "qvn44agt", "/VANTOR/ORQ_ARCHIVE", &TakeOne<qvn_qvnarchive_agent>, 0},
      {"copied history walk", "qvn44agt", "/VANTOR/ORQ_ARCHIVE", &TakeOne<qvn_qvnarchive_agent>, 1},
      {"history walk entry by entry", "qvn30agt", "/VANTOR/ORQ_LOCKS", &TakeOne<qvn_qvnlocks_agent>,
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.walk);
    ScriptedSap::instance().on(c.function, [](const SapCall&) {
      // The stop arrives during the call for SYS1, after the walk has begun, so the check has to
      // come between one subnode and the next.
      OSK_Shutdown(1);
      return SapAnswer{};
    });
    Result r;
    std::vector<std::string> lines = TraceOf(c.unit, 0x01, [&] {
      RequestDetail d = Request({"SYS1", "SYS2", "SYS3"}, 0, "", c.historyType);
      r = c.run(d);
    });
    // The stop request outlives the sample. Left set, it would end the next case, and later tests,
    // after their first call.
    qvn::fwcore::ResetStopRequest();
    EXPECT_EQ(Origins(r), (std::vector<std::string>{" SYS1"}));
    EXPECT_EQ(r.rows.size(), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string(c.function) + ": stop requested, sample ended"),
              lines.end());
    // The closing trace line is still written, so a stopped sample ends the same way as a complete
    // one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(c.function) + ".  Added 0 rows"),
              lines.end());
  }
}

// --- QVNSYS ------------------------------------------------------------------

constexpr const char* kConfig = "/VANTOR/ORQ_CONFIG";
using SysRec = qvn_qvnsys_data_t;

// "ALL" answers two rows whose originnode is not a subnode; a subnode's own
// call one row; `emptyAll` makes "ALL" answer nothing.
void ScriptConfig(bool emptyAll = false) {
  ScriptedSap::instance().on(kConfig, [emptyAll](const SapCall& call) {
    SapAnswer a;
    // The two rows for ALL come back whatever instance was filtered for; the agent passes both on,
    // because dropping the unwanted one is the framework's job.
    int rows = call.p1 == "ALL" ? (emptyAll ? 0 : 2) : 1;
    for (int i = 0; i < rows; ++i)
      a.rows.push_back(MakeRow<SysRec>([&](SysRec& r) {
        // A text that is no subnode name, so a row that kept the module's own originnode is
        // recognised at once.
        PutText(r.originnode, sizeof r.originnode, "SAP SIDE TEXT");
        r.sampleno = 5;
        r.rowno = i + 1;
        // Gives host1_DEV_00 and host2_DEV_00; the shared filter names the second.
        PutText(r.instance, sizeof r.instance, "host" + std::to_string(i + 1) + "_DEV_00");
        PutText(r.samp_time, sizeof r.samp_time, "1240305140709000");
      }));
    return a;
  });
}

// The input of one QVNSYS sample and what it must produce. The origins are the calls with their
// markers, and ALL carries no marker.
struct SysCase {
  const char* label;
  std::vector<std::string> subnodes;
  std::vector<RequestFilter> filters;
  int samptype;
  const char* sitname;
  int historyType;
  bool emptyAll;
  std::vector<std::string> origins;
  // Rows: the subnode in originnode and the row number, 0 for a placeholder.
  std::vector<std::pair<std::string, int>> rows;
};

// Matches the second row that ScriptConfig returns for ALL.
const RequestFilter kInstanceEq{"INSTANCE", EQ, "host2_DEV_00", false};

// A filter on INSTANCE, with any operator and at any place in the list, turns the calls into a
// single ALL, and its rows carry the first subnode that can be called: SYS2 when NOPE stands in
// front of it. The column name has to match in full, so INSTANCEX does not count. A named
// situation ignores the filter and calls each subnode, an unnamed one follows it. For history the
// rows go to SYS1, the first active entry, although the request names SYS3.
const SysCase kSysCases[] = {
    {"no_filter_one_call_per_subnode",
     {"SYS1", "SYS2"},
     {},
     0,
     "",
     0,
     false,
     {" SYS1", " SYS2"},
     {{"SYS1", 1}, {"SYS2", 1}}},
    {"instance_filter_one_ALL_call",
     {"SYS1", "SYS2", "SYS3"},
     {kInstanceEq},
     0,
     "",
     0,
     false,
     {"ALL"},
     {{"SYS1", 1}, {"SYS1", 2}}},
    {"any_operator_counts",
     {"SYS1", "SYS2"},
     {{"INSTANCE", GT, "", false}},
     0,
     "",
     0,
     false,
     {"ALL"},
     {{"SYS1", 1}, {"SYS1", 2}}},
    {"instance_filter_among_others",
     {"SYS1", "SYS2"},
     {{"SYSNAME", EQ, "DEV", false}, kInstanceEq, {"INSTANCE", NE, "x", false}},
     0,
     "",
     0,
     false,
     {"ALL"},
     {{"SYS1", 1}, {"SYS1", 2}}},
    {"offline_first_subnode_passed_over",
     {"NOPE", "SYS2", "SYS3"},
     {kInstanceEq},
     0,
     "",
     0,
     false,
     {"ALL"},
     {{"SYS2", 1}, {"SYS2", 2}}},
    {"longer_name_is_no_instance_filter",
     {"SYS1", "SYS2"},
     {{"INSTANCEX", EQ, "x", false}},
     0,
     "",
     0,
     false,
     {" SYS1", " SYS2"},
     {{"SYS1", 1}, {"SYS2", 1}}},
    {"other_column_only",
     {"SYS1", "SYS2"},
     {{"SYSNAME", EQ, "DEV", false}},
     0,
     "",
     0,
     false,
     {" SYS1", " SYS2"},
     {{"SYS1", 1}, {"SYS2", 1}}},
    {"named_situation_reads_no_filter",
     {"SYS1", "SYS2"},
     {kInstanceEq},
     1,
     "Instance_Down",
     0,
     false,
     {"\\SYS1", "!SYS2"},
     {{"SYS1", 1}, {"SYS2", 1}}},
    {"unnamed_situation_calls_ALL",
     {"SYS1", "SYS2"},
     {kInstanceEq},
     1,
     "",
     0,
     false,
     {"ALL"},
     {{"SYS1", 1}, {"SYS1", 2}}},
    {"unnamed_situation_empty_ALL_no_placeholder",
     {"SYS1", "SYS2"},
     {kInstanceEq},
     1,
     "",
     0,
     true,
     {"ALL"},
     {}},
    {"history_ALL_for_first_active_entry",
     {"SYS3"},
     {kInstanceEq},
     0,
     "",
     2,
     false,
     {"ALL"},
     {{"SYS1", 1}, {"SYS1", 2}}},
    {"empty_ALL_report_one_placeholder",
     {"SYS1", "SYS2"},
     {kInstanceEq},
     0,
     "",
     0,
     true,
     {"ALL"},
     {{"SYS1", 0}}},
};

// Found by gtest through the argument type; failure messages then show the label instead of the
// bytes of the struct.
void PrintTo(const SysCase& c, std::ostream* os) { *os << c.label; }

// Takes SetUp and TearDown from the snapshot fixture, so each case gets the scripted side, the
// subnode list and its own hour.
class SysCases : public SnapshotTest, public ::testing::WithParamInterface<SysCase> {};

TEST_P(SysCases, CallsAndRows) {
  const SysCase& c = GetParam();
  ScriptConfig(c.emptyAll);
  // Pending in all cases but visible only in a placeholder, where it becomes +AB. Rows the module
  // delivered must not be touched by it.
  agent_message.set(1, "QVN5001E", "ABAP version check error for function: x");
  RequestDetail d = Request(c.subnodes, c.samptype, c.sitname, c.historyType, c.filters);
  Result r = TakeOne<qvn_qvnsys_agent>(d);
  EXPECT_EQ(Origins(r), c.origins);
  // Fatal, because the loop indexes the delivered rows by the expected count.
  ASSERT_EQ(r.rows.size(), c.rows.size());
  for (size_t i = 0; i < c.rows.size(); ++i) {
    SysRec got;
    std::memcpy(&got, r.rows[i].data(), sizeof got);
    EXPECT_EQ(std::string(got.originnode, 64), Padded(c.rows[i].first, 64)) << "row " << i;
    // A placeholder has NULs in the instance column, not blanks, and row number 0. The scripted
    // rows count from 1, so 0 cannot be mistaken for one of them.
    if (c.rows[i].second == 0) {
      EXPECT_EQ(std::string(got.sysid, 3), "+AB");
      EXPECT_EQ(got.rowno, 0);
      EXPECT_EQ(std::string(got.instance, 20), std::string(20, '\0'));
    } else {
      // Of the values the module set, only originnode changes; sample number, row number and time
      // stamp come through as sent.
      EXPECT_EQ(got.sampleno, 5);
      EXPECT_EQ(got.rowno, c.rows[i].second);
      EXPECT_EQ(std::string(got.samp_time, 16), "1240305140709000");
    }
  }
}

// The label becomes part of the test name, so labels must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sys, SysCases, ::testing::ValuesIn(kSysCases),
                         [](const ::testing::TestParamInfo<SysCase>& info) {
                           return info.param.label;
                         });

TEST_F(SnapshotTest, SysTracesTheALLArgument) {
  ScriptConfig();
  std::vector<std::string> lines = TraceOf("qvn03agt", 0x09, [] {
    RequestDetail d = Request({"SYS1", "SYS2"}, 0, "", 0, {kInstanceEq});
    TakeOne<qvn_qvnsys_agent>(d);
  });
  // The trace names SYS1 as the subnode being processed while the argument is ALL, and SYS2 does
  // not appear at all. The whole list is compared, so an additional or reordered line fails the
  // test too.
  std::vector<std::string> want = {"Object:  qvn_qvnsys_agent",
                                   "History collection not required for this object.",
                                   "Object:  qvn_qvnsys_agent",
                                   "Processing SubNode <SYS1>",
                                   "Calling function module: </VANTOR/ORQ_CONFIG>",
                                   "Arg originnode: <ALL>",
                                   "/VANTOR/ORQ_CONFIG.  Added 2 rows",
                                   "Object:  qvn_qvnsys_agent"};
  EXPECT_EQ(lines, want);
}

// The placeholder's time stamp is the sample's.
TEST_F(SnapshotTest, SysPlaceholderCarriesTheSampleTime) {
  RequestDetail d = Request({"SYS1"});
  // Room for 16 digits and the terminator. The stamp is taken before the sample and still matches,
  // because the test clock moves only when a test advances it.
  char now[17];
  OSK_GenerateTimeStamp(now, 0);
  Result r = TakeOne<qvn_qvnsys_agent>(d);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Field(r.rows[0], 173, 16), std::string(now, 16));
}

// --- QVNMAP ------------------------------------------------------------------

constexpr const char* kMap = "/VANTOR/ORQ_MAP";
using MapRec = qvn_qvnmap_data_t;

// The rows count is what the module answers, not what the request ends up with: for 0 the request
// still gets one placeholder.
struct MapCase {
  const char* label;
  std::vector<std::string> subnodes;
  int samptype;
  const char* sitname;
  int historyType;
  int rows;  // rows the module answers
};

// The subnode list varies from none to three, and reports, situations and history are mixed in,
// since none of this may change the number of calls. With no subnode at all the module is still
// called once.
const MapCase kMapCases[] = {
    {"report_three_subnodes", {"SYS1", "SYS2", "SYS3"}, 0, "", 0, 3},
    {"report_no_subnode", {}, 0, "", 0, 2},
    {"report_empty", {"SYS1"}, 0, "", 0, 0},
    {"situation_rows", {"SYS1", "SYS2"}, 1, "Map_Changed", 0, 2},
    {"situation_empty", {"SYS1", "SYS2"}, 1, "Map_Changed", 0, 0},
    {"uadvisor_situation_empty", {"SYS1:Grp"}, 1, "UADVISOR_QVN_MAP", 0, 0},
    {"history_local", {"SYS2"}, 0, "", 1, 2},
    {"history_mxs_empty", {}, 0, "", 2, 0},
};

// Keeps gtest's failure output to the label, as for the QVNSYS cases.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.label; }

class MapCases : public SnapshotTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapCases, OneCallPerSample) {
  const MapCase& c = GetParam();
  // The count is copied into the script, and the rows are numbered from 1 so that the checks below
  // can tell their order.
  ScriptedSap::instance().on(kMap, [n = c.rows](const SapCall&) {
    SapAnswer a;
    for (int i = 0; i < n; ++i)
      a.rows.push_back(MakeRow<MapRec>([&](MapRec& r) {
        PutText(r.originnode, sizeof r.originnode, "DEV-SYS");
        r.rowno = i + 1;
        PutText(r.child, sizeof r.child, "child" + std::to_string(i));
      }));
    return a;
  });
  // The pending connection error gives the placeholder its +RF in the empty cases; in the others
  // it must leave no trace in the rows.
  agent_message.set(0, "QVN5000E", "connection failed");
  RequestDetail d = Request(c.subnodes, c.samptype, c.sitname, c.historyType);
  std::vector<std::string> lines;
  Result r;
  // The result is assigned inside the traced body, so rows, calls and trace lines all come from
  // the same sample.
  lines = TraceOf("qvn04agt", 0x09, [&] { r = TakeOne<qvn_qvnmap_agent>(d); });

  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].function, kMap);
  EXPECT_EQ(r.calls[0].p1 + r.calls[0].p2 + r.calls[0].p3 + r.calls[0].p4, "");
  if (c.rows == 0) {
    ASSERT_EQ(r.rows.size(), 1u);
    // The system ID at 405 is the only content. Originnode stays NUL because this table's
    // placeholder belongs to no subnode, even when the request names some.
    std::string want(sizeof(MapRec), '\0');
    want.replace(405, 3, "+RF");
    EXPECT_EQ(r.rows[0], want);
  } else {
    ASSERT_EQ(r.rows.size(), static_cast<size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i) {
      MapRec got;
      std::memcpy(&got, r.rows[static_cast<size_t>(i)].data(), sizeof got);
      EXPECT_EQ(got.rowno, i + 1);
      // The name comes from the module. DEV-SYS is not among the registered subnodes, so a row
      // overwritten with a requested name would be noticed.
      EXPECT_EQ(std::string(got.originnode, 64), Padded("DEV-SYS", 64));
    }
  }
  // No subnode, no call trace; the history line for history requests.
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("SubNode"), std::string::npos) << l;
    EXPECT_EQ(l.find("Calling function module"), std::string::npos) << l;
    EXPECT_EQ(l.find("Arg "), std::string::npos) << l;
  }
  // The line is expected for history types 1 and 2 and must be absent for 0, hence the comparison
  // of two booleans instead of a plain search.
  bool history = std::find(lines.begin(), lines.end(), "History collection sample.") != lines.end();
  EXPECT_EQ(history, c.historyType == 1 || c.historyType == 2);
  // The count is that of the module's rows, so an empty answer traces 0 although one placeholder
  // was delivered.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "/VANTOR/ORQ_MAP.  Added " + std::to_string(c.rows) + " rows"),
            lines.end());
}

INSTANTIATE_TEST_SUITE_P(Map, MapCases, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                           return info.param.label;
                         });

TEST_F(SnapshotTest, MapSituationsAreNotThrottled) {
  // Samples 2 seconds apart lie well within the 10-second limit, where other tables would switch
  // to the "!" marker. This call has no origin argument to carry a marker, so it must stay empty
  // and the module must be called every time.
  for (int i = 0; i < 3; ++i) {
    qvn::fw::AdvanceTestClock(std::chrono::seconds(2));
    RequestDetail d = Request({"SYS1"}, 1, "Map_Changed");
    Result r = TakeOne<qvn_qvnmap_agent>(d);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].p1, "");
  }
}

}  // namespace
}  // namespace qvn::testing
