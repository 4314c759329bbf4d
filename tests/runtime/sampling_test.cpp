// Sampling helpers, heartbeat parsing and the start steps that need no SAP
// system.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "clock_testing.h"
#include "osk_time.h"
#include "qvnmain.h"
#include "qvnruntime.h"
#include "qvnruntime_internal.h"
#include "trc1.h"

namespace {

// Checks small runtime helpers by calling them directly and comparing return codes, buffers,
// environment variables and trace records. The subnode tests share the global SubNodes table, so
// each begins with FillSubNodes, which clears every entry under SubNodesLock and names the first
// count entries DEV-app0_00, DEV-app1_00 and so on, with active 0. Trace checks take LastTraceSeq
// before the call and pass it to TraceHas, which keeps records of earlier tests out of the search.
// Tests that change trace flags, the clock or the heartbeat variable put them back at the end,
// because these are process-wide.
void FillSubNodes(int count) {
  std::lock_guard<std::mutex> hold(SubNodesLock);
  for (int i = 0; i < QVN_MAX_SUBNODES; ++i) {
    std::memset(SubNodes[i].name, 0, sizeof SubNodes[i].name);
    SubNodes[i].active = 0;
    if (i < count) std::snprintf(SubNodes[i].name, sizeof SubNodes[i].name, "DEV-app%d_00", i);
  }
}

// Searches the records after the given sequence number for a substring, so a text passes even when
// the record has more around it. A negative check needs a mark taken just before the call, or an
// older record could match.
bool TraceHas(std::uint64_t after, const std::string& text) {
  for (const auto& record : qvn::fw::RecentTrace(after))
    if (record.text.find(text) != std::string::npos) return true;
  return false;
}

// Gives the sequence number of the last record, or 0 when there is none yet, which makes TraceHas
// search from the start.
std::uint64_t LastTraceSeq() {
  const auto records = qvn::fw::RecentTrace();
  return records.empty() ? 0 : records.back().seq;
}

// One row of the marker table: the two integers passed to ModifyOriginNode and the byte expected
// at index 0. Situation 0 gives a blank whatever first is; any other tested situation gives a
// backslash when first is nonzero and '!' when it is 0, negative values included.
struct MarkerCase {
  int situation, first;
  char marker;
};

class MarkerRule : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerRule, WritesOnlyTheFirstByte) {
  const MarkerCase c = GetParam();
  // The 'x' is the slot for the marker, the name starts at index 1, and the z bytes behind the
  // terminator reveal a write that runs too far.
  char origin[8] = {'x', 'D', 'E', 'V', '\0', 'z', 'z', 'z'};
  ModifyOriginNode(origin, c.situation, c.first);
  EXPECT_EQ(origin[0], c.marker);
  EXPECT_EQ(std::string(origin + 1), "DEV");
  EXPECT_EQ(std::string(origin + 5, 3), "zzz");
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkerRule,
                         ::testing::Values(MarkerCase{0, 0, ' '}, MarkerCase{0, 1, ' '},
                                           MarkerCase{1, 1, '\\'}, MarkerCase{1, 0, '!'},
                                           MarkerCase{7, -1, '\\'}, MarkerCase{-1, 0, '!'}));

TEST(MarkerRule, NoTerminatorIsWritten) {
  // Two bytes with no terminator: a helper that stored the marker as a string would turn 'y' into
  // a zero byte.
  char origin[2] = {'x', 'y'};
  ModifyOriginNode(origin, 1, 0);
  EXPECT_EQ(origin[0], '!');
  EXPECT_EQ(origin[1], 'y');
}

// One row of the tag table. At most three characters of the tag replace as many at the end of the
// stamp, so ABCDE leaves ABC and X changes one character. A stamp needs at least four characters
// to be changed: 1234 becomes 1HST, while 123 stays as it is.
struct TagCase {
  const char* stamp;
  const char* tag;
  const char* expected;
};

class PeriodTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(PeriodTag, OverwritesTheEnd) {
  const TagCase c = GetParam();
  char buffer[32];
  // The '#' filling makes the byte after the terminator known, so the last check can see an
  // overrun.
  std::memset(buffer, '#', sizeof buffer);
  std::strcpy(buffer, c.stamp);
  const size_t length = std::strlen(c.stamp);
  EXPECT_EQ(FlagPeriod(buffer, c.tag), buffer);
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(buffer[length + 1], '#');  // nothing written past the terminator
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodTag,
                         ::testing::Values(TagCase{"1240305140709123", "HST", "1240305140709HST"},
                                           TagCase{"1240305140709123", "SIT", "1240305140709SIT"},
                                           TagCase{"1240305140709123", "X", "124030514070912X"},
                                           TagCase{"1240305140709123", "ABCDE", "1240305140709ABC"},
                                           TagCase{"1240305140709123", "", "1240305140709123"},
                                           TagCase{"0000000000000000", "HST", "0000000000000HST"},
                                           TagCase{"1234", "HST", "1HST"},
                                           TagCase{"123", "HST", "123"}, TagCase{"12", "HST", "12"},
                                           TagCase{"", "HST", ""}));

// Being listed is what counts as online, so the answer is 0 although FillSubNodes leaves every
// active flag at 0.
TEST(OfflineTest, ListedNameIsOnlineWhateverItsActiveFlag) {
  FillSubNodes(3);
  EXPECT_EQ(NodeIsOffline("DEV-app1_00"), 0);  // active flag 0
  EXPECT_EQ(NodeIsOffline("DEV-app7_00"), 1);
  EXPECT_EQ(NodeIsOffline("dev-app1_00"), 1);  // case-sensitive
  EXPECT_EQ(NodeIsOffline("DEV-app1_0"), 1);   // whole names only
}

// Unused entries hold an empty name, and the search compares them like the others. With 99 names
// one free entry is left and "" is found; with 100 the table is full and "" is offline.
TEST(OfflineTest, EmptyNameMatchesAFreeEntry) {
  FillSubNodes(99);
  EXPECT_EQ(NodeIsOffline(""), 0);
  FillSubNodes(100);
  EXPECT_EQ(NodeIsOffline(""), 1);
  EXPECT_EQ(NodeIsOffline("DEV-app99_00"), 0);
}

// The result is 1 only when the flag is nonzero, 5 as well as 1, and the name contains ":Grp" in
// exactly this case, at the end or in the middle.
TEST(GroupTest, OnlyWithTheFlagAndTheExactText) {
  EXPECT_EQ(NodeIsGrpAndHist("DEV-PUBLIC:Grp", 0), 0);
  EXPECT_EQ(NodeIsGrpAndHist("DEV-PUBLIC:Grp", 1), 1);
  EXPECT_EQ(NodeIsGrpAndHist("DEV-:Grp-PUBLIC", 5), 1);
  EXPECT_EQ(NodeIsGrpAndHist("DEV-PUBLIC:GRP", 1), 0);
  EXPECT_EQ(NodeIsGrpAndHist("DEV-PUBLIC:GRP", 0), 0);
  EXPECT_EQ(NodeIsGrpAndHist("DEV-app1_00", 1), 0);
}

TEST(CopySubNodesTest, CopiesAllEntries) {
  FillSubNodes(2);
  {
    // The lock is held for this one write and released before the copy is made.
    std::lock_guard<std::mutex> hold(SubNodesLock);
    SubNodes[1].active = 1;
  }
  SubNode copy[QVN_MAX_SUBNODES];
  CopySubNodes(copy);
  EXPECT_STREQ(copy[0].name, "DEV-app0_00");
  EXPECT_EQ(copy[0].active, 0);
  EXPECT_STREQ(copy[1].name, "DEV-app1_00");
  EXPECT_EQ(copy[1].active, 1);
  EXPECT_STREQ(copy[2].name, "");
}

// AddSubNode returns the index of the new entry, or -1 when it refuses. The field needs room for
// the terminator, so QVN_SUBNODE_NAME_SIZE - 1 characters are the longest name that fits. A
// refusal uses up no entry: the next name still gets index 0.
TEST(SubNodeList, NameTooLongForItsFieldIsRefusedWhole) {
  FillSubNodes(0);
  const std::string longest(QVN_SUBNODE_NAME_SIZE - 1, 'a');
  const std::string tooLong(QVN_SUBNODE_NAME_SIZE, 'b');
  EXPECT_EQ(qvn::runtime::AddSubNode(tooLong, "test: "), -1);
  EXPECT_EQ(qvn::runtime::AddSubNode(longest, "test: "), 0);
  EXPECT_EQ(qvn::runtime::AddSubNode("next", "test: "), 1);
  SubNode copy[QVN_MAX_SUBNODES];
  CopySubNodes(copy);
  EXPECT_EQ(std::string(copy[0].name), longest);
  EXPECT_EQ(copy[0].active, 1);
  EXPECT_STREQ(copy[1].name, "next");
  // Looks for the refused name cut to the field's length; finding it would mean that it had been
  // stored truncated.
  EXPECT_EQ(NodeIsOffline(tooLong.substr(0, QVN_SUBNODE_NAME_SIZE - 1).c_str()), 1);
}

