// The seventeen period-window tables on a scripted SAP side and a frozen
// clock: which window each kind of sample asks for, how history windows join,
// the added arguments of QVNOUTPUT, QVNPERF and QVNTRANS, QVNTRANS's own
// rules, and what every member sends and delivers.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "core_internal.h"
#include "osk_time.h"
#include "period_support.h"
#include "trc1.h"

namespace qvn::testing {
namespace {

using namespace std::chrono_literals;

// 2026-12-17 10:00:00.000 local time.
const std::string kNow = "1261217100000000";

// Reads the test clock at the moment of the call, so an expected stamp matches a sample only while
// the clock stands where it stood when the sample ran.
std::string StampBefore(std::chrono::milliseconds back) {
  return qvn::fw::FormatTimeStamp(qvn::fw::Now() - back);
}
// Keeps the 13 characters down to the seconds and puts the tag where the three millisecond digits
// were: 1261217100000000 with HST becomes 1261217100000HST, still 16 characters long. Two times
// within the same second therefore give the same tagged stamp.
std::string Tagged(const std::string& stamp, const char* tag) { return stamp.substr(0, 13) + tag; }

// Gives each test a recording cursor with no calls in it, a known subnode list and a clock that
// moves only when the test advances it. The last situation sample of a table outlives a request,
// which is why tests must also lie apart in time.
class PeriodTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PeriodSap::Install();
    // Three entries are active and OLD is not, so a sample that walks the whole list is expected
    // to make three calls. SYS1:Grp is there as a group subnode, which some samples skip.
    SetSubNodes({{"SYS1", 1}, {"SYS2", 1}, {"SYS1:Grp", 1}, {"OLD", 0}});
    // Each test an hour after the previous one: far from any earlier
    // situation sample of a table.
    static int hours = 0;
    // The counter is raised before use, so the first test in the process runs at 11:00 and the
    // next at 12:00. Parameterized cases count as tests of their own here.
    qvn::fw::SetTestClock(*qvn::fw::ParseTimeStamp(kNow) + std::chrono::hours(++hours));
  }
  void TearDown() override {
    PeriodSap::Uninstall();
    qvn::fw::ResetClock();
  }
};

// --- the window of a sample --------------------------------------------------

enum class Bound { Empty, Filter, History, Situation };

// One row of the window table: the request's settings, then where each of its two bounds must come
// from. The bounds are judged separately, because a filter may set one and leave the other empty.
struct WindowCase {
  const char* label;
  int historyType;
  int samptype;
  const char* sitname;
  bool geFilter, ltFilter;  // PERIODEND with operator 3 (start) and 4 (end)
  Bound start, end;
};

// Both filter stamps end in milliseconds instead of a letter tag, so a bound copied from a filter
// can't be mistaken for one computed from the clock.
const char* const kFilterStart = "1261216080000123";
const char* const kFilterEnd = "1261216090000456";

// The rows pin down an order of precedence. History type 1 or 2 decides first, then a situation
// sample that has a name, and only after these do the PERIODEND filters count. A name without
// samptype 1, or samptype 1 without a name, leaves the filters in force.
const WindowCase kWindowCases[] = {
    {"report_no_filter", 0, 0, "", false, false, Bound::Empty, Bound::Empty},
    {"report_start_only", 0, 0, "", true, false, Bound::Filter, Bound::Empty},
    {"report_end_only", 0, 0, "", false, true, Bound::Empty, Bound::Filter},
    {"report_both", 0, 0, "", true, true, Bound::Filter, Bound::Filter},
    {"report_with_name_not_a_situation", 0, 0, "Named", true, true, Bound::Filter, Bound::Filter},
    {"nameless_situation_reads_filters", 0, 1, "", true, true, Bound::Filter, Bound::Filter},
    {"nameless_situation_no_filter", 0, 1, "", false, false, Bound::Empty, Bound::Empty},
    {"named_situation_ignores_filters", 0, 1, "Dumps_Recent", true, true, Bound::Situation,
     Bound::Situation},
    {"named_situation_no_filter", 0, 1, "Dumps_Recent", false, false, Bound::Situation,
     Bound::Situation},
    {"uadvisor_situation", 0, 1, "UADVISOR_QVN_BDC", true, false, Bound::Situation,
     Bound::Situation},
    {"history_local", 1, 0, "", true, true, Bound::History, Bound::History},
    {"history_mxs", 2, 0, "", false, false, Bound::History, Bound::History},
    {"history_wins_over_named_situation", 1, 1, "Dumps_Recent", true, true, Bound::History,
     Bound::History},
    {"uadvisor_history", 2, 1, "UADVISOR_QVN_BDC", false, true, Bound::History, Bound::History},
    {"history_type_3_is_no_history", 3, 0, "", true, false, Bound::Filter, Bound::Empty},
};

