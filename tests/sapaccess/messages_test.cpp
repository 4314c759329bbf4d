// logmsg, errmsg, the pending-message slots, the time-zone offset and the
// text scrambler.
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "support.h"

using namespace sapaccess_test;

namespace {

// Calls the logging, message-slot, time-zone, scrambler and version-check functions directly and
// compares exactly what they write or return; no test here reads a set through orq_data. Where
// output matters, a Capture is created before the call, with the trace flags to switch on, and
// then hands back trace lines, operator messages or log entries separately. The code under test
// keeps process-wide state such as the environment, Rexception and the scrambler's case switch.
// Tests that try several environment settings therefore call qvn_sapaccess_reset_for_tests()
// before the next one, and the time-zone test puts TZ back itself.
class Messages : public LibraryTest {};

// The three characters of the number are put behind "QVN0", and two blanks separate them from the
// text. The pieces are joined with nothing between them, so any spacing has to be inside the
// pieces, and the closing nullptr adds nothing to the line.
TEST_F(Messages, TraceLineOfNumberZeroEndsWithBlank) {
  Capture cap(0x10);
  logmsg("000", "T", "orq_data: ", "Skipped lock for function ", "/VANTOR/ORQ_JOBS", nullptr);
  EXPECT_EQ(cap.trace(), std::vector<std::string>{
                             "QVN0000  orq_data: Skipped lock for function /VANTOR/ORQ_JOBS "});
}

// Each case switches on a single flag, so a kind that answered to a neighbour's flag would show
// up. E is traced under 0x80, T under 0x10 and X under 0x01, and each of them is also tried under
// a flag that must leave it out.
TEST_F(Messages, KindsFollowTheirTraceFlags) {
  struct Case {
    unsigned flags;
    const char* kind;
    bool traced;
  } cases[] = {{0x80, "E", true}, {0x10, "E", false}, {0x10, "T", true}, {0x80, "T", false},
               {0x01, "X", true}, {0x10, "X", false}, {0x01, "E", false}};
  for (const Case& c : cases) {
    // A new Capture for each case keeps the count to the line of this one call and puts the case's
    // flags in force before logmsg runs.
    Capture cap(c.flags);
    logmsg("123", c.kind, "x");
    EXPECT_EQ(cap.trace().size(), c.traced ? 1u : 0u) << c.kind << " flags " << c.flags;
  }
}

// The end mark depends on the number as well as on the kind. All three calls are of kind E, yet
// "-300" loses its sign, becomes QVN0300 and ends with a blank, while "226" and "XXX" end with a
// dot. "XXX" also shows that the number is carried over as text and need not be numeric.
TEST_F(Messages, ErrorLineEndsWithDotAndNegativeNumbersTakeTheDigitsAfterTheSign) {
  Capture cap(0x80);
  logmsg("226", "E", "orq_data: ", "Error allocating memory for function parameters, agent ending");
  logmsg("-300", "E", "rfc_open: ", "x");
  logmsg("XXX", "E", "y");
  EXPECT_EQ(cap.trace(),
            (std::vector<std::string>{
                "QVN0226  orq_data: Error allocating memory for function parameters, agent ending.",
                "QVN0300  rfc_open: x ", "QVN0XXX  y."}));
}

// The same pieces go through both routes. The trace line steps over the null and joins "A" and "C"
// to "AC.", whereas the operator message stops at the null and keeps "A" alone. A caller of kind L
// must therefore not pass a null before an insert it needs. The L call also leaves no trace line
// under 0x10, which is why just one is expected.
TEST_F(Messages, AbsentPiecesAreSkippedInLinesAndEndTheInsertsOfOperatorMessages) {
  Capture cap(0x10);
  logmsg("001", "T", "A", nullptr, "C", nullptr);
  logmsg("001", "L", "A", nullptr, "C", nullptr);
  EXPECT_EQ(cap.trace(), std::vector<std::string>{"QVN0001  AC."});
  auto m = cap.messages("QVN0001");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].inserts, std::vector<std::string>{"A"});
}