TEST(SubNodeList, FullListTakesNoMoreNames) {
  FillSubNodes(QVN_MAX_SUBNODES);
  EXPECT_EQ(qvn::runtime::AddSubNode("DEV-extra_00", "test: "), -1);
  EXPECT_EQ(NodeIsOffline("DEV-extra_00"), 1);
}

// Fixes the clock so that the expected time stamps can be computed exactly, and turns on the trace
// that the test reads. TearDown undoes both.
class HistoryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::fw::SetTraceFlags("qvnmain", 0x04);
    qvn::fw::SetTestClock(qvn::fw::FwClock::from_time_t(1700000000));
  }
  void TearDown() override {
    qvn::fw::ResetClock();
    qvn::fw::SetTraceFlags("qvnmain", 0);
  }
};

TEST_F(HistoryWindow, FirstWindowReachesOneIntervalBackAndTheNextFollowsOn) {
  // All zeros mean that no collection has run yet; HistoryPeriods then starts the window one
  // interval before now, here 60000 ms or 60 seconds.
  char last[OSK_TIMESTAMP_SIZE] = "0000000000000000";
  char start[OSK_TIMESTAMP_SIZE], end[OSK_TIMESTAMP_SIZE];
  const auto now = qvn::fw::Now();
  const std::uint64_t mark = LastTraceSeq();

  HistoryPeriods(60000, last, start, end);
  EXPECT_EQ(std::string(start), qvn::fw::FormatTimeStamp(now - std::chrono::seconds(60)));
  EXPECT_EQ(std::string(end), qvn::fw::FormatTimeStamp(now));
  // The end of this window is stored in last, which is how the next call knows where to start.
  EXPECT_STREQ(last, end);
  EXPECT_TRUE(TraceHas(mark, "History collection initialized for this object."));
  EXPECT_TRUE(TraceHas(mark, std::string("History collection time: ") + end +
                                 ".  Period start: " + start + ".  Period end: " + end +
                                 ".  Sample interval: 60000 ms."));

  // The next call overwrites end, so its value is copied first.
  const std::string previousEnd = end;
  // Advances by more than the interval: the second window must be 61.234 seconds long, from the
  // previous end to now. A start computed as now minus 60 seconds would leave a gap of 1.234
  // seconds.
  qvn::fw::AdvanceTestClock(std::chrono::milliseconds(61234));
  const std::uint64_t second = LastTraceSeq();
  HistoryPeriods(60000, last, start, end);
  EXPECT_EQ(std::string(start), previousEnd);
  EXPECT_EQ(std::string(end), qvn::fw::FormatTimeStamp(now + std::chrono::milliseconds(61234)));
  EXPECT_FALSE(TraceHas(second, "initialized"));

  // Tagged for SAP, both bounds keep their first 13 characters.
  FlagPeriod(start, QVN_TAG_HISTORY);
  EXPECT_EQ(std::string(start), previousEnd.substr(0, 13) + "HST");
}

// One row of the parsing table: minutes as text and the result in seconds, with 0 for refused
// input. The number must begin at the first character and be followed by a space or the end, so "5
// minutes" gives 300 but "5x" and " 5" give 0. The largest accepted value is 35791394, as times 60
// it is 2147483640 and still fits a 32-bit int; one more would give 2147483700.
struct HeartbeatCase {
  const char* value;
  int seconds;
};

class Heartbeat : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeat, Parses) { EXPECT_EQ(HeartbeatSecondsFrom(GetParam().value), GetParam().seconds); }

INSTANTIATE_TEST_SUITE_P(Cases, Heartbeat,
                         ::testing::Values(HeartbeatCase{"5", 300}, HeartbeatCase{"5 minutes", 300},
                                           HeartbeatCase{"10", 600}, HeartbeatCase{"1", 60},
                                           HeartbeatCase{"0", 0}, HeartbeatCase{"-3", 0},
                                           HeartbeatCase{"abc", 0}, HeartbeatCase{"5x", 0},
                                           HeartbeatCase{"", 0}, HeartbeatCase{" 5", 0},
                                           HeartbeatCase{"35791394", 35791394 * 60},
                                           HeartbeatCase{"35791395", 0},
                                           HeartbeatCase{"99999999999999999999", 0}));