// GoogleTest finds this overload through the namespace of WindowCase and prints the label for a
// failing case instead of the raw bytes of the struct.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.label; }

// Takes the fixture's SetUp and TearDown along, so every row of the table runs with its own clock
// hour and an empty call record.
class WindowChoice : public PeriodTablesTest, public ::testing::WithParamInterface<WindowCase> {};

// Builds a request from the row, samples it once and compares both bounds of every recorded call.
// With the interval of 900 seconds, a computed start lies 15 minutes before the clock and a
// computed end lies on it.
TEST_P(WindowChoice, StartEndAndTag) {
  const WindowCase& c = GetParam();
  RequestDetail d;
  d.subnodes = {"SYS1"};
  d.historyType = c.historyType;
  d.samptype = c.samptype;
  d.sitname = c.sitname;
  d.interval = 900;
  if (c.geFilter) d.filters.push_back({"PERIODEND", GE, kFilterStart, false});
  if (c.ltFilter) d.filters.push_back({"PERIODEND", LT, kFilterEnd, false});
  Request<qvn_qvnbdc_agent> request(d);
  auto calls = request.Sample().calls;
  ASSERT_FALSE(calls.empty());
  // Works out the stamps after the sample has run, which is sound only because the clock is not
  // advanced in between.
  auto expected = [&](Bound b, bool isStart) -> std::string {
    switch (b) {
      case Bound::Empty:
        return "";
      case Bound::Filter:
        return isStart ? kFilterStart : kFilterEnd;
      case Bound::History:
        return Tagged(StampBefore(isStart ? 900s : 0s), "HST");
      case Bound::Situation:
        return Tagged(StampBefore(isStart ? 900s : 0s), "SIT");
    }
    // Reached by none of the four enumerators; it gives the function a value on every path, and
    // one that no real bound equals.
    return "?";
  };
  // The number of calls is left open, since a history request need not keep to the subnodes it
  // names; what matters is that each call carries the same window.
  for (const auto& call : calls) {
    EXPECT_EQ(call.args[0], expected(c.start, true)) << "period start to " << call.origin;
    EXPECT_EQ(call.args[1], expected(c.end, false)) << "period end to " << call.origin;
    EXPECT_EQ(call.args[2], "");
  }
}

// The label becomes the last part of the test name, as in
// Bdc/WindowChoice.StartEndAndTag/history_mxs. GoogleTest accepts only letters, digits and
// underscores there, and each label must be unique.
INSTANTIATE_TEST_SUITE_P(Bdc, WindowChoice, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return info.param.label;
                         });

// Takes five samples from a single request, because the end of the previous history window is kept
// in the agent. If a window started at the clock minus the interval each time, a late sample would
// leave a gap and an early one an overlap.
TEST_F(PeriodTablesTest, ConsecutiveHistoryWindowsJoinCharacterForCharacter) {
  RequestDetail d;
  d.historyType = 1;
  d.interval = 60;
  Request<qvn_qvndumps_agent> request(d);
  std::vector<std::pair<std::string, std::string>> windows;
  // The framework samples roughly every interval, sometimes late.
  const std::chrono::milliseconds steps[] = {0ms, 60000ms, 61500ms, 59999ms, 120001ms};
  for (auto step : steps) {
    // The first step is 0 ms, so the first sample runs at the fixture's own time. The others land
    // exactly on the interval, 1.5 seconds late, 1 ms early and a little over two intervals later.
    qvn::fw::AdvanceTestClock(step);
    auto calls = request.Sample().calls;
    ASSERT_EQ(calls.size(), 3u);  // the active subnodes
    for (const auto& call : calls) {
      // One sample computes its window once for all subnodes, so every call must repeat the bounds
      // of the first.
      EXPECT_EQ(call.args[0], calls[0].args[0]);
      EXPECT_EQ(call.args[1], calls[0].args[1]);
    }
    EXPECT_EQ(calls[0].args[1], Tagged(StampBefore(0ms), "HST"));
    windows.emplace_back(calls[0].args[0], calls[0].args[1]);
  }
  // The clock has by now moved 301,500 ms past the first sample, whose window began one interval
  // of 60,000 ms earlier still. The expected start is therefore 361,500 ms back from the present.
  EXPECT_EQ(windows[0].first,
            Tagged(StampBefore(60000ms + 61500ms + 59999ms + 120001ms + 60000ms), "HST"));
  for (size_t i = 1; i < windows.size(); ++i)
    EXPECT_EQ(windows[i].first, windows[i - 1].second) << "window " << i;
  // The agent keeps the end with its real milliseconds; the HST tag appears only in the argument
  // that is sent.
  EXPECT_EQ(std::string(request.agent().lastHistEnd), StampBefore(0ms));

  // A new request starts again one interval back.
  Request<qvn_qvndumps_agent> fresh(d);
  auto calls = fresh.Sample().calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args[0], Tagged(StampBefore(60s), "HST"));
}

