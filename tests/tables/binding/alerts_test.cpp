// The alert cache of QVNALERTS, its collector and the alert actions of
// QVNR3ACTN, against a scripted SAP side.
#include "alerts_fixture.h"

namespace qvn::testing {
namespace {

// Times are 16-digit strings of equal length, so text order is number order. T1 and T2 differ only
// in the eleventh digit, 7 against 8, which makes T2 the later one.
const std::string T1 = "1240305140709000";
const std::string T2 = "1240305140809000";
// A row with this time takes the matching alert out of the cache.
const std::string kDelete = "9999999999999999";
const std::string kReset = "0000000000000000";

// Gives one readable number per alert. Scripted alerts have alr_num 100 and show their aluniqnum;
// alerts raised by the collector have aluniqnum 0 and show their alr_num, so a cache may read {1,
// 9900}.
std::vector<int> Numbers(const std::vector<qvn_qvnalerts_data_t>& alerts) {
  std::vector<int> out;
  for (const auto& a : alerts) out.push_back(a.alr_num == 100 ? a.aluniqnum : a.alr_num);
  return out;
}

// Walks one cache through three answers: the first fills it, the second changes it, and the third
// must leave it alone. Pushes and cache are checked separately, because a deleted alert leaves the
// cache without being pushed.
TEST_F(AlertTest, NewAndChangedAlertsArePushedOnceDeletedOnesLeave) {
  SetAlerts({AlertRow(1, "SYS1", T1), AlertRow(2, "SYS1", T1), AlertRow(3, "SYS2", T1)});
  unsigned h = Open("QVNALERTS", {"SYS1", "SYS2"});
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(TakePushes().empty());  // the first refresh ran before the request was open

  // 1 unchanged, 2 later, 3 deleted (with another origin node), 4 new.
  SetAlerts({AlertRow(1, "SYS1", T1), AlertRow(2, "SYS1", T2), AlertRow(3, "OTHER", kDelete),
             AlertRow(4, "SYS1", T1)});
  // Alert 3 is matched although its origin node is now "OTHER"; its instance, system id and number
  // are still the same.
  Refresh();
  auto pushed = TakePushes();
  // Of the four rows only the later alert 2 and the new alert 4 are pushed, in the order of the
  // answer.
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0].alert.aluniqnum, 2);
  EXPECT_EQ(Field(pushed[0].alert.alerttime, 16), T2);
  EXPECT_EQ(pushed[1].alert.aluniqnum, 4);
  for (const auto& p : pushed) EXPECT_EQ(p.handle, h);
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{1, 2, 4}));

  // The same answer again changes nothing and pushes nothing; an earlier time
  // does not replace a cached alert.
  SetAlerts({AlertRow(1, "SYS1", T1), AlertRow(2, "SYS1", T1), AlertRow(3, "OTHER", kDelete),
             AlertRow(4, "SYS1", T1)});
  Refresh();
  EXPECT_TRUE(TakePushes().empty());
  auto cache = qvn::alerts::CacheSnapshot();
  ASSERT_EQ(cache.size(), 3u);
  // The answer now offers T1 for alert 2, but the cached T2 is later and stays.
  EXPECT_EQ(Field(cache[1].alerttime, 16), T2);

  auto rows = Sample(h);
  // Three cached alerts of SYS1 plus one placeholder row for SYS2, whose only alert was deleted.
  ASSERT_EQ(rows.size(), 4u);
  // The placeholder is left out, as it carries no alert number to compare.
  EXPECT_EQ(Numbers({rows[0], rows[1], rows[2]}), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(Field(rows[3].originnode, 64), Padded("SYS2", 64));
  EXPECT_EQ(Field(rows[3].sysid, 3), "+++");
}

