// The row cursor against the simulated system: the metadata gate and load,
// parameters, failures, renewal of the connection, connection loss.
#include <thread>

#include "sim_support.h"

using namespace sapaccess_test;

namespace {

// Fixture for the row cursor orq_data, with a jobs module in the simulator whose rows and
// parameters the tests can change.
class Cursor : public SimTest {
 protected:
  // The base class has to be set up first, since the module is installed into its simulator.
  void SetUp() override {
    SimTest::SetUp();
    jobs.install(sap);
  }
  // Counts how often the simulator received this function module, which shows whether a request
  // was sent or stopped beforehand.
  size_t calls(const std::string& fm, uint64_t since = 0) {
    size_t n = 0;
    for (auto& e : entries("call", since))
      if (e.function == fm) ++n;
    return n;
  }
  JobsModule jobs;
};

// The normal course: a host-list set loads the metadata, then a table module delivers its rows.
// Each orq_data call returns 0 with one row, and the call after the last row returns 1 and ends
// the set.
TEST_F(Cursor, HostsAndATableModuleEndToEnd) {
  Capture cap;
  int rc;
  auto hosts = readHosts(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(hosts, (std::vector<std::string>{"DEV-SYS", "DEV-devapp1_00", "DEV-devapp2_00",
                                             "DEV-devapp3_00", "DEV-PUBLIC:Grp"}));
  EXPECT_TRUE(orq_metadata_loaded());
  // The metadata is fetched as part of the first host-list set, by exactly one call.
  EXPECT_EQ(calls("/VANTOR/ORQ_FUNC_PARMS"), 1u);
  EXPECT_FALSE(agent_message.pending(1)) << agent_message[1].text;

  qvn_qvnjobs_data_t r;
  std::vector<int> numbers;
  // The same call is repeated for each row; the cursor keeps its position between calls. When rc
  // becomes 1 the buffer holds no new row, so the loop body is not entered.
  while ((rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " DEV-SYS", "", "", "")) ==
         0) {
    numbers.push_back(r.number);
    EXPECT_EQ(r.rowno, static_cast<int>(numbers.size()))
        << "integers land on their aligned offsets";
  }
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(calls("/VANTOR/ORQ_FUNC_PARMS"), 1u) << "metadata is loaded once";
  for (const char* line :
       {"QVN0000  orq_data: Waiting for lock for function /VANTOR/ORQ_JOBS ",
        "QVN0000  orq_data: Obtained the lock for function /VANTOR/ORQ_JOBS ",
        "QVN0000  orq_data: Requesting data for function /VANTOR/ORQ_JOBS -  DEV-SYS ",
        "QVN0000  orq_data: Returning row 3 of 3 ",
        "QVN0000  orq_data: Finished with function /VANTOR/ORQ_JOBS "})
    EXPECT_TRUE(cap.traced(line)) << line;
  EXPECT_TRUE(cap.traced(
      "QVN0XXX  orq_data: table_name = ORQ_FUNC_PARMS function = /VANTOR/ORQ_FUNC_PARMS."));
  // Later calls of an open set skip the lock, because the thread has held it since the first call
  // and keeps it until the set ends.
  EXPECT_TRUE(cap.traced("QVN0000  orq_data: Skipped lock for function /VANTOR/ORQ_JOBS "));
  // The connection stays open between sets and is verified at each start.
  EXPECT_EQ(entries("open").size(), 1u);
}

// A table module is refused with -1, and without trying to connect, as long as no host-list set
// has loaded the metadata. Slot 0 holds the connection error and slot 1 the version error, so the
// two do not overwrite each other.
TEST_F(Cursor, TableModulesAreRefusedUntilTheMetadataIsLoaded) {
  sap.control("server down all");
  uint64_t since = sap.journal().lastSeq();
  int rc;
  readHosts(&rc);
  EXPECT_EQ(rc, -300);
  EXPECT_FALSE(orq_metadata_loaded());
  EXPECT_STREQ(agent_message[0].id, "QVN5000E");
  Capture cap;
  char row[1024];
  EXPECT_EQ(orq_data(kJobs, row, sizeof(qvn_qvnjobs_data_t), " DEV-SYS", "", "", ""), -1);
  EXPECT_TRUE(entries("open", since).empty());
  EXPECT_STREQ(agent_message[1].text, "ABAP version check error for function: /VANTOR/ORQ_JOBS");
  EXPECT_STREQ(agent_message[1].id, "QVN5001E");
  EXPECT_TRUE(
      cap.traced("QVN0000  orq_data: ABAP version check error for function: /VANTOR/ORQ_JOBS "));
  EXPECT_TRUE(agent_message.pending(0)) << "a refused call leaves the connection error pending";
  // The refusal must not flush the pending error to the log; that is left to the table call that
  // gets through further down.
  EXPECT_TRUE(cap.log().empty());

  // SAP answers again: the next host-list set loads the metadata; a table
  // module sends the pending connection error to the log first.
  sap.control("server up all");
  readHosts(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(orq_metadata_loaded());
  // Put there by hand, since the successful open has left slot 0 clear.
  agent_message.set(0, "QVN5000E", "pending");
  readJobs(&rc);
  EXPECT_EQ(rc, 1);
  auto log = cap.log();
  // Exactly one entry: the pending text was moved to the log once, and the slot was then emptied.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, "QVN5000E");
  EXPECT_EQ(log[0].text, "pending");
  EXPECT_FALSE(agent_message.pending(0));
}

// The four arguments match parameters by position, but two are special: ORQ_LOGON is filled from
// the connection record whatever was passed, and an empty ORQ_TIMEZONE is replaced by the local
// offset.
TEST_F(Cursor, ImportParametersFollowTheirNamesAndPositions) {
  jobs.install(sap, {"ORQ_LOGON", "ORQ_NUMBER", "ORQ_TIMEZONE", "ORQ_TEXT"});
  int rc;
  readHosts(&rc);
  ASSERT_EQ(rc, 1);
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC-1", 1);
  ::tzset();
  // The integer is passed as its raw bytes behind a char pointer, so the cursor has to read it as
  // an int and not as text.
  int number = 4711;
  char row[sizeof(qvn_qvnjobs_data_t)];
  ASSERT_EQ(
      orq_data(kJobs, row, sizeof row, "ignored", reinterpret_cast<const char*>(&number), "", "t"),
      0);
  // Reading to the end closes the set. The arguments count only for the call that starts it, so
  // null pointers are allowed here.
  while (orq_data(kJobs, row, sizeof row, nullptr, nullptr, nullptr, nullptr) == 0) {
  }
  auto p = jobs.lastCall();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].name, "ORQ_LOGON");
  ASSERT_EQ(p[0].bytes.size(), 594u);
  char expected[594];
  adjust_Rfcparms(expected, &Rfcparms);
  EXPECT_EQ(p[0].bytes, std::string(expected, 594));
  EXPECT_EQ(p[0].bytes.substr(0, 7), "DEV    ");
  EXPECT_EQ(p[0].bytes.substr(173, 4), "001 ");
  // The record is 594 bytes long. Everything from offset 184 on is blank, and 184 + 410 = 594.
  EXPECT_EQ(p[0].bytes.substr(184), std::string(410, ' '));
  EXPECT_EQ(p[1].name, "ORQ_NUMBER");
  EXPECT_TRUE(p[1].isInt());
  EXPECT_EQ(p[1].toInt(), 4711);
  EXPECT_EQ(p[2].name, "ORQ_TIMEZONE");
  EXPECT_TRUE(p[2].isInt());
  // In TZ the sign counts westwards, so UTC-1 lies one hour east of UTC, which is +3600 seconds.
  EXPECT_EQ(p[2].toInt(), 3600);
  EXPECT_EQ(p[3].name, "ORQ_TEXT");
  EXPECT_EQ(p[3].text(), "t");