// Start and end are two separate 16-character values. Operator GE writes the start and the other
// operators tried here write the end, and a later filter for the same bound replaces the earlier
// one, so EQ, NE, GT and LE in a row leave D.
TEST_F(PeriodTablesTest, PeriodendFiltersReplaceTheirBoundAsAWhole) {
  struct Case {
    const char* label;
    std::vector<RequestFilter> filters;
    std::string start, end;
  };
  // Has 19 characters, three more than a bound holds, so XYZ must be dropped.
  const std::string longer = "1261216080000123XYZ";
  const Case cases[] = {
      {"operators_other_than_3_give_the_end",
       {{"PERIODEND", EQ, "A", false},
        {"PERIODEND", NE, "B", false},
        {"PERIODEND", GT, "C", false},
        {"PERIODEND", LE, "D", false}},
       "",
       "D"},
      {"longer_value_cut_to_16", {{"PERIODEND", GE, longer, false}}, longer.substr(0, 16), ""},
      {"shorter_value_after_longer_leaves_no_tail",
       {{"PERIODEND", GE, "1261216080000123", false}, {"PERIODEND", GE, "12612", false}},
       "12612",
       ""},
      {"empty_value_copies_nothing",
       {{"PERIODEND", LT, "1261216090000456", false}, {"PERIODEND", LT, "", true}},
       "",
       "1261216090000456"},
      {"other_columns_passed_over",
       {{"PARAMETER", GE, "x", false}, {"PERIODST", GE, "y", false}},
       "",
       ""},
  };
  // Each case gets a request of its own, so no bound left by one list of filters can show up in
  // the next.
  for (const Case& c : cases) {
    RequestDetail d;
    d.subnodes = {"SYS1"};
    d.filters = c.filters;
    Request<qvn_qvnslog_agent> request(d);
    auto calls = request.Sample().calls;
    ASSERT_EQ(calls.size(), 1u) << c.label;
    EXPECT_EQ(calls[0].args[0], c.start) << c.label;
    EXPECT_EQ(calls[0].args[1], c.end) << c.label;
  }
}

// A name longer than the origin node can carry is offline on its full name,
// even when its first 63 characters name a registered subnode.
TEST_F(PeriodTablesTest, OverlongSubnodeNameIsOfflineOnItsFullName) {
  // With the one-character marker in front, 63 characters make an origin text of 64.
  const std::string registered(63, 'N');
  SetSubNodes({{registered, 1}, {"SYS2", 1}});
  RequestDetail d;
  // The overlong name comes first and differs from the registered one only in its 64th character.
  // A lookup on a shortened copy would find it active and make three calls instead of two.
  d.subnodes = {registered + "X", registered, "SYS2"};
  Request<qvn_qvnidocs_agent> request(d);
  Sampled s = request.Sample();
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].origin, " " + registered);
  EXPECT_EQ(s.calls[1].origin, " SYS2");
  EXPECT_EQ(s.rows.size(), 2u);
}

// A sample interval too long for milliseconds in an int must not give a
// window that starts after it ends.
TEST_F(PeriodTablesTest, HugeIntervalIsHeldToTheIntRange) {
  // Run once as a named situation and once as history, because each computes its start from the
  // interval. INT_MAX seconds times 1000 does not fit an int, so the span is expected to stop at
  // 2,147,483,647 ms, close to 25 days.
  for (int historyType : {0, 1}) {
    RequestDetail d;
    d.subnodes = {"SYS1"};
    d.samptype = 1;
    d.sitname = "Long_Interval";
    d.historyType = historyType;
    d.interval = INT_MAX;
    Request<qvn_qvnjobs_agent> request(d);
    auto calls = request.Sample().calls;
    ASSERT_FALSE(calls.empty());
    const char* tag = historyType ? "HST" : "SIT";
    EXPECT_EQ(calls[0].args[0], Tagged(StampBefore(std::chrono::milliseconds(INT_MAX)), tag));
    EXPECT_EQ(calls[0].args[1], Tagged(StampBefore(0ms), tag));
    // Comparing the texts orders the times, since both stamps have the same width, run from the
    // largest unit to the smallest and end in the same tag.
    EXPECT_LT(calls[0].args[0], calls[0].args[1]);
  }
}