// HeartbeatSeconds turns the parser's 0 into the default of 600, so a variable set to "0" acts
// like an unset one.
TEST(HeartbeatDefault, InvalidOrUnsetGivesTenMinutes) {
  unsetenv("PLOSK_HEARTBEAT");
  EXPECT_EQ(HeartbeatSeconds(), 600);
  setenv("PLOSK_HEARTBEAT", "0", 1);
  EXPECT_EQ(HeartbeatSeconds(), 600);
  setenv("PLOSK_HEARTBEAT", "2 ", 1);
  EXPECT_EQ(HeartbeatSeconds(), 120);
  unsetenv("PLOSK_HEARTBEAT");
}

// One row of the path table. Everything before the last slash is the directory, so "/qvnagent"
// sets the variable to an empty string, whereas a name without a slash, or a null pointer, leaves
// it unset.
struct PathCase {
  const char* argv0;
  bool set;
  const char* directory;
};

class AgentPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(AgentPath, IsTheDirectoryOfTheProgram) {
  const PathCase c = GetParam();
  unsetenv("QVN_AGENTPATH");
  SetAgentPath(c.argv0);
  const char* value = std::getenv("QVN_AGENTPATH");
  ASSERT_EQ(value != nullptr, c.set);
  if (c.set) {
    EXPECT_STREQ(value, c.directory);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentPath,
                         ::testing::Values(PathCase{"/opt/qvn/bin/qvnagent", true, "/opt/qvn/bin"},
                                           PathCase{"./qvnagent", true, "."},
                                           PathCase{"bin/x/qvnagent", true, "bin/x"},
                                           PathCase{"/qvnagent", true, ""},
                                           PathCase{"qvnagent", false, ""},
                                           PathCase{nullptr, false, ""}));

TEST(AgentPathStorage, OutlivesTheCallersBuffer) {
  unsetenv("QVN_AGENTPATH");
  {
    std::string program = "/srv/agent/qvnagent";
    SetAgentPath(program.data());
    // Overwrites the text at the same length before the string is destroyed; an environment value
    // still pointing into this buffer would read as X characters.
    program.assign(program.size(), 'X');
  }
  ASSERT_NE(std::getenv("QVN_AGENTPATH"), nullptr);
  EXPECT_STREQ(std::getenv("QVN_AGENTPATH"), "/srv/agent");
}

// Release 7100 is the first that counts as new: it leaves the variable unset, while 7099 sets it
// to "-".
TEST(RfcRelease, OldLibrarySetsTheInterfaceList) {
  qvn::fw::SetTraceFlags("qvnlogmsg", 0x80);
  unsetenv("WOGN_INTERFACELIST_IPV6");
  std::uint64_t mark = LastTraceSeq();
  ApplyRfcRelease(7100);
  EXPECT_EQ(std::getenv("WOGN_INTERFACELIST_IPV6"), nullptr);
  EXPECT_TRUE(TraceHas(mark, "main: found new RFC lib -> NOT setting WOGN_INTERFACELIST_IPV6=-"));
  // The "main: " prefix matters here, since the message for a new library also contains "setting
  // WOGN_INTERFACELIST_IPV6=-".
  EXPECT_FALSE(TraceHas(mark, "main: setting WOGN_INTERFACELIST_IPV6=-"));

  mark = LastTraceSeq();
  ApplyRfcRelease(7099);
  ASSERT_NE(std::getenv("WOGN_INTERFACELIST_IPV6"), nullptr);
  EXPECT_STREQ(std::getenv("WOGN_INTERFACELIST_IPV6"), "-");
  EXPECT_TRUE(TraceHas(mark, "main: setting WOGN_INTERFACELIST_IPV6=-"));
  EXPECT_FALSE(TraceHas(mark, "found new RFC lib"));
  qvn::fw::SetTraceFlags("qvnlogmsg", 0);
  unsetenv("WOGN_INTERFACELIST_IPV6");
}

// The agent's own abort: with CleanUp installed for SIGABRT the process still
// ends as abort demands, by the signal.
TEST(SignalStop, AbortStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the handlers are not installed in the test process
  // itself.
  EXPECT_EXIT(
      {
        InstallSignalHandlers();
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