TEST_F(AlertTest, SystemDownRaisesOneAlertAndReconnectOne) {
  // Answers the text lookups by message number, which arrives in p1. Nine filler characters stand
  // before the text and must not show up in the alert, and a NUL ends it.
  ScriptedSap::instance().on("/VANTOR/ORQ_GET_TEXT", [](const SapCall& call) {
    SapAnswer a;
    std::string text = call.p1 == "900"   ? "Systemklasse_lang"
                       : call.p1 == "901" ? "SAP weg"
                                          : "SAP wieder da";
    a.rows.push_back(std::string(9, 'x') + text + std::string(1, '\0'));
    return a;
  });
  SetAlerts({AlertRow(1, "SYS1", T1, 60, "INST_A")});
  unsigned h = Open("QVNALERTS", {"SYS1"});
  // The three texts are fetched while the request opens, so they are at hand when SAP can no
  // longer be asked.
  EXPECT_EQ(ScriptedSap::instance().calls("/VANTOR/ORQ_GET_TEXT").size(), 3u);

  SetSapDown(true);
  Refresh();
  auto pushed = TakePushes();
  // The alert is raised on the change from up to down. Origin node, instance, system id and period
  // equal those of alert 1, the only cached alert.
  ASSERT_EQ(pushed.size(), 1u);
  const auto& down = pushed[0].alert;
  EXPECT_EQ(down.alr_num, 9900);
  EXPECT_EQ(down.aluniqnum, 0);
  EXPECT_EQ(Field(down.originnode, 64), Padded("SYS1", 64));
  EXPECT_EQ(Field(down.instance, 20), Padded("INST_A", 20));
  EXPECT_EQ(Field(down.sysid, 3), "QV1");
  // The text "Systemklasse_lang" has 17 characters and the field holds 12, so it is cut to
  // "Systemklasse".
  EXPECT_EQ(Field(down.alrclass, 12), "Systemklasse");
  EXPECT_EQ(std::string(down.message), "SAP weg");
  EXPECT_EQ(down.raised[0], 'C');
  EXPECT_EQ(down.severity, 2);
  EXPECT_EQ(down.period, 60);

  // Still down: nothing new.
  Refresh();
  EXPECT_TRUE(TakePushes().empty());
  auto cache = qvn::alerts::CacheSnapshot();
  EXPECT_EQ(Numbers(cache), (std::vector<int>{1, 9900}));

  // Back: one reconnect alert; the system-down alert stays cached.
  SetSapDown(false);
  // The same alert 1 comes back with an unchanged time, so the reconnect alert is the only push.
  Refresh();
  pushed = TakePushes();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].alert.alr_num, 9915);
  EXPECT_EQ(std::string(pushed[0].alert.message), "SAP wieder da");
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{1, 9900, 9915}));
  Refresh();
  EXPECT_TRUE(TakePushes().empty());

  // Down again: the new system-down alert replaces the cached one.
  SetSapDown(true);
  Refresh();
  EXPECT_EQ(TakePushes().size(), 1u);
  // Still three entries: the second outage takes the place of the first 9900 and keeps its
  // position ahead of 9915.
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{1, 9900, 9915}));
  (void)h;
}

// A system-down alert needs an earlier successful refresh. Here the refresh at opening fails and
// so does the next one, so nothing is cached or pushed.
TEST_F(AlertTest, FirstRefreshFailingRaisesNoSystemDown) {
  SetSapDown(true);
  unsigned h = Open("QVNALERTS", {"SYS1"});
  Refresh();
  EXPECT_TRUE(TakePushes().empty());
  EXPECT_TRUE(qvn::alerts::CacheSnapshot().empty());
  // The flag is set even though both refreshes failed.
  EXPECT_EQ(qvn::alerts::DataCollected(), 1);
  auto rows = Sample(h);
  // With an empty cache the sample still delivers the "+++" row for SYS1.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Field(rows[0].sysid, 3), "+++");
}

TEST_F(AlertTest, SampleServesCachedAlertsPerSubnode) {
  SetAlerts({AlertRow(1, "SYS1", T1), AlertRow(2, "SYS1", kReset), AlertRow(3, "SYS2", T1)});
  // The subnodes are named out of order on purpose: rows follow the order of the request, so alert
  // 3 of SYS2 comes before alert 1 of SYS1.
  unsigned report = Open("QVNALERTS", {"SYS2", "SYS1", "SYS3"});
  // The trailing 1 is samptype, which makes this a situation request.
  unsigned situation = Open("QVNALERTS", {"SYS1", "SYS3"}, 1);

  auto rows = Sample(report);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].aluniqnum, 3);
  EXPECT_EQ(rows[1].aluniqnum, 1);  // the reset alert 2 is cached but not delivered
  EXPECT_EQ(Field(rows[2].originnode, 64), Padded("SYS3", 64));
  EXPECT_EQ(Field(rows[2].sysid, 3), "+++");
  // The placeholder carries a time too, although no alert stands behind it.
  EXPECT_NE(Field(rows[2].alerttime, 16), std::string(16, '\0'));
  EXPECT_NE(Field(rows[0].samp_time, 16), std::string(16, '\0'));
  // Sampling takes nothing out of the cache: all three alerts are there, the reset one included.
  EXPECT_EQ(qvn::alerts::CacheSnapshot().size(), 3u);

  auto sit = Sample(situation);
  ASSERT_EQ(sit.size(), 1u);  // no placeholder in a situation sample
  EXPECT_EQ(sit[0].aluniqnum, 1);
}