// The two halves only bracket the limit: a line of 595 characters must come out complete, and a
// piece that would bring it to 604 must be left out. The exact capacity between the two is not
// pinned here.
TEST_F(Messages, APieceThatDoesNotFitIsDroppedWholeAndALaterShortOneStillFits) {
  Capture cap(0x10);
  std::string big(590, 'b');
  logmsg("000", "T", "12345", big.c_str(), "xy", nullptr);
  auto t = cap.trace();
  ASSERT_EQ(t.size(), 1u);
  // "QVN0000  " (9) + "12345" (5) + 590 would be 604: dropped; "xy" and the end mark fit.
  EXPECT_EQ(t[0], "QVN0000  12345xy ");
  std::string fits(585, 'c');  // 9 + 585 = 594, then the end mark: 595
  // Without the clear, the first line would still be in the capture and the count of one below
  // would fail.
  cap.clear();
  logmsg("000", "T", fits.c_str());
  ASSERT_EQ(cap.trace().size(), 1u);
  EXPECT_EQ(cap.trace()[0].size(), 595u);
}

// The value is judged as a number by its lowest bit: "3" is binary 11 and echoes, "2" is binary 10
// and does not, and "abc", which is no number, counts as off. Of the three calls only the E and T
// lines are echoed; the X line stays out even with the echo on, hence two lines.
TEST_F(Messages, EchoToStandardOutputFollowsTheLowestBitOfQvntrace) {
  struct Case {
    const char* value;
    bool echo;
  } cases[] = {{"1", true}, {"2", false}, {"3", true}, {"abc", false}};
  for (const Case& c : cases) {
    // The reset comes before the new value is set, so that no case is judged by the QVNTRACE
    // setting of the one before.
    qvn_sapaccess_reset_for_tests();
    env.set("QVNTRACE", c.value);
    Capture cap(0);  // every flag off: the echo does not depend on them
    testing::internal::CaptureStdout();
    logmsg("226", "E", "orq_data: ", "echo me");
    logmsg("000", "T", "trace me");
    logmsg("000", "X", "detail");
    std::string out = testing::internal::GetCapturedStdout();
    if (c.echo) {
      // 13 characters of time stamp, a blank, the line.
      std::vector<std::string> lines;
      // Only text closed by a newline becomes a line, so an echo without its newline would be
      // missed and the count below would fail.
      for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(out.substr(pos, nl - pos));
      ASSERT_EQ(lines.size(), 2u) << c.value;
      for (const auto& l : lines) {
        ASSERT_GE(l.size(), 14u);
        // Position 13 as the first non-digit means that exactly 13 digits lead the line. The
        // length check before it guarantees that a character exists at that position.
        EXPECT_EQ(l.find_first_not_of("0123456789"), 13u) << l;
      }
      EXPECT_EQ(lines[0].substr(13), " QVN0226  orq_data: echo me.");
      EXPECT_EQ(lines[1].substr(13), " QVN0000  trace me ");
    } else {
      EXPECT_EQ(out, "") << c.value;
    }
  }
}

TEST_F(Messages, CatalogPathComesFromAgentPathWhenNoMessageBaseIsSet) {
  env.unset("QVN_MSGBASE");
  env.set("QVN_AGENTPATH", "/opt/agent");
#ifdef _WIN32
  EXPECT_STREQ(logmsg_catalog_path(), "/opt/agent\\qvnmsgf.msg");
#else
  EXPECT_STREQ(logmsg_catalog_path(), "/opt/agent/qvnmsgf.msg");
#endif
  // A path has already been worked out from QVN_AGENTPATH, so the library is reset before the
  // fallback is asked for.
  qvn_sapaccess_reset_for_tests();
  env.unset("QVN_AGENTPATH");
  // Neither set: the catalog beside the running program, never the working
  // directory of whoever runs it.
#ifdef _WIN32
  EXPECT_NE(std::string(logmsg_catalog_path()).find("\\qvnmsgf.msg"), std::string::npos);
#else
  // On Linux this link names the running executable. Cutting at the last slash leaves its
  // directory, which stays the same wherever the test is started from.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(logmsg_catalog_path(), program.substr(0, program.rfind('/')) + "/qvnmsgf.msg");
#endif
}