// --- the seventeen members ----------------------------------------------------

struct Member {
  const char* table;
  // The agents are unrelated types, so each row stores a function that hides its type and lets one
  // loop sample them all.
  std::function<Sampled(const RequestDetail&)> sample;
  const char* function;
  int recordSize;
  int structureLength;
  int sysidOffset;
  // Indexes into RecordedCall::args. They are 0 and 1 except for QVNOUTPUT, where the spool number
  // takes the first place and moves the bounds to 1 and 2.
  int startArg, endArg;  // which of the three arguments carry the bounds
  int extraOffset;       // placeholder column beside originnode and sysid (-1 none)
  const char* extra;
};

// The request ends with the call, so nothing kept in the agent, such as the end of a history
// window, reaches a later sample. The result holds copies of the records and stays valid.
template <class Agent>
Sampled SampleOnce(const RequestDetail& d) {
  Request<Agent> request(d);
  return request.Sample();
}

template <class Agent>
int RecordSizeOf() {
  return static_cast<int>(sizeof(typename Agent::Record));
}
template <class Agent>
int StructureLengthOf() {
  return qvn::RecordTraits<typename Agent::Record>::desc().structureLength();
}

// Turns the agent type of a row into the matching SampleOnce function, which a plain initializer
// could not take as a type.
#define QVN_MEMBER(T, agent, fm, size, length, sysid, start, end, extraOffset, extra) \
  Member { T, SampleOnce<agent>, fm, size, length, sysid, start, end, extraOffset, extra }

const Member kMembers[] = {
    QVN_MEMBER("QVNBDC", qvn_qvnbdc_agent, "/VANTOR/ORQ_BDC", 652, 649, 456, 0, 1, -1, ""),
    QVN_MEMBER("QVNCTS", qvn_qvncts_agent, "/VANTOR/ORQ_CTS", 860, 858, 444, 0, 1, -1, ""),
    QVN_MEMBER("QVNDBALOGS", qvn_qvndbalogs_agent, "/VANTOR/ORQ_DATABASE_LOGS", 636, 634, 72, 0, 1,
               -1, ""),
    QVN_MEMBER("QVNDEVTRAC", qvn_qvndevtrac_agent, "/VANTOR/ORQ_DEV_TRACES", 664, 664, 72, 0, 1, -1,
               ""),
    QVN_MEMBER("QVNDUMPS", qvn_qvndumps_agent, "/VANTOR/ORQ_ABAP_DUMPS", 876, 871, 72, 0, 1, -1,
               ""),
    QVN_MEMBER("QVNIDOCS", qvn_qvnidocs_agent, "/VANTOR/ORQ_IDOCS", 1132, 1130, 72, 0, 1, -1, ""),
    QVN_MEMBER("QVNJOBS", qvn_qvnjobs_agent, "/VANTOR/ORQ_JOBS", 920, 916, 583, 0, 1, -1, ""),
    QVN_MEMBER("QVNLOGNINF", qvn_qvnlogninf_agent, "/VANTOR/ORQ_LOGON_INFORMATION", 648, 645, 72, 0,
               1, -1, ""),
    QVN_MEMBER("QVNOFFICE", qvn_qvnoffice_agent, "/VANTOR/ORQ_SAP_OFFICE", 1244, 1242, 72, 0, 1, -1,
               ""),
    QVN_MEMBER("QVNOUTPUT", qvn_qvnoutput_agent, "/VANTOR/ORQ_OUTPUT", 988, 985, 526, 1, 2, -1, ""),
    QVN_MEMBER("QVNPERF", qvn_qvnperf_agent, "/VANTOR/ORQ_RESP_TIME", 564, 558, 376, 0, 1, 72,
               "Dialog      "),
    QVN_MEMBER("QVNSAPROUT", qvn_qvnsaprout_agent, "/VANTOR/ORQ_SAPROUTER_LOG", 664, 664, 72, 0, 1,
               -1, ""),
    QVN_MEMBER("QVNSLOG", qvn_qvnslog_agent, "/VANTOR/ORQ_SYS_LOG", 1004, 999, 479, 0, 1, -1, ""),
    QVN_MEMBER("QVNSPOOL", qvn_qvnspool_agent, "/VANTOR/ORQ_SPOOL", 760, 758, 504, 0, 1, -1, ""),
    QVN_MEMBER("QVNTRANRFC", qvn_qvntranrfc_agent, "/VANTOR/ORQ_TRAN_RFC", 1388, 1386, 72, 0, 1, -1,
               ""),
    QVN_MEMBER("QVNTRANS", qvn_qvntrans_agent, "/VANTOR/ORQ_TRAN_PERF", 1056, 1049, 418, 0, 1, 412,
               "DAY   "),
    QVN_MEMBER("QVNUPDATES", qvn_qvnupdates_agent, "/VANTOR/ORQ_UPDATES", 1288, 1285, 72, 0, 1, -1,
               ""),
};