// Two answers with the same periods in opposite order show which row counts. With 10 last the
// result is 30, neither the 10 itself nor the 45 of the first row; with 45 last it is 45.
TEST_F(AlertTest, SleepTimeFollowsThePeriodOfTheLastRow) {
  SetAlerts({AlertRow(1, "SYS1", T1, 45), AlertRow(2, "SYS1", T1, 10)});
  Open("QVNALERTS", {"SYS1"});
  EXPECT_EQ(qvn::alerts::SleepTime(), 30);
  SetAlerts({AlertRow(1, "SYS1", T1, 10), AlertRow(2, "SYS1", T1, 45)});
  Refresh();
  EXPECT_EQ(qvn::alerts::SleepTime(), 45);
}

// The collector ends only when the shutdown flag is set and no request is open. The flag is raised
// first, so that the open request is the one thing keeping it alive.
TEST_F(AlertTest, CollectorStopsOnceRequestEndedAndAgentStops) {
  SetAlerts({AlertRow(1, "SYS1", T1)});
  unsigned h = Open("QVNALERTS", {"SYS1"});
  ASSERT_TRUE(qvn::alerts::CollectorRunning());
  Shutdown_Flag.store(1);
  Refresh();  // the request is still open: the collector goes on
  EXPECT_TRUE(qvn::alerts::CollectorRunning());
  fw().close(h);
  EXPECT_TRUE(qvn::alerts::RefreshNow(10s));  // the refresh after which it ends
  // Waits for the end instead of asking once, since the thread finishes on its own time; 10
  // seconds is the limit.
  EXPECT_TRUE(qvn::alerts::WaitCollectorStopped(10s));
}

// The laction field is read as two halves of 16 characters: an action, here "CLOSEA" with ten
// blanks, and a marker. The marker of the new alert 2 is copied into the second half of the cached
// alert 1.
TEST_F(AlertTest, ClosingMarkerReachesCloseAAlerts) {
  SetAlerts({AlertRow(1, "SYS1", T1, 60, "INST_01", "CLOSEA          ")});
  Open("QVNALERTS", {"SYS1"});
  SetAlerts({AlertRow(1, "SYS1", T1, 60, "INST_01", "CLOSEA          "),
             AlertRow(2, "SYS1", T1, 60, "INST_01", "OTHER           MARK0123456789AB")});
  Refresh();
  auto cache = qvn::alerts::CacheSnapshot();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(Field(cache[0].laction, 32), "CLOSEA          MARK0123456789AB");
}

// The close marker is taken from the last alert appended in a refresh; a
// blank there, or no alert appended, leaves the "CLOSEA" alerts as they are.
TEST_F(AlertTest, ClosingMarkerComesFromTheLastAppendedAlertOnly) {
  const std::string closeA = "CLOSEA          ";
  std::vector<std::string> rows = {
      AlertRow(1, "SYS1", T1, 60, "INST_01", closeA),
      AlertRow(2, "SYS1", T1, 60, "INST_01", "OTHER           MARK0123456789AB")};
  SetAlerts(rows);
  Open("QVNALERTS", {"SYS1"});
  // The opening refresh appends both alerts, so alert 2 has already marked alert 1. The steps
  // below start from this state.
  ASSERT_EQ(Field(qvn::alerts::CacheSnapshot()[0].laction, 32), "CLOSEA          MARK0123456789AB");

  // One refresh: the alerts it adds and the laction alert 1 must show afterwards.
  struct Step {
    const char* label;
    std::vector<std::string> added;  // alerts new in this refresh, in order
    std::string laction;             // alert 1's laction afterwards
  };
  // The steps build on each other and cannot be reordered. In "last_appended_blank" alert 4 brings
  // NEXT, but alert 5 comes last with a blank marker, so MARK stays; in "last_appended_marks"
  // alert 7 comes last and LAST replaces it.
  const Step steps[] = {
      {"nothing_appended", {}, "CLOSEA          MARK0123456789AB"},
      {"blank_marker",
       {AlertRow(3, "SYS1", T1, 60, "INST_01", "OTHER")},
       "CLOSEA          MARK0123456789AB"},
      {"last_appended_blank",
       {AlertRow(4, "SYS1", T1, 60, "INST_01", "X               NEXT0123456789AB"),
        AlertRow(5, "SYS1", T1, 60, "INST_01", "Y")},
       "CLOSEA          MARK0123456789AB"},
      {"last_appended_marks",
       {AlertRow(6, "SYS1", T1, 60, "INST_01", "Y"),
        AlertRow(7, "SYS1", T1, 60, "INST_01", "X               LAST0123456789AB")},
       "CLOSEA          LAST0123456789AB"},
  };
  for (const Step& step : steps) {
    // Earlier rows stay in the answer with unchanged times, so only this step's additions count as
    // appended.
    rows.insert(rows.end(), step.added.begin(), step.added.end());
    SetAlerts(rows);
    Refresh();
    auto cache = qvn::alerts::CacheSnapshot();
    ASSERT_FALSE(cache.empty()) << step.label;
    EXPECT_EQ(Field(cache[0].laction, 32), step.laction) << step.label;
    // Alert 2 has another action, so no later marker touches it.
    EXPECT_EQ(Field(cache[1].laction, 32), "OTHER           MARK0123456789AB") << step.label;
  }
}