// A message whose catalog cannot be opened is lost to the operator, and the trace line under 0x80
// is the only sign of it. Only the start of that line is compared, because the status after it
// depends on the system.
TEST_F(Messages, UnreadableCatalogDropsTheMessageWithATraceLine) {
  env.set("QVN_MSGBASE", "/nonexistent/qvnmsgf.msg");
  Capture cap(0x80);
  logmsg("043", "L", "x");
  EXPECT_TRUE(cap.messages().empty());
  ASSERT_EQ(cap.trace().size(), 1u);
  EXPECT_EQ(cap.trace()[0].rfind("TXM2_OpenMsgBase Failed. Status = ", 0), 0u);
}

TEST_F(Messages, ErrmsgWritesTheSnapshotBlockAndMessage001) {
  Capture cap(0x80);
  char exception[] = "SYSTEM_FAILURE";
  // Rexception now points into this test's local array. errmsg sets it to a one-blank text once it
  // has reported the name, so no pointer to the array is left when the test ends.
  Rexception = exception;
  std::string param = " host1 rest";
  errmsg(-301, "/VANTOR/ORQ_JOBS", param.c_str());
  auto t = cap.trace();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[0], "QVN0301  errmsg: -301 *** Failure on call to /VANTOR/ORQ_JOBS ");
  EXPECT_EQ(t[1].rfind("QVN0301  errmsg:  RFC ERROR SNAPSHOT at ", 0), 0u);
  // Only the first word of the parameter text is shown, together with its leading blank: " host1
  // rest" gives " host1", followed by the end mark. The cut must be made on a copy, as the check
  // of param below requires.
  EXPECT_EQ(t[2], "QVN0301  errmsg:    Parameter 1    :  host1 ");
  EXPECT_EQ(t[3], "QVN0301  errmsg:    Error exception: SYSTEM_FAILURE ");
  for (const auto& line : t) EXPECT_EQ(line.back(), ' ') << line;
  EXPECT_EQ(param, " host1 rest") << "the caller's text stays as it is";
  auto m = cap.messages("QVN0001");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].inserts[0], "/VANTOR/ORQ_JOBS");
  EXPECT_EQ(m[0].inserts[1], "SYSTEM_FAILURE");
  EXPECT_STREQ(Rexception, " ");

  cap.clear();
  // A null parameter text is accepted and shown as empty. The block still has eight lines, so the
  // positions of the lines after it do not move.
  errmsg(-302, "f", nullptr);
  t = cap.trace();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], "QVN0302  errmsg:    Parameter 1    :  ");
  EXPECT_EQ(t[3], "QVN0302  errmsg:    Error exception:   ")
      << "a second errmsg shows the reset name";
}

// A slot holds an id and a text until it is sent; sending logs both and empties the slot. Slots
// are independent: filling slot 0 leaves slot 1 not pending, and an unused slot such as 7 reads as
// an empty text.
TEST_F(Messages, AgentMessageSlotsAreCopiedWholeAndSentOnce) {
  Capture cap;
  agent_message.setf(0, "QVN5000E", "host_%s: %s", "DEV", "refused");
  EXPECT_TRUE(agent_message.pending(0));
  EXPECT_FALSE(agent_message.pending(1));
  EXPECT_STREQ(agent_message[0].text, "host_DEV: refused");
  EXPECT_STREQ(agent_message[0].id, "QVN5000E");
  EXPECT_EQ(agent_message[7].text[0], '\0');

  // Both threads try to send the same slot. Taking the message and emptying the slot must be one
  // indivisible step, otherwise both could find it pending and the log would hold two entries
  // instead of one.
  std::thread a([] { agent_message_send(0); });
  std::thread b([] { agent_message_send(0); });
  a.join();
  b.join();
  auto log = cap.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, "QVN5000E");
  EXPECT_EQ(log[0].text, "host_DEV: refused");
  EXPECT_EQ(log[0].origin, "Kelto-Agent");
  EXPECT_FALSE(agent_message.pending(0));
  EXPECT_EQ(agent_message[0].id[0], '\0');

  std::string longText(2000, 'x');
  // Values that are too long are cut, not refused: 2000 characters of text leave 1023, and the 17
  // characters of the id leave the first 11.
  agent_message.set(1, "QVN5002E-and-more", longText.c_str());
  EXPECT_EQ(std::strlen(agent_message[1].text), 1023u);
  EXPECT_STREQ(agent_message[1].id, "QVN5002E-an");
}