#undef QVN_MEMBER

// Sends the same request through all the tables and compares the whole delivered record, not just
// chosen columns.
TEST_F(PeriodTablesTest, EveryMemberSendsItsWindowAndDeliversItsPlaceholder) {
  static_assert(sizeof(qvn_qvnbdc_data_t) == 652 && sizeof(qvn_qvntrans_data_t) == 1056);
  ASSERT_EQ(std::size(kMembers), 17u);
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.table);
    const TableDesc* table = findTable(m.table);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(table->functionModule), m.function);
    EXPECT_EQ(table->recordSize(), m.recordSize);
    EXPECT_EQ(table->structureLength(), m.structureLength);
    EXPECT_EQ(table->sysidOffset, m.sysidOffset);

    agent_message.set(1, "QVN5001E", "ABAP version check error for function: x");
    RequestDetail d;
    // NOPE is not in the subnode list and must produce neither a call nor a row, which leaves
    // exactly one of each for SYS2.
    d.subnodes = {"NOPE", "SYS2"};
    // Every table gets the AGGREGAT filter, though only QVNTRANS is expected to show it. It stands
    // between the two bounds, so the others must pass over it and still find the end behind it.
    d.filters = {{"PERIODEND", GE, kFilterStart, false},
                 {"AGGREGAT", EQ, "DAY", false},
                 {"PERIODEND", LT, kFilterEnd, false}};
    Sampled s = m.sample(d);
    // Cleared before the assertions on the sample, because a failing ASSERT leaves the test at
    // once and would skip a later call.
    agent_message.clear(1);

    ASSERT_EQ(s.calls.size(), 1u);
    const RecordedCall& call = s.calls[0];
    EXPECT_EQ(call.function, m.function);
    EXPECT_EQ(call.rowlen, m.recordSize);
    // The first character of the origin is a marker: a blank for this report sample, a backslash
    // or an exclamation mark for situation samples.
    EXPECT_EQ(call.origin, " SYS2");
    EXPECT_EQ(call.args[m.startArg], kFilterStart);
    EXPECT_EQ(call.args[m.endArg], kFilterEnd);

    ASSERT_EQ(s.rows.size(), 1u);
    // Starts from zero bytes and fills in only the columns a placeholder carries, so a stray byte
    // in any other column or in the padding fails the comparison.
    std::string want(static_cast<size_t>(m.recordSize), '\0');
    want.replace(0, 64, Padded("SYS2", 64));
    want.replace(static_cast<size_t>(m.sysidOffset), 3, "+AB");
    if (m.extraOffset >= 0)
      want.replace(static_cast<size_t>(m.extraOffset), std::strlen(m.extra), m.extra);
    EXPECT_EQ(s.rows[0], want);
  }
}

// --- the added arguments ------------------------------------------------------

// A request for SYS1 with the given filters and one more behind them.
RequestDetail OnSys1(int samptype, const char* sitname, int interval,
                     std::vector<RequestFilter> filters, RequestFilter last) {
  RequestDetail d;
  d.subnodes = {"SYS1"};
  d.samptype = samptype;
  d.sitname = sitname;
  d.interval = interval;
  d.filters = std::move(filters);
  // The extra filter goes last on purpose: its effect shows that reading went on past the filters
  // under test.
  d.filters.push_back(std::move(last));
  return d;
}