  // A text in the time-zone position goes as that text (typed INT); an empty
  // text elsewhere is not sent.
  ASSERT_EQ(orq_data(kJobs, row, sizeof row, "", nullptr, "x", ""), 0);
  while (orq_data(kJobs, row, sizeof row) == 0) {
  }
  p = jobs.lastCall();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].name, "ORQ_LOGON");
  EXPECT_EQ(p[1].name, "ORQ_TIMEZONE");
  EXPECT_EQ(p[1].kind, 8);
  EXPECT_EQ(p[1].bytes, "x");
  // Tells a variable that was unset from one that was empty, so later tests find the time zone as
  // it was.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The module declares no import parameters, so the argument is dropped silently and the call still
// succeeds.
TEST_F(Cursor, ArgumentsWithoutAParameterAreNotSent) {
  jobs.install(sap, {});
  int rc;
  readHosts(&rc);
  readJobs(&rc, "ALL");
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(jobs.lastCall().empty());
}

TEST_F(Cursor, AnEmptyResultEndsAtOnceAndFreesTheLock) {
  jobs.rows = 0;
  int rc;
  readHosts(&rc);
  auto names = readJobs(&rc);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(rc, 1);
  // The attempt has to come from another thread: calling try_lock on a std::mutex the same thread
  // might still own is undefined.
  std::thread other([] {
    std::unique_lock<std::mutex> lock(orq_sap_call_lock(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock());
  });
  other.join();
}

// Each failed call returns -301 and closes the connection, so the next one has to open it again.
// Message 043 comes with the tenth system exception in a row.
TEST_F(Cursor, AFailedCallClosesTheConnectionAndTenSystemExceptionsRaise043) {
  int rc;
  readHosts(&rc);
  ASSERT_EQ(rc, 1);
  sap.control("fail /VANTOR/ORQ_JOBS 3 SYSTEM_FAILURE");
  Capture cap;
  for (int i = 1; i <= 9; ++i) {
    readJobs(&rc);
    EXPECT_EQ(rc, -301);
  }
  // Nine failures are still below the limit.
  EXPECT_TRUE(cap.messages("QVN0043").empty());
  EXPECT_EQ(Rfchandle, 0u);
  EXPECT_TRUE(cap.traced("QVN0301  errmsg: -301 *** Failure on call to /VANTOR/ORQ_JOBS "));
  EXPECT_TRUE(cap.traced("QVN0301  errmsg:    Parameter 1    :  DEV-SYS ")) << cap.all();
  EXPECT_TRUE(cap.traced("QVN0301  errmsg:    Error exception: SYSTEM_FAILURE "));
  readJobs(&rc);
  EXPECT_EQ(rc, -301);
  auto m = cap.messages("QVN0043");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].inserts,
            std::vector<std::string>{"Excessive consecutive RfcCallReceive failures"});
  EXPECT_TRUE(cap.tracedContaining("Excessive consecutive RfcCallReceive failures: 10"));

  // Another code in between starts the count again.
  cap.clear();
  sap.control("reset");
  // A single failure with code 1 breaks the series of code 3. The following nine then count from
  // one and stay silent, and the tenth raises the message again.
  sap.control("fail /VANTOR/ORQ_JOBS 1 times=1");
  readJobs(&rc);
  EXPECT_EQ(rc, -301);
  sap.control("fail /VANTOR/ORQ_JOBS 3");
  for (int i = 1; i <= 9; ++i) readJobs(&rc);
  EXPECT_TRUE(cap.messages("QVN0043").empty());
  readJobs(&rc);
  EXPECT_EQ(cap.messages("QVN0043").size(), 1u);
}