// The offset is in seconds, positive east of Greenwich. The sign in a POSIX TZ value runs the
// other way: "UTC-1" is one hour ahead and gives 3600, and "UTC-5:30" gives 5 * 3600 + 1800 =
// 19800.
TEST_F(Messages, ZuluOffsetFollowsTheTimeZone) {
  struct Case {
    const char* tz;
    long offset;
  } cases[] = {{"UTC", 0}, {"UTC-1", 3600}, {"UTC+5", -18000}, {"UTC-5:30", 19800}};
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = old ? old : "";
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(qvn_ZuluOffset(), c.offset) << c.tz;
  }
  // An unset TZ is restored as unset, not as empty, since the two can select different zones.
  // Later tests in this process would otherwise run in the zone of the last case.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Messages, ScramblerRoundTripsOnceCaseChangingIsOff) {
  char marker[] = ">>>>> switch";
  // This has to come before the round trips: while case changing is on, letters may come back in
  // the other case and the exact comparison below would fail.
  qvn_scramble(marker);
  const char* texts[] = {"Hello, World", "a", "",
                         "The quick brown fox jumps over the lazy dog 0123456789"};
  for (const char* t : texts) {
    char buf[128];
    // Scrambling works in place, so each literal is first copied into a writable buffer.
    std::snprintf(buf, sizeof buf, "%s", t);
    qvn_scramble(buf);
    EXPECT_EQ(std::strlen(buf), std::strlen(t));
    // An empty text has nothing to scramble and stays equal to itself, so the check for a
    // difference leaves it out.
    if (t[0]) {
      EXPECT_STRNE(buf, t);
    }
    qvn_unscramble(buf);
    EXPECT_STREQ(buf, t);
  }
}

TEST_F(Messages, ScramblerNeverWritesANulAndChangesCaseWhileOn) {
  // Adding 6 to 250 gives 256, which is 0 in a byte and would end the string early, so 255 is
  // produced instead. Decrypting must know this case: 255 returns to 250, although plain
  // subtraction would give 249. Ordinary letters are simply shifted, 'a' by 3 to 'd'.
  EXPECT_EQ(encrypt_letter(250, 6), 255);
  EXPECT_EQ(decrypt_letter(255, 6), 250);
  EXPECT_EQ(encrypt_letter('a', 3), 'd');
  EXPECT_EQ(decrypt_letter('d', 3), 'a');
  char buf[] = "abcdefghijklmnopqrstuvwxyz";
  qvn_scramble(buf);
  EXPECT_EQ(std::strlen(buf), 26u);
  qvn_unscramble(buf);
  // Case changing is on: the letters come back, each in either case.
  for (int i = 0; i < 26; ++i) EXPECT_EQ(std::tolower(static_cast<unsigned char>(buf[i])), 'a' + i);
}