// Gives the bytes in the order of the machine, as the agent sends them. On a little-endian one,
// 4711 (hex 1267) becomes 67 12 00 00.
std::string IntBytes(int value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The number goes out as binary, so its zero bytes would cut it short as text; the check therefore
// uses the five raw bytes the cursor saved and not args[0].
TEST_F(PeriodTablesTest, OutputSendsTheSpoolNumberAsFourIntegerBytesFirst) {
  struct Case {
    const char* label;
    int samptype;
    const char* sitname;
    std::vector<RequestFilter> filters;
    std::string number;  // the 4 bytes sent behind the origin node
  };
  // With the last filter field false the digits are converted to an integer; with true the bytes
  // are taken as they are. A single byte 07 after four bytes FF must give 07 00 00 00, so the rest
  // of the area has to be zeroed.
  const Case cases[] = {
      {"number_filter", 0, "", {{"NUMBER", EQ, "4711", false}}, IntBytes(4711)},
      {"any_operator", 0, "", {{"NUMBER", GE, "-2", false}}, IntBytes(-2)},
      {"no_filter_zero_bytes", 0, "", {}, IntBytes(0)},
      {"later_shorter_value_replaces_all_four_bytes",
       0,
       "",
       {{"NUMBER", EQ, "\xff\xff\xff\xff", true}, {"NUMBER", EQ, "\x07", true}},
       IntBytes(7)},
      {"longer_value_cut_to_four",
       0,
       "",
       {{"NUMBER", EQ, "\x01\x02\x03\x04\x05\x06", true}},
       std::string("\x01\x02\x03\x04", 4)},
      {"named_situation_reads_no_filter",
       1,
       "Output_Errors",
       {{"NUMBER", EQ, "4711", false}},
       IntBytes(0)},
      {"nameless_situation_reads_it", 1, "", {{"NUMBER", EQ, "4711", false}}, IntBytes(4711)},
  };
  for (const Case& c : cases) {
    RequestDetail d =
        OnSys1(c.samptype, c.sitname, 60, c.filters, {"PERIODEND", LT, kFilterEnd, false});
    Request<qvn_qvnoutput_agent> request(d);
    auto calls = request.Sample().calls;
    ASSERT_EQ(calls.size(), 1u) << c.label;
    // The fifth byte must be zero: it ends the area behind the four bytes of the number.
    EXPECT_EQ(calls[0].firstArgBytes, c.number + std::string(1, '\0')) << c.label;
    // A named situation computes its end from the clock and ignores both filters. Otherwise the
    // start stays empty, as only an LT filter is given, and the end is the filter's value.
    if (c.samptype == 1 && c.sitname[0]) {
      EXPECT_EQ(calls[0].args[2], Tagged(StampBefore(0s), "SIT")) << c.label;
    } else {
      EXPECT_EQ(calls[0].args[1], "") << c.label;
      EXPECT_EQ(calls[0].args[2], kFilterEnd) << c.label;
    }
  }
}

// Both tables send their own value behind the two bounds, cut to the width of its column: 20
// characters for INSTANCE, 6 for AGGREGAT. They differ for a named situation, where QVNPERF sends
// nothing and QVNTRANS still sends the filter's value.
TEST_F(PeriodTablesTest, PerfAndTransSendTheirValueLast) {
  struct Case {
    const char* label;
    bool trans;
    int samptype;
    const char* sitname;
    std::vector<RequestFilter> filters;
    std::string last;
  };
  const Case cases[] = {
      {"perf_instance",
       false,
       0,
       "",
       {{"INSTANCE", EQ, "devapp1_DEV_00", false}},
       "devapp1_DEV_00"},
      {"perf_instance_cut_to_20",
       false,
       0,
       "",
       {{"INSTANCE", NE, "devapp1_DEV_00_and_more", false}},
       "devapp1_DEV_00_and_m"},
      {"perf_without_filter", false, 0, "", {}, ""},
      {"perf_named_situation_ignores_it",
       false,
       1,
       "Slow_Dialog",
       {{"INSTANCE", EQ, "devapp1", false}},
       ""},
      {"trans_aggregate", true, 0, "", {{"AGGREGAT", EQ, "DAY", false}}, "DAY"},
      {"trans_aggregate_cut_to_6", true, 0, "", {{"AGGREGAT", EQ, "MONTHLY", false}}, "MONTHL"},
      {"trans_later_filter_wins",
       true,
       0,
       "",
       {{"AGGREGAT", EQ, "MONTH", false}, {"AGGREGAT", EQ, "DAY", false}},
       "DAY"},
      {"trans_named_situation_keeps_it",
       true,
       1,
       "Slow_Trans",
       {{"AGGREGAT", EQ, "DAY", false}},
       "DAY"},
  };
  for (const Case& c : cases) {
    RequestDetail d =
        OnSys1(c.samptype, c.sitname, 300, c.filters, {"PERIODEND", GE, kFilterStart, false});
    Sampled s = c.trans ? SampleOnce<qvn_qvntrans_agent>(d) : SampleOnce<qvn_qvnperf_agent>(d);
    ASSERT_EQ(s.calls.size(), 1u) << c.label;
    EXPECT_EQ(s.calls[0].args[2], c.last) << c.label;
    bool named = c.samptype == 1 && c.sitname[0];
    // The start shows which path the sample took: the GE filter's value, or 300 seconds back with
    // the SIT tag when the situation has a name.
    EXPECT_EQ(s.calls[0].args[0], named ? Tagged(StampBefore(300s), "SIT") : kFilterStart)
        << c.label;
  }
}

// --- QVNTRANS's departures ---------------------------------------------------

TEST_F(PeriodTablesTest, TransHistorySendsHistAndItsPlaceholderSaysSo) {
  RequestDetail d;
  d.historyType = 2;
  d.interval = 60;
  // Asks for DAY so that the test can show the history value taking its place, both in the
  // argument and in the placeholder.
  d.filters = {{"AGGREGAT", EQ, "DAY", false}};
  Request<qvn_qvntrans_agent> request(d);
  Sampled s = request.Sample();
  ASSERT_EQ(s.calls.size(), 3u);
  ASSERT_EQ(s.rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.calls[i].args[2], "HIST");
    EXPECT_EQ(s.calls[i].args[0], Tagged(StampBefore(60s), "HST"));
    // Copied into a real record because the bytes in the string need not be aligned for the
    // struct.
    qvn_qvntrans_data_t row;
    std::memcpy(&row, s.rows[i].data(), sizeof row);
    // The column is padded with blanks to its full width and read by length, without relying on a
    // terminating zero.
    EXPECT_EQ(std::string(row.aggregat, 6), "HIST  ");
  }
  // Without an aggregate the placeholder carries six blanks.
  RequestDetail report;
  report.subnodes = {"SYS1"};
  Sampled r = SampleOnce<qvn_qvntrans_agent>(report);
  ASSERT_EQ(r.rows.size(), 1u);
  // Offset 412 is the aggregate column, the same one QVNTRANS has as extraOffset in kMembers.
  EXPECT_EQ(r.rows[0].substr(412, 6), "      ");
}