// A library exception during the call is treated like a failed call, -301. One while copying row 2
// ends the set with 1 after the first row.
TEST_F(Cursor, LibraryExceptionsInCallAndRowCopy) {
  int rc;
  readHosts(&rc);
  sap.control("libexc call /VANTOR/ORQ_JOBS times=1");
  readJobs(&rc);
  EXPECT_EQ(rc, -301);
  sap.control("libexc cpyline /VANTOR/ORQ_JOBS 2 times=1");
  auto names = readJobs(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(names, std::vector<std::string>{"JOB1"}) << "a row that cannot be copied ends the set";
  // Both faults were limited to one use, so a complete set of three rows shows that the broken set
  // left nothing behind.
  names = readJobs(&rc);
  EXPECT_EQ(names.size(), 3u);
}

// Twelve host-list sets share one connection and the end of the thirteenth closes it. Table
// modules are not involved in this test.
TEST_F(Cursor, EveryThirteenthHostListRenewsTheConnection) {
  Capture cap;
  int rc;
  for (int i = 1; i <= 12; ++i) {
    readHosts(&rc);
    ASSERT_EQ(rc, 1);
  }
  EXPECT_NE(Rfchandle, 0u);
  EXPECT_EQ(cap.countContaining("orq_data: Closed RFC handle"), 0);
  // Saved beforehand, since the trace line names the closed handle while the global is already 0
  // by then.
  RFC_HANDLE h = Rfchandle;
  readHosts(&rc);
  EXPECT_EQ(Rfchandle, 0u);
  char line[128];
  std::snprintf(line, sizeof line,
                "QVN0000  orq_data: Closed RFC handle %u for function /VANTOR/ORQ_HOSTS ", h);
  EXPECT_TRUE(cap.traced(line));
  for (int i = 1; i <= 12; ++i) readHosts(&rc);
  EXPECT_NE(Rfchandle, 0u) << "the count starts again after the renewal";
  // The first of these twelve sets opened the second connection, and the others kept it.
  EXPECT_EQ(entries("open").size(), 2u);
}

// With SAPCLOSERFC the connection is closed at the end of each set, so three sets need three
// logons.
TEST_F(Cursor, CloseAfterUseOpensAConnectionPerSet) {
  env.set("SAPCLOSERFC", "1");
  int rc;
  readHosts(&rc);
  EXPECT_EQ(Rfchandle, 0u);
  readJobs(&rc);
  EXPECT_EQ(Rfchandle, 0u);
  readJobs(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(entries("open").size(), 3u);
  EXPECT_EQ(CloseRfc, 1);
}

TEST_F(Cursor, ConnectionLossWithinASetKeepsItsRowsAndTheNextSetReconnects) {
  int rc;
  readHosts(&rc);
  // More rows than the two read before the loss, so that some are still waiting when the
  // connection goes.
  jobs.rows = 5;
  qvn_qvnjobs_data_t r;
  ASSERT_EQ(orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " DEV-SYS", "", "", ""), 0);
  ASSERT_EQ(orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " DEV-SYS", "", "", ""), 0);
  sap.control("drop all");
  ASSERT_TRUE(simt::waitUntil([] { return RfcIsValidHandle(Rfchandle) != 0; }));
  // The rows were received with the call: the loss does not take them away.
  std::vector<int> rest;
  while ((rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " DEV-SYS", "", "", "")) == 0)
    rest.push_back(r.number);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rest, (std::vector<int>{3, 4, 5}));
  // The new set finds the connection gone at its start and opens another one, the second in the
  // journal.
  auto names = readJobs(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(names.size(), 5u);
  EXPECT_EQ(entries("open").size(), 2u);
}