// An alert whose time is the reset marker is cached and pushed like any new
// alert, but no sample delivers it.
TEST_F(AlertTest, ResetAlertIsPushedButNeverDelivered) {
  SetAlerts({AlertRow(1, "SYS1", T1)});
  unsigned h = Open("QVNALERTS", {"SYS1"});
  SetAlerts({AlertRow(1, "SYS1", T1), AlertRow(2, "SYS1", kReset)});
  Refresh();
  // The push does not look at the reset time; only the sample leaves such an alert out.
  auto pushed = TakePushes();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].alert.aluniqnum, 2);
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{1, 2}));
  auto rows = Sample(h);
  // No placeholder joins the row, because alert 1 still stands for SYS1.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].aluniqnum, 1);
}

// Lines of `unit` written after `mark`.
std::vector<std::string> TraceSince(const char* unit, std::uint64_t mark) {
  std::vector<std::string> out;
  for (const auto& t : qvn::fw::RecentTrace(mark))
    if (t.unit == unit) out.push_back(t.text);
  return out;
}

// Sequence number of the newest trace line, or 0 when there is none. Take it before the step under
// test, so that TraceSince() returns only what that step wrote.
std::uint64_t TraceMark() {
  auto all = qvn::fw::RecentTrace();
  return all.empty() ? 0 : all.back().seq;
}