// QVNTRANS asks the framework in every sample whether the request collects
// history; the other members keep the answer of the request's creation.
TEST_F(PeriodTablesTest, TransFollowsTheHistoryTypeOfEachSample) {
  // Both requests start out as reports on SYS2 alone, so any change in the number of calls comes
  // from the history type set later.
  RequestDetail d;
  d.subnodes = {"SYS2"};
  d.interval = 60;
  Request<qvn_qvntrans_agent> trans(d);
  Request<qvn_qvnperf_agent> perf(d);
  EXPECT_EQ(trans.Sample().calls.size(), 1u);
  // Changes the type behind the agents' backs, after their creation. QVNTRANS must then leave its
  // own subnode for the active list, while QVNPERF goes on with one call and an empty start.
  trans.agent().fwState()->historyType = 1;
  perf.agent().fwState()->historyType = 1;
  auto transCalls = trans.Sample().calls;
  auto perfCalls = perf.Sample().calls;
  ASSERT_EQ(transCalls.size(), 3u);  // the active entries of the subnode list
  EXPECT_EQ(transCalls[0].args[0], Tagged(StampBefore(60s), "HST"));
  EXPECT_EQ(transCalls[0].args[2], "HIST");
  ASSERT_EQ(perfCalls.size(), 1u);
  EXPECT_EQ(perfCalls[0].args[0], "");
  // Switching back must restore the request's own subnode, so the history walk may not overwrite
  // it.
  trans.agent().fwState()->historyType = 0;
  EXPECT_EQ(trans.Sample().calls.size(), 1u);
}

// Keeps the marker in front of each name, since the marker is what the caller compares.
std::vector<std::string> Origins(const Sampled& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls) out.push_back(c.origin);
  return out;
}