// The failure is found in the metadata: the call gives -301 without being sent, and the lock is
// released on this path too.
TEST_F(Cursor, AModuleWithoutAResultTableInItsMetadataFails) {
  // Known to the simulator but with an empty result-table name, so the failure is not caused by an
  // unknown function.
  sap.functions().add(
      sim::FunctionSpec{"/VANTOR/ORQ_LGIN", {"ORQ_ORIGIN"}, "", nullptr, [](sim::CallContext&) {}});
  int rc;
  readHosts(&rc);
  uint64_t since = sap.journal().lastSeq();
  char row[64];
  Capture cap(0x80);
  EXPECT_EQ(orq_data("/VANTOR/ORQ_LGIN", row, sizeof row, "x", "", "", ""), -301);
  EXPECT_EQ(calls("/VANTOR/ORQ_LGIN", since), 0u);
  EXPECT_TRUE(cap.tracedContaining("No result table in the metadata of function /VANTOR/ORQ_LGIN"));
  readJobs(&rc);
  EXPECT_EQ(rc, 1) << "the lock was released";
}

// The first set stops after one row and still holds the lock. The same thread must give that set
// up when it starts another module, or it would wait for itself.
TEST_F(Cursor, AThreadThatStartsAnotherModuleAbandonsItsOpenSet) {
  int rc;
  readHosts(&rc);
  orq_hosts_row_t h;
  ASSERT_EQ(orq_data(kHostsFm, reinterpret_cast<char*>(&h), sizeof h, " x", "620", "", ""), 0);
  auto names = readJobs(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(names.size(), 3u);
  readHosts(&rc);
  EXPECT_EQ(rc, 1);
}

// --- metadata faults ----------------------------------------------------------

struct MetaCase {
  const char* name;
  std::vector<std::string> commands;
  // Handed to the Capture. As the rows show, the transport number is checked only when 0x100 is
  // among the flags.
  unsigned flags;
  int loadRc;           // result of the first host-list set
  const char* slot1Id;  // "" when slot 1 stays empty
  std::string slot1Text;
  // The result is the required length minus the reported one, and 0 means they match. For the jobs
  // module with 916 bytes, a reported 915 gives 1 and 921 gives -5. A module without usable length
  // information gives -1.
  std::vector<std::pair<const char*, int>> checks;  // check_abap_version results after the load
};

// Each row spoils one part of the metadata answer. A wrong length refuses only that module and the
// load still counts as done; a foreign transport or a failed call fails the load with -302.
TEST_F(Cursor, MetadataFaults) {
  std::vector<MetaCase> cases = {
      {"all lengths match",
       {},
       0x1ff,
       1,
       "",
       "",
       {{kJobs, 0}, {"/VANTOR/ORQ_MAP", 0}, {"/VANTOR/ORQ_LGIN", 0}, {"/X", -1}}},
      {"one length short",
       {"meta structlen /VANTOR/ORQ_JOBS 915"},
       0,
       1,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: ORQK620_00049       ",
       {{kJobs, 1}}},
      {"no length row",
       {"meta nolength /VANTOR/ORQ_MAP"},
       0,
       1,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: ORQK620_00049       ",
       {{"/VANTOR/ORQ_MAP", -1}}},
      {"differences of opposite sign do not cancel out",
       {"meta structlen /VANTOR/ORQ_JOBS 921", "meta structlen /VANTOR/ORQ_MAP 676"},
       0,
       1,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: ORQK620_00049       ",
       {{kJobs, -5}, {"/VANTOR/ORQ_MAP", 5}}},
      {"length row of an unknown module",
       {"meta unknown /VANTOR/ORQ_OTHER"},
       0,
       1,
       "QVN5003E",
       "ABAP version error: function /VANTOR/ORQ_OTHER not found",
       {{kJobs, 0}}},
      {"length row of a dictionary structure", {"meta unknown TLINE"}, 0, 1, "", "", {{kJobs, 0}}},
      {"newer transport of the release",
       {"meta transport ORQK620_00055"},
       0x100,
       1,
       "QVN5201I",
       "ABAP version information: required: ORQK620_00049,  found: ORQK620_00055       ",
       {{kJobs, 0}}},
      {"transport of another release",
       {"meta transport ORQK700_00001"},
       0x100,
       -302,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: ORQK700_00001       ",
       {{kJobs, -1}}},
      {"transport of no release",
       {"meta transport unknown"},
       0x100,
       -302,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: unknown" + std::string(13, ' '),
       {{kJobs, -1}}},
      {"transport not checked without flag 0x100",
       {"meta transport ORQK700_00001"},
       0x80,
       1,
       "",
       "",
       {{kJobs, 0}}},
      {"metadata call fails", {"meta fail 1 times=1"}, 0x80, -302, "", "", {{kJobs, -1}}},
      // 199 fields do not end the process; as they add up to more than the
      // length row says, the module is refused as for a wrong length.
      {"199 fields",
       {"meta fields /VANTOR/ORQ_MAP 199"},
       0,
       1,
       "QVN5002E",
       "ABAP structure mismatch: required: ORQK620_00049,  found: ORQK620_00049       ",
       {{"/VANTOR/ORQ_MAP", -182}, {kJobs, 0}}},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvn_sapaccess_reset_for_tests();
    // Comes before the commands of the row; otherwise the faults of earlier rows would still be in
    // force.
    sap.control("reset");
    for (const auto& cmd : c.commands) sap.control(cmd);
    // Has to exist before the host list is read, because the checks that depend on the flags run
    // during that load.
    Capture cap(c.flags);
    int rc;
    readHosts(&rc);
    EXPECT_EQ(rc, c.loadRc);
    EXPECT_STREQ(agent_message[1].id, c.slot1Id);
    EXPECT_EQ(std::string(agent_message[1].text), c.slot1Text);
    for (const auto& [fm, expected] : c.checks) EXPECT_EQ(check_abap_version(fm), expected) << fm;
    EXPECT_EQ(orq_metadata_loaded(), c.loadRc == 1 ? 1 : 0);
    // A failed load also gives up the connection, so the next set starts with a new logon.
    if (c.loadRc == -302) {
      EXPECT_EQ(Rfchandle, 0u);
    }
  }
}

// A field list that does not add up to the reported structure length is
// refused like a wrong length, not installed to give rows with empty columns.
TEST_F(Cursor, AFieldListThatMissesTheStructureLengthRefusesTheModule) {
  // Three fields cannot fill the 916 bytes that are still reported as the structure length.
  sap.control(std::string("meta fields ") + kJobs + " 3");
  int rc;
  readHosts(&rc);
  ASSERT_EQ(rc, 1);
  EXPECT_NE(check_abap_version(kJobs), 0);
  EXPECT_EQ(check_abap_version("/VANTOR/ORQ_MAP"), 0) << "other modules are not touched";
  EXPECT_STREQ(agent_message[1].id, "QVN5002E");
  uint64_t since = sap.journal().lastSeq();
  readJobs(&rc);
  EXPECT_EQ(rc, ORQ_VERSION_CHECK);
  EXPECT_STREQ(agent_message[1].id, "QVN5001E");
  EXPECT_EQ(std::string(agent_message[1].text),
            std::string("ABAP version check error for function: ") + kJobs);
  // The refusal happens on this side: the module was not called.
  EXPECT_EQ(calls(kJobs, since), 0u);
}

// A malformed answer (rows of width 0 claiming 4294967295 rows, or rows wider
// than the installed structure) fails the call; the next call works.
TEST_F(Cursor, AMalformedAnswerFailsTheCall) {
  int rc;
  readHosts(&rc);
  ASSERT_EQ(rc, 1);
  // Each fault applies to one answer only, so the second read of a round must deliver all three
  // rows and end normally.
  for (const char* kind : {"zerowidth", "width"}) {
    SCOPED_TRACE(kind);
    sap.control(std::string("malformed ") + kind + " " + kJobs + " times=1");
    EXPECT_TRUE(readJobs(&rc).empty());
    EXPECT_EQ(rc, ORQ_CALL_FAILED);
    EXPECT_EQ(readJobs(&rc).size(), 3u);
    EXPECT_EQ(rc, ORQ_END);
  }
}

TEST_F(Cursor, TheVersionSummaryIsTracedUnderFlag0x100) {
  sap.control("meta structlen /VANTOR/ORQ_JOBS 915");
  Capture cap(0x100);
  int rc;
  readHosts(&rc);
  EXPECT_TRUE(cap.traced(
      "orq_data: ABAP Check: FUNCTION-NAME                     Size-C   Size-A    Status "));
  EXPECT_TRUE(cap.traced("orq_data: ABAP Check: " + std::string(59, '-')));
  EXPECT_TRUE(cap.traced(
      "orq_data: ABAP Check: /VANTOR/ORQ_JOBS                     916      915         1 "));
  EXPECT_TRUE(cap.traced("orq_data: SAP system info: ORQ_transport    = ORQK620_00049       "));
  EXPECT_TRUE(cap.traced("orq_data: SAP system info: ORQ_transp. req. = ORQK620_00049"));
  EXPECT_TRUE(
      cap.traced("ABAP structure mismatch: required: ORQK620_00049,  found: ORQK620_00049       "));
  EXPECT_TRUE(cap.tracedContaining("RFC Statistic: RFC-RC             = '0'"));
}

// A failed load leaves the gate shut for table modules, yet it is not final: the next host-list
// set loads the metadata again and opens it.
TEST_F(Cursor, AFailedMetadataLoadIsRetriedByTheNextHostList) {
  sap.control("meta fail 1 times=1");
  Capture cap(0x80);
  int rc;
  readHosts(&rc);
  EXPECT_EQ(rc, -302);
  EXPECT_TRUE(cap.traced("QVN0302  errmsg: -302 *** Failure on call to /VANTOR/ORQ_FUNC_PARMS "));
  char row[sizeof(qvn_qvnjobs_data_t)];
  // In between, the table module is still refused with -1, as before any load.
  EXPECT_EQ(orq_data(kJobs, row, sizeof row, " DEV-SYS", "", "", ""), -1);
  readHosts(&rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(readJobs(&rc).size(), 3u);
}

}  // namespace