// `want` appears in `lines` in this order (other lines may come between,
// e.g. from the collector thread).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& want) {
  // Position after the last match. It only moves forward, so a line wanted twice, such as the
  // object line at set-up, must really occur twice.
  size_t at = 0;
  for (const std::string& w : want) {
    while (at < lines.size() && lines[at] != w) ++at;
    if (at == lines.size()) {
      // A failure prints the collected lines, since the missing one alone would not show where the
      // order broke.
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing in order: " << w << "\ntrace:" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(AlertTest, TraceLinesOfSetUpRefreshesAndSamples) {
  ScriptedSap::instance().on("/VANTOR/ORQ_GET_TEXT", [](const SapCall& call) {
    SapAnswer a;
    a.rows.push_back(std::string(9, 'x') + "text " + call.p1 + std::string(1, '\0'));
    return a;
  });
  const std::string obj = "Object:  qvn_qvnalerts_agent";
  qvn::fw::SetTraceFlags("qvn02agt", 0x01);
  // Each phase takes a new mark; otherwise lines of an earlier phase could satisfy a later check.
  std::uint64_t mark = TraceMark();
  SetAlerts({AlertRow(1, "SYS1", T1)});
  unsigned h = Open("QVNALERTS", {"SYS1", "SYS2"});
  EXPECT_TRUE(InOrder(
      TraceSince("qvn02agt", mark),
      {obj, "History collection not required for this object.", obj, "Aerts RC:1, newRestart:0",
       "msg 900 text='text 900'", "msg 901 text='text 901'", "msg 905 text='text 905'"}));

  mark = TraceMark();
  SetSapDown(true);
  Refresh();
  // The failed call leaves newRestart at 1. The next good refresh finds it set and builds the
  // restart message, which the following check expects.
  EXPECT_TRUE(InOrder(TraceSince("qvn02agt", mark),
                      {obj, "building system down message",
                       "sending system down message to framework", "Aerts RC:-300, newRestart:1"}));

  mark = TraceMark();
  SetSapDown(false);
  Refresh();
  EXPECT_TRUE(InOrder(TraceSince("qvn02agt", mark),
                      {obj, "Aerts RC:1, newRestart:1", "building system restart message"}));

  mark = TraceMark();
  auto rows = Sample(h);
  EXPECT_EQ(rows.size(), 4u);  // alert 1, system down, reconnect on SYS1; "+++" for SYS2
  // The trace counts 3 rows while the sample delivers 4; the "+++" row makes the difference.
  EXPECT_TRUE(InOrder(TraceSince("qvn02agt", mark),
                      {obj, "Processing SubNode: <SYS1>", "Processing SubNode: <SYS2>",
                       "/VANTOR/ORQ_ALERTS.  Added 3 rows"}));
  // Flags outlast the test, so they are cleared for the tests that follow.
  qvn::fw::SetTraceFlags("qvn02agt", 0);
}

// --- QVNR3ACTN -------------------------------------------------------------

std::string ActionRow(const std::string& action, int returncode, const std::string& returnvalu) {
  // One answer row of the action call. The text in returnvalu carries the system id and the alert
  // number, from which the agent finds the alert to close.
  return MakeRow<qvn_qvnr3actn_data_t>([&](qvn_qvnr3actn_data_t& r) {
    PutText(r.originnode, sizeof r.originnode, "SYS1");
    PutText(r.action, sizeof r.action, action);
    PutText(r.returnvalu, sizeof r.returnvalu, returnvalu);
    r.returncode = returncode;
  });
}

TEST_F(AlertTest, ActionClosesTheCachedAlert) {
  // Two alerts share number 4711 but differ in origin node and instance, so both are cached and
  // the test can see which one is closed.
  SetAlerts({AlertRow(4711, "SYS2", T1), AlertRow(4712, "SYS1", T1),
             AlertRow(4711, "SYS1", T1, 60, "INST_02")});
  unsigned alerts = Open("QVNALERTS", {"SYS1", "SYS2"});
  // Only the first row reports success with return code 0; the second names a cached alert but has
  // code 4.
  std::vector<std::string> actionRows = {ActionRow("CLOSE1 4711", 0, "ZZZ 4711"),
                                         ActionRow("RESET1 4712", 4, "QV1 4712")};
  ScriptedSap::instance().on("/VANTOR/ORQ_R3_ACTION", [&](const SapCall&) {
    return SapAnswer{actionRows, 1};
  });

  unsigned action =
      Open("QVNR3ACTN", {"SYS1"}, 0,
           {{"ACTION", EQ, "CLOSE1 4711 long", false}, {"ACTION", EQ, "CLOSE1 4711", false}});
  // Both rows are delivered, whether or not they closed an alert.
  EXPECT_EQ(SampleRowCount(action), 2);
  auto calls = ScriptedSap::instance().calls("/VANTOR/ORQ_R3_ACTION");
  // Two ACTION filters still make a single call.
  ASSERT_EQ(calls.size(), 1u);
  // The origin node is passed with a leading blank.
  EXPECT_EQ(calls[0].p1, " SYS1");
  EXPECT_EQ(calls[0].p2, "CLOSE1 4711");  // the last ACTION filter, whole

  // The first 4711 (on SYS2) is gone whatever the system id; 4712 stays
  // (return code 4); the second 4711 stays (one alert per row).
  auto cache = qvn::alerts::CacheSnapshot();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache[0].aluniqnum, 4712);
  EXPECT_EQ(Field(cache[1].instance, 20), Padded("INST_02", 20));
  auto rows = Sample(alerts);
  // Alert 4712, the second 4711 and the placeholder for SYS2.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Field(rows[2].sysid, 3), "+++");  // SYS2 has no alert left
}