TEST_F(PeriodTablesTest, MarkersOfTransAgainstTheOtherMembers) {
  using V = std::vector<std::string>;
  // Builds a new request each time, so the only thing that can link one step to the next is what
  // the table itself remembers about its last situation sample.
  auto sample = [](bool trans, int samptype, const char* sitname, int historyType) {
    RequestDetail d;
    d.subnodes = {"SYS1", "SYS2"};
    d.samptype = samptype;
    d.sitname = sitname;
    d.historyType = historyType;
    d.interval = 60;
    return Origins(trans ? SampleOnce<qvn_qvntrans_agent>(d) : SampleOnce<qvn_qvnperf_agent>(d));
  };
  for (bool trans : {false, true}) {
    SCOPED_TRACE(trans ? "QVNTRANS" : "QVNPERF");
    // A nameless situation sample: QVNTRANS does not remember it.
    EXPECT_EQ(sample(trans, 1, "", 0), (V{"\\SYS1", "!SYS2"}));
    qvn::fw::AdvanceTestClock(5s);
    // Five seconds after the nameless sample, QVNPERF still counts it as recent and marks SYS1
    // with an exclamation mark. QVNTRANS never noted it, so this named sample is its first and
    // starts with the backslash.
    EXPECT_EQ(sample(trans, 1, "Slow", 0), trans ? (V{"\\SYS1", "!SYS2"}) : (V{"!SYS1", "!SYS2"}));
    // Within 10 seconds of a named situation sample both send "!"...
    qvn::fw::AdvanceTestClock(5s);
    EXPECT_EQ(sample(trans, 1, "Slow", 0), (V{"!SYS1", "!SYS2"}));
    // ...but a history sample of QVNTRANS starts its walk with "\" again.
    qvn::fw::AdvanceTestClock(5s);
    EXPECT_EQ(
        sample(trans, 1, "UADVISOR_QVN_TRANS", 1),
        trans ? (V{"\\SYS1", "!SYS2"}) : (V{"!SYS1", "!SYS2"}));  // the group subnode is skipped
    qvn::fw::AdvanceTestClock(1h);
  }
}

// --- trace lines --------------------------------------------------------------

std::vector<std::string> TraceLines(const char* unit, const std::function<void()>& run) {
  auto before = qvn::fw::RecentTrace();
  // Remembers the newest sequence number before the run, or 0 for an empty trace, so that lines of
  // earlier samples are left out of the result.
  std::uint64_t last = before.empty() ? 0 : before.back().seq;
  qvn::fw::SetTraceFlags(unit, 0x08);
  run();
  // Switched off again right after the run, so that later samples of this unit add no lines under
  // this setting.
  qvn::fw::SetTraceFlags(unit, 0);
  std::vector<std::string> lines;
  for (const auto& t : qvn::fw::RecentTrace(last))
    if (t.unit == unit) lines.push_back(t.text);
  return lines;
}

// The order of the trace differs from the order of the call: QVNPERF and QVNTRANS send their own
// value last but print it straight after the origin node. The lists are compared whole, so an
// extra line fails too.
TEST_F(PeriodTablesTest, ArgumentTraceLinesPrintTheAddedValueSecond) {
  RequestDetail d;
  d.subnodes = {"SYS1"};
  d.filters = {{"PERIODEND", GE, kFilterStart, false},
               {"INSTANCE", EQ, "devapp1", false},
               {"AGGREGAT", EQ, "DAY", false}};
  EXPECT_EQ(TraceLines("qvn06agt", [&] { SampleOnce<qvn_qvnperf_agent>(d); }),
            (std::vector<std::string>{"Calling function module: </VANTOR/ORQ_RESP_TIME>",
                                      "Arg originnode: < SYS1>", "Arg instance_name: <devapp1>",
                                      std::string("Arg period_start: <") + kFilterStart + ">",
                                      "Arg period_end: <>"}));
  EXPECT_EQ(TraceLines("qvn07agt", [&] { SampleOnce<qvn_qvntrans_agent>(d); }),
            (std::vector<std::string>{"Calling function module: </VANTOR/ORQ_TRAN_PERF>",
                                      "Arg originnode: < SYS1>", "Arg aggregate: <DAY>",
                                      std::string("Arg period_start: <") + kFilterStart + ">",
                                      "Arg period_end: <>"}));
  RequestDetail out;
  out.subnodes = {"SYS1"};
  // 65 is the character code of A. On a little-endian machine its byte comes first and a zero
  // follows, so the number area prints as the text A.
  out.filters = {{"NUMBER", EQ, "65", false}};
  auto lines = TraceLines("qvn17agt", [&] { SampleOnce<qvn_qvnoutput_agent>(out); });
  // Two lines about the filter and five about the call are the least that can be there; the check
  // also protects the indexing and the step back from the end below.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "FilterInfo->columnName <NUMBER>");
  // The length is that of the converted integer, four bytes, not of the two digits in the filter.
  EXPECT_EQ(lines[1], "FilterInfo->valueLen <4>");
  // lines[2] is the dump of the value's bytes.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"Calling function module: </VANTOR/ORQ_OUTPUT>",
                                      "Arg originnode: < SYS1>", "Arg spool_num: <A>",
                                      "Arg period_start: <>", "Arg period_end: <>"}));
}

}  // namespace
}  // namespace qvn::testing