// The version check refuses every listed module until a structure length has
// been seen for it; the list and its lengths are what the SAP side checks
// against, so a module missing from the records or a changed column width
// shows here.
TEST_F(Messages, VersionCheckTableListsTheModulesInOrderWithTheirLengths) {
  // The position counts as well as the content, because entry i of the table is compared with
  // entry i here. A new module or a changed length needs the same change in this list and in the
  // count of 45.
  const std::pair<const char*, int> expected[45] = {{"/VANTOR/ORQ_ALERTS", 2346},
                                                    {"/VANTOR/ORQ_CONFIG", 1397},
                                                    {"/VANTOR/ORQ_MAP", 681},
                                                    {"/VANTOR/ORQ_OS_PERF", 608},
                                                    {"/VANTOR/ORQ_RESP_TIME", 558},
                                                    {"/VANTOR/ORQ_TRAN_PERF", 1049},
                                                    {"/VANTOR/ORQ_JOBS", 916},
                                                    {"/VANTOR/ORQ_JOB_LOG", 1128},
                                                    {"/VANTOR/ORQ_CTS", 858},
                                                    {"/VANTOR/ORQ_CTS_OBJECTS", 591},
                                                    {"/VANTOR/ORQ_CTS_STEPS", 526},
                                                    {"/VANTOR/ORQ_CTS_LOG", 910},
                                                    {"/VANTOR/ORQ_SYS_LOG", 999},
                                                    {"/VANTOR/ORQ_SYS_DETAIL", 1021},
                                                    {"/VANTOR/ORQ_SPOOL", 758},
                                                    {"/VANTOR/ORQ_OUTPUT", 985},
                                                    {"/VANTOR/ORQ_FILE_SYSTEM", 840},
                                                    {"/VANTOR/ORQ_BUFFER_PERF", 641},
                                                    {"/VANTOR/ORQ_BDC", 649},
                                                    {"/VANTOR/ORQ_BDC_LOG", 1618},
                                                    {"/VANTOR/ORQ_ORA_SUMMARY", 529},
                                                    {"/VANTOR/ORQ_ORA_DETAIL", 541},
                                                    {"/VANTOR/ORQ_R3_ACTION", 936},
                                                    {"/VANTOR/ORQ_SET_PERIOD", 378},
                                                    {"/VANTOR/ORQ_USERS", 822},
                                                    {"/VANTOR/ORQ_USER_INFORMATION", 1439},
                                                    {"/VANTOR/ORQ_WORK_PROCESSES", 996},
                                                    {"/VANTOR/ORQ_ABAP_DUMPS", 871},
                                                    {"/VANTOR/ORQ_LOCKS", 698},
                                                    {"/VANTOR/ORQ_UPDATES", 1285},
                                                    {"/VANTOR/ORQ_GWY_CONNECTIONS", 1315},
                                                    {"/VANTOR/ORQ_GWY_STATISTICS", 753},
                                                    {"/VANTOR/ORQ_NUM_SUMMARY", 596},
                                                    {"/VANTOR/ORQ_NUM_DETAIL", 574},
                                                    {"/VANTOR/ORQ_DEV_TRACES", 664},
                                                    {"/VANTOR/ORQ_SAPROUTER_LOG", 664},
                                                    {"/VANTOR/ORQ_DATABASE_LOGS", 634},
                                                    {"/VANTOR/ORQ_TRAN_RFC", 1386},
                                                    {"/VANTOR/ORQ_LOGON_GROUPS", 666},
                                                    {"/VANTOR/ORQ_IDOCS", 1130},
                                                    {"/VANTOR/ORQ_EDI_FILE", 857},
                                                    {"/VANTOR/ORQ_LOGON_INFORMATION", 645},
                                                    {"/VANTOR/ORQ_ARCHIVE", 585},
                                                    {"/VANTOR/ORQ_SAP_OFFICE", 1242},
                                                    {"/VANTOR/ORQ_CCMS_MTE_STATE", 1352}};
  auto table = checkstruct_table();
  ASSERT_EQ(table.size(), 45u);
  for (size_t i = 0; i < 45; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_STREQ(table[i].function, expected[i].first);
    EXPECT_EQ(table[i].required, expected[i].second);
    // -1 stands for no length seen yet, so this holds only while nothing has recorded a structure
    // length for the module.
    EXPECT_EQ(table[i].found.load(), -1);
    EXPECT_EQ(check_abap_version(expected[i].first), -1) << "refused before any length is seen";
  }
  // These names pass with 0 without any length having been seen. "/VANTOR/ORQ_LGIN" is listed
  // twice, and both places are compared, so dropping one of them would shift the names after it.
  const char* exempt[13] = {"/VANTOR/ORQ_ABAP_REPORT",
                            "/VANTOR/ORQ_FUNC_PARMS",
                            "/VANTOR/ORQ_LGFL",
                            "/VANTOR/ORQ_LGIN",
                            "/VANTOR/ORQ_COPY_OF_MODUS",
                            "/VANTOR/ORQ_HOSTS",
                            "/VANTOR/ORQ_LGIN",
                            "/VANTOR/ORQ_GET_TEXT",
                            "TLINE",
                            "BNRIV",
                            "TEXTPOOL",
                            "UBLKS",
                            "SOLI"};
  for (int i = 0; i < 13; ++i) {
    EXPECT_STREQ(exc_func[i], exempt[i]);
    EXPECT_EQ(check_abap_version(exempt[i]), 0) << exempt[i];
  }
  // A name in neither list is not let through by default; the test asks only for a nonzero result,
  // not for a particular one.
  EXPECT_NE(check_abap_version("/VANTOR/ORQ_OTHER"), 0);
  EXPECT_NE(check_abap_version("/VANTOR/ORQ_JOBS_X"), 0) << "names are compared whole";
}

}  // namespace