// A blank number reads as 0, which is the aluniqnum of the system-down alert. So the row "QV1"
// without a number removes 9900 and leaves alert 7 cached.
TEST_F(AlertTest, CloseAWithoutNumberClosesTheSyntheticAlert) {
  SetAlerts({AlertRow(7, "SYS1", T1)});
  Open("QVNALERTS", {"SYS1"});
  SetSapDown(true);
  Refresh();
  ASSERT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{7, 9900}));
  ScriptedSap::instance().on("/VANTOR/ORQ_R3_ACTION", [](const SapCall&) {
    return SapAnswer{{ActionRow("CLOSEA", 0, "QV1           ")}, 1};
  });
  unsigned action = Open("QVNR3ACTN", {"SYS1"}, 0, {{"ACTION", EQ, "CLOSEA", false}});
  ASSERT_TRUE(fw().sample(action));
  EXPECT_EQ(Numbers(qvn::alerts::CacheSnapshot()), (std::vector<int>{7}));
}

TEST_F(AlertTest, ActionTraceLines) {
  SetAlerts({AlertRow(4711, "SYS1", T1)});
  Open("QVNALERTS", {"SYS1"});
  ScriptedSap::instance().on("/VANTOR/ORQ_R3_ACTION", [](const SapCall&) {
    return SapAnswer{{ActionRow("CLOSE1 4711", 0, "QV1 4711")}, 1};
  });
  qvn::fw::SetTraceFlags("qvn24agt", 0x09);
  // Taken before the open, because the filter lines are expected along with those of the sample.
  std::uint64_t mark = TraceMark();
  unsigned action = Open("QVNR3ACTN", {"SYS1"}, 0, {{"ACTION", EQ, "CLOSE1 4711", false}});
  ASSERT_TRUE(fw().sample(action));
  qvn::fw::SetTraceFlags("qvn24agt", 0);
  auto lines = TraceSince("qvn24agt", mark);
  // The value length 11 is that of "CLOSE1 4711". The text "QV1 4711" is then split into a
  // three-character system id and a ten-character number field.
  EXPECT_TRUE(
      InOrder(lines, {"Object:  qvn_qvnr3actn_agent", "FilterInfo->columnName <ACTION>",
                      "FilterInfo->valueLen <11>", "Processing SubNode <SYS1>",
                      "Calling function module: </VANTOR/ORQ_R3_ACTION>", "Arg originnode: < SYS1>",
                      "Arg action: <CLOSE1 4711>", "action = '" + Padded("CLOSE1 4711", 200) + "'",
                      "sysid = 'QV1', aluniqnum_s = '4711      ', aluniqnum = 4711"}));
  bool deleted = false;
  // The raised time is not compared: the loop checks the start of the line up to "raised=" and,
  // separately, the part from alr_num on.
  for (const auto& l : lines)
    if (l.rfind("deleting Alert: time='" + T1 + "', raised=", 0) == 0 &&
        l.find("alr_num=100, aluniqnum=4711, message='" + Padded("alert 4711", 120) + "'") !=
            std::string::npos)
      deleted = true;
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(InOrder(lines, {"/VANTOR/ORQ_R3_ACTION.  Added 1 rows"}));
  EXPECT_TRUE(qvn::alerts::CacheSnapshot().empty());
}

TEST(R3Actn, AlertNumberIsParsedWithRangeChecks) {
  struct Case {
    const char* returnvalu;
    bool valid;
    int number;
  };
  // The number is read from the ten characters after "QV1 ". Leading blanks are skipped, a sign is
  // accepted and reading stops at the first other character, so "+5x" gives 5 and "abc" gives a
  // valid 0. The largest int, 2147483647, still passes, while 9999999999 does not fit and is
  // refused.
  const Case cases[] = {
      {"QV1 4711      ", true, 4711},       {"QV1       4711", true, 4711},
      {"QV1           ", true, 0},          {"QV1 -12       ", true, -12},
      {"QV1 +5x       ", true, 5},          {"QV1 9999999999", false, 0},
      {"QV1 2147483647", true, 2147483647}, {"QV1 abc       ", true, 0},
  };
  for (const Case& c : cases) {
    char field[100];
    // Blanks fill the field up to its end, with no NUL after the value.
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, c.returnvalu, std::strlen(c.returnvalu));
    int n = -99;
    EXPECT_EQ(qvn::r3actn::ParseAlertNumber(field, &n), c.valid) << c.returnvalu;
    // The number is compared only for accepted input; the test sets no rule for n after a refusal.
    if (c.valid) {
      EXPECT_EQ(n, c.number) << c.returnvalu;
    }
  }
}

}  // namespace
}  // namespace qvn::testing
