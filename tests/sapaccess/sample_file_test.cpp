// The sample-data file: loading, its syntax errors, timed groups, rows spread
// over the file's hosts, filled fields, and its use by orq_data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstring>
#include <fstream>
#include <string>

#include "clock_testing.h"
#include "osk_time.h"
#include "qvn_records.h"
#include "scratch_dir.h"
#include "support.h"

using namespace sapaccess_test;
using namespace std::chrono_literals;

namespace {

// Drives the sample-data loader through orq_filedata, whose last argument picks the step: -1 loads
// the file named by QVNDATAFILE, -2 returns a function module's row count, and a positive index
// copies that row, counted from 1. A typical test writes a small file, loads it, asks for the
// count and then fetches rows. Modules without scope S get rows only after the host rows have been
// fetched, because those supply the hosts to spread over. The last tests call getvalue directly
// and read the same kind of file through orq_data.
constexpr const char* kHostsBlock =
    "*R3_FUNCTION_MODULE: /VANTOR/ORQ_HOSTS\n"
    "*R3_TABLE_SCOPE: S\n"
    "*R3_TABLE_STRUCTURE: CHAR(36),CHAR(4),CHAR(12),CHAR(70)\n"
    "DEV-SYS,SYS,620,devdb01\n"
    "DEV-app1_00,STCI,640,devdb01\n";

class SampleFile : public LibraryTest {
 protected:
  // Elapsed-time groups and time stamps depend on the clock, so it is pinned here and the tests
  // move it themselves with AdvanceTestClock.
  void SetUp() override {
    LibraryTest::SetUp();
    qvn::fw::SetTestClock(std::chrono::system_clock::now());
  }
  // The test clock is set through a free function and would outlive the fixture, so it is put back
  // before the base class tears down.
  void TearDown() override {
    qvn::fw::ResetClock();
    LibraryTest::TearDown();
  }
  // Each call makes a new file, so a test may write more than once. The temporary stream is
  // destroyed at the end of its statement, which flushes and closes the file before a load can
  // read it.
  std::string write(const std::string& text) {
    std::string path = scratch.file("sample_" + std::to_string(++written) + ".txt");
    std::ofstream(path) << text;
    env.set("QVNDATAFILE", path);
    return path;
  }
  // Loads, then fetches the host rows as the agent runtime does.
  void loadWithHosts(const std::string& rest) {
    write(std::string(kHostsBlock) + rest);
    ASSERT_EQ(orq_filedata("", nullptr, 0, -1), 0);
    int n = orq_filedata("/VANTOR/ORQ_HOSTS", nullptr, 0, -2);
    // The two data lines of kHostsBlock. A failed ASSERT returns from this helper only, so the
    // calling test still runs on.
    ASSERT_EQ(n, 2);
    // The content is thrown away. The fetches are made for their effect: without them a module of
    // host scope has a count of 0.
    orq_hosts_row_t row;
    for (int i = 1; i <= n; ++i)
      orq_filedata("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&row), sizeof row, i);
  }
  std::string rowText(int count, const char* function, int rowlen, int index) {
    (void)count;
    // Prefilled with '#' so that bytes orq_filedata leaves unwritten show up in a comparison
    // instead of passing for blanks or zeros.
    std::string row(static_cast<size_t>(rowlen), '#');
    orq_filedata(function, row.data(), rowlen, index);
    return row;
  }

  qvn::testing::ScratchDir scratch{"qvn_sample"};
  int written = 0;
};

// Two cases test the row length: 400 + 301 = 701 is too long, and 600 + 2147483647 does not fit a
// 32-bit int, so a wrapped, negative sum would slip under the limit. The last case shows that
// naming another module drops the structure of the one before, which leaves "abc" without one.
TEST_F(SampleFile, SyntaxErrorsAreReportedAndTheFileIsNotLoaded) {
  struct Case {
    const char* text;
    const char* line;
    const char* message;
    // Null means that the inserts are not checked for this case, not that they must be empty.
    const char* insert;
  } cases[] = {
      {"*R3_TABLE_STRUCTURE: CHAR(4)\n",
       "QVN0212  orq_filedata: Table structure defined before function module name.", "QVN0012",
       nullptr},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR4\n",
       "QVN0214  orq_filedata: Syntax error in structure line for function module /X/F1.",
       "QVN0014", "/X/F1"},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(4),INT(8)\n",
       "QVN0214  orq_filedata: Syntax error in structure line for function module /X/F1.",
       "QVN0014", "/X/F1"},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(0)\n",
       "QVN0214  orq_filedata: Syntax error in structure line for function module /X/F1.",
       "QVN0014", "/X/F1"},
      {"abc\n", "QVN0215  orq_filedata: Table data entered before function module name.", "QVN0015",
       nullptr},
      {"*R3_FUNCTION_MODULE: /X/F1\nabc\n",
       "QVN0016  orq_filedata: Table data entered before table structure.", "QVN0016", nullptr},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(400),CHAR(301)\na,b\n",
       "QVN0218  orq_filedata: Table data length greater than memory row length /X/F1.", "QVN0018",
       "/X/F1"},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(600),CHAR(2147483647)\na,b\n",
       "QVN0218  orq_filedata: Table data length greater than memory row length /X/F1.", "QVN0018",
       "/X/F1"},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(4),INT(4)\na,1,extra\n",
       "QVN0219  orq_filedata: More table data fields than table structure fields for /X/F1.",
       "QVN0019", "/X/F1"},
      {"*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(4)\n*R3_FUNCTION_MODULE: "
       "/X/F2\nabc\n",
       "QVN0016  orq_filedata: Table data entered before table structure.", "QVN0016", nullptr},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left in the library, so each file is judged on its own.
    qvn_sapaccess_reset_for_tests();
    write(c.text);
    Capture cap(0x80);
    EXPECT_EQ(orq_filedata("", nullptr, 0, -1), -1) << c.text;
    // Compares the whole trace, so a second error line after the first would fail the case too.
    EXPECT_EQ(cap.trace(), std::vector<std::string>{c.line}) << c.text;
    auto m = cap.messages();
    ASSERT_EQ(m.size(), 2u) << c.text;
    EXPECT_EQ(m[0].id, c.message);
    if (c.insert) {
      EXPECT_EQ(m[0].inserts, std::vector<std::string>{c.insert});
    }
    // The specific cause comes first and this general message follows it; the tests for unopenable
    // and unreadable files expect the same pair.
    EXPECT_EQ(m[1].id, "QVN0013");
  }
}

TEST_F(SampleFile, AFileThatCannotBeOpenedIsReported) {
  env.set("QVNDATAFILE", "/nonexistent/sample.txt");
  Capture cap(0x80);
  EXPECT_EQ(orq_filedata("", nullptr, 0, -1), -1);
  EXPECT_EQ(
      cap.trace(),
      std::vector<std::string>{
          "QVN0021  orq_filedata: Unable to open sample data input file /nonexistent/sample.txt."});
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "QVN0021");
  EXPECT_EQ(m[0].inserts, std::vector<std::string>{"/nonexistent/sample.txt"});
  EXPECT_EQ(m[1].id, "QVN0013");
}

TEST_F(SampleFile, AFifoIsRefusedLikeAFileThatCannotBeOpened) {
  const std::string fifo = scratch.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env.set("QVNDATAFILE", fifo);
  Capture cap(0x80);
  // Bounded: a load that waited for a writer is let go and fails the test.
  auto load = std::async(std::launch::async, [] { return orq_filedata("", nullptr, 0, -1); });
  // A plain open of a FIFO for reading blocks until a writer appears, which is why the load runs
  // on its own thread with a time limit.
  if (load.wait_for(10s) != std::future_status::ready) {
    // Opening the write end releases a reader stuck in open, and closing it again gives that
    // reader end of file. With O_NONBLOCK the open fails instead of hanging when no reader is
    // there, hence the check of w.
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the load waited on the FIFO";
  }
  EXPECT_EQ(load.get(), -1);
  EXPECT_EQ(cap.trace(),
            std::vector<std::string>{
                "QVN0021  orq_filedata: Unable to open sample data input file " + fifo + "."});
}

// A directory is a failed load, not an empty file that loaded (fgets ends on
// its read error as at the end of a file).
TEST_F(SampleFile, AFileThatCannotBeReadIsReported) {
  const std::string dir = scratch.file("dir");
  ::mkdir(dir.c_str(), 0700);
  env.set("QVNDATAFILE", dir);
  Capture cap(0x80);
  // On Linux a directory can be opened for reading and only the read fails, so the loader has to
  // check for a read error to return -1 here.
  EXPECT_EQ(orq_filedata("", nullptr, 0, -1), -1);
  EXPECT_EQ(cap.trace(),
            std::vector<std::string>{
                "QVN0021  orq_filedata: Unable to open sample data input file " + dir + "."});
  auto m = cap.messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].id, "QVN0021");
  EXPECT_EQ(m[0].inserts, std::vector<std::string>{dir});
  EXPECT_EQ(m[1].id, "QVN0013");
}

// Records of one module split by another module's records: only the module's
// own records are handed out, in file order.
TEST_F(SampleFile, AModuleSplitByAnotherHandsOutOnlyItsOwnRows) {
  write(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(8)\na1\na2\n"
      "*R3_FUNCTION_MODULE: /X/F2\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(8)\nb1\n"
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(8)\na3\n");
  ASSERT_EQ(orq_filedata("", nullptr, 0, -1), 0);
  ASSERT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 3);
  std::vector<std::string> got;
  // A row starts with 64 bytes of host name, then sampleno and rowno of 4 bytes each, so the
  // module's own fields begin at offset 72. With CHAR(8) the row is 80 bytes long.
  for (int i = 1; i <= 3; ++i) got.push_back(rowText(3, "/X/F1", 80, i).substr(72, 2));
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a2", "a3"}));
  ASSERT_EQ(orq_filedata("/X/F2", nullptr, 0, -2), 1);
  EXPECT_EQ(rowText(1, "/X/F2", 80, 1).substr(72, 2), "b1");
}

TEST_F(SampleFile, TheGroupHandedOutFollowsTheMinutesSinceTheLoad) {
  write(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(8)\n"
      "g0a\ng0b\n*ELAPSED_TIME: 5\ng5\n*ELAPSED_TIME: 10\ng10a\ng10b\ng10c\n"
      "*R3_FUNCTION_MODULE: /X/LATE\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: "
      "CHAR(8)\n*ELAPSED_TIME: 5\nlate\n");
  ASSERT_EQ(orq_filedata("", nullptr, 0, -1), 0);
  // Each advance adds to the ones before, giving 0, 299, 300, 600 and 4200 seconds since the load.
  // At 299 seconds the 5-minute group is not yet due, at 300 it replaces the first group, and at
  // 70 minutes the last group is still handed out.
  struct Step {
    std::chrono::seconds advance;
    int rows;
    const char* first;
    // Expected row count of /X/LATE, which has no rows before its first group falls due at 5
    // minutes.
    int late;
  } steps[] = {{0s, 2, "g0a", 0},
               {299s, 2, "g0a", 0},
               {1s, 1, "g5", 1},
               {300s, 3, "g10a", 1},
               {3600s, 3, "g10a", 1}};
  for (const Step& s : steps) {
    qvn::fw::AdvanceTestClock(s.advance);
    ASSERT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), s.rows);
    std::string row = rowText(s.rows, "/X/F1", 80, 1);
    // Data shorter than its CHAR field is padded with blanks: "g5" is followed by six.
    EXPECT_EQ(row.substr(72, 8), std::string(s.first) + std::string(8 - std::strlen(s.first), ' '));
    EXPECT_EQ(orq_filedata("/X/LATE", nullptr, 0, -2), s.late);
  }
}

TEST_F(SampleFile, RowsAreSpreadOverTheHostsUnlessScopeIsSystem) {
  loadWithHosts(
      "*R3_FUNCTION_MODULE: /X/PER_HOST\n*R3_TABLE_STRUCTURE: CHAR(5)\nr1\nr2\nr3\n"
      "*R3_FUNCTION_MODULE: /X/SYSTEM\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: "
      "CHAR(5)\ns1\ns2\ns3\n");
  // Three data lines times two hosts. The whole set is repeated host by host, so row 4 is r1
  // again, now for DEV-app1_00.
  ASSERT_EQ(orq_filedata("/X/PER_HOST", nullptr, 0, -2), 6);
  const char* expectHost[] = {"DEV-SYS",     "DEV-SYS",     "DEV-SYS",
                              "DEV-app1_00", "DEV-app1_00", "DEV-app1_00"};
  const char* expectData[] = {"r1   ", "r2   ", "r3   ", "r1   ", "r2   ", "r3   "};
  for (int i = 1; i <= 6; ++i) {
    std::string row = rowText(6, "/X/PER_HOST", 77, i);
    std::string host = expectHost[i - 1];
    EXPECT_EQ(row.substr(0, 64), host + std::string(64 - host.size(), ' ')) << i;
    EXPECT_EQ(row.substr(64, 8), std::string(8, '\0')) << "sampleno and rowno are 0";
    EXPECT_EQ(row.substr(72, 5), expectData[i - 1]) << i;
  }
  // With scope S the rows are not multiplied, and all three carry DEV-SYS, the first host fetched.
  ASSERT_EQ(orq_filedata("/X/SYSTEM", nullptr, 0, -2), 3);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(rowText(3, "/X/SYSTEM", 77, i).substr(0, 7), "DEV-SYS");
}

TEST_F(SampleFile, HostRowsAreHandedOutOnlyWithSystemScope) {
  // Neither module has a scope line, so the host rows themselves are withheld and /X/F1 has no
  // host to attach its row to.
  write(
      "*R3_FUNCTION_MODULE: /VANTOR/ORQ_HOSTS\n*R3_TABLE_STRUCTURE: CHAR(36),CHAR(4)\nDEV-SYS,SYS\n"
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_STRUCTURE: CHAR(5)\nr1\n");
  ASSERT_EQ(orq_filedata("", nullptr, 0, -1), 0);
  EXPECT_EQ(orq_filedata("/VANTOR/ORQ_HOSTS", nullptr, 0, -2), 0);
  EXPECT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 0) << "no host fetched: scope I has no rows";
}

TEST_F(SampleFile, HostRowsCarryTheSubnodeNameWhereTheAgentReadsIt) {
  loadWithHosts("");
  orq_hosts_row_t row;
  // Filled with 'x' so that the string comparisons below hold only if the fetch itself terminates
  // name and version.
  std::memset(&row, 'x', sizeof row);
  ASSERT_EQ(orq_filedata("/VANTOR/ORQ_HOSTS", nullptr, 0, -2), 2);
  orq_filedata("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&row), sizeof row, 2);
  EXPECT_STREQ(row.name, "DEV-app1_00");
  // The value fills all four bytes of its field, so it is compared by length and not as a
  // terminated string.
  EXPECT_EQ(std::string(row.prodcode, 4), "STCI");
  EXPECT_STREQ(row.version, "640");
}

TEST_F(SampleFile, MissingFieldsAreFilledByTheirTypeAndTimeStampsAreFreshAtEachRow) {
  auto t0 = qvn::fw::Now();
  loadWithHosts(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*ELAPSED_TIME: 0\n"
      "*R3_TABLE_STRUCTURE: CHAR(3),INT(4),HEX(2),NUMC(3),TIMF(16),TIMS(16),XTRA(2),INT(4)\n"
      "abcdef\n"
      "a,?,x,9,?,?,?,7\n");
  ASSERT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 2);
  // The fields add up to 50 bytes, which makes a row of 122.
  const int len = 72 + 3 + 4 + 2 + 3 + 16 + 16 + 2 + 4;
  std::string r1 = rowText(2, "/X/F1", len, 1);
  std::string d = r1.substr(72);
  EXPECT_EQ(d.substr(0, 3), "abc") << "a value longer than its field is cut";
  // The first line gives only one value. The missing INT and HEX fields become binary zeros, NUMC
  // becomes '0' characters, and the unknown type XTRA becomes blanks.
  EXPECT_EQ(d.substr(3, 4), std::string(4, '\0'));
  EXPECT_EQ(d.substr(7, 2), std::string(2, '\0'));
  EXPECT_EQ(d.substr(9, 3), "000");
  EXPECT_EQ(d.substr(12, 16), qvn::fw::FormatTimeStamp(t0));
  // TIMS lies 45 seconds before the hand-out. The clock has not moved since the load, so that is
  // t0 - 45s here.
  EXPECT_EQ(d.substr(28, 16), qvn::fw::FormatTimeStamp(t0 - 45s));
  EXPECT_EQ(d.substr(44, 2), "  ");
  qvn::fw::AdvanceTestClock(10s);
  std::string r2 = rowText(2, "/X/F1", len, 2).substr(72);
  EXPECT_EQ(r2.substr(0, 3), "a  ");
  EXPECT_EQ(r2.substr(7, 2), "x ");
  // A NUMC value that is present is padded with blanks on the right, not with leading zeros.
  EXPECT_EQ(r2.substr(9, 3), "9  ");
  EXPECT_EQ(r2.substr(12, 16), qvn::fw::FormatTimeStamp(t0)) << "the load time stays";
  EXPECT_EQ(r2.substr(28, 16), qvn::fw::FormatTimeStamp(t0 + 10s - 45s))
      << "replaced at the hand-out";
  int seven;
  // Offset 46 is the sum of the seven fields before it and is not aligned for an int, so the bytes
  // are copied out.
  std::memcpy(&seven, r2.data() + 46, 4);
  EXPECT_EQ(seven, 7);
}

TEST_F(SampleFile, BackslashesBecomeLineFeedsExceptInTheLastFifteenBytes) {
  loadWithHosts(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(20)\na\\b         "
      "      \\x\n");
  ASSERT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 1);
  // The data fills its 20 bytes exactly. The first backslash is at offset 73 and is replaced; the
  // second is at 90, within the last fifteen bytes of the 92-byte row (77 to 91), and stays.
  std::string row = rowText(1, "/X/F1", 92, 1);
  EXPECT_EQ(row.substr(72, 3), "a\nb");
  EXPECT_EQ(row.substr(90, 1), "\\");
}

TEST_F(SampleFile, TrailingBlanksAndCommasGoAndIndentedLinesAreSkipped) {
  loadWithHosts(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(2),CHAR(2)\n"
      "a,b , ,  \n"
      " this line is skipped\n"
      "# and this one\n"
      "c,,d\n");
  ASSERT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 2);
  EXPECT_EQ(rowText(2, "/X/F1", 76, 1).substr(72), "a b ");
  // A comma right after a comma stays at the front of the next value.
  EXPECT_EQ(rowText(2, "/X/F1", 76, 2).substr(72), "c ,d");
}

TEST_F(SampleFile, NamingTheSameModuleAgainKeepsItsStructure) {
  // The second block has no structure line, yet "cd" is accepted because the module has not
  // changed.
  loadWithHosts(
      "*R3_FUNCTION_MODULE: /X/F1\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(2)\nab\n"
      "*R3_FUNCTION_MODULE: /X/F1\ncd\n");
  EXPECT_EQ(orq_filedata("/X/F1", nullptr, 0, -2), 2);
}

TEST_F(SampleFile, ExcessRowsAndHostsAreDroppedWithTheirMessages) {
  std::string text =
      "*R3_FUNCTION_MODULE: /VANTOR/ORQ_HOSTS\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(36)\n";
  for (int i = 1; i <= 51; ++i) text += "H" + std::to_string(i) + "\n";
  text += "*R3_FUNCTION_MODULE: /X/MANY\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: CHAR(4)\n";
  for (int i = 1; i <= 1000; ++i) text += std::to_string(i) + "\n";
  write(text);
  Capture cap(0x90);
  ASSERT_EQ(orq_filedata("", nullptr, 0, -1), 0);
  EXPECT_TRUE(
      cap.traced("QVN0220  orq_filedata: Too many data rows - excess rows ignored /X/MANY."));
  ASSERT_EQ(cap.messages("QVN0020").size(), 1u);
  // The limit of 1000 rows covers the whole file, not each module: the 51 host rows use up part of
  // it and leave 949 for /X/MANY. The 51 rows dropped give a single message.
  EXPECT_EQ(orq_filedata("/X/MANY", nullptr, 0, -2), 1000 - 51);

  ASSERT_EQ(orq_filedata("/VANTOR/ORQ_HOSTS", nullptr, 0, -2), 51);
  char row[36];
  // The count still includes all 51 hosts; the excess matters when the rows are fetched and the
  // hosts are taken from them.
  for (int i = 1; i <= 51; ++i) orq_filedata("/VANTOR/ORQ_HOSTS", row, sizeof row, i);
  EXPECT_TRUE(cap.traced("QVN0222  orq_filedata: Too many hosts defined - some hosts ignored."));
  EXPECT_EQ(cap.messages("QVN0022").size(), 1u);
  ASSERT_EQ(orq_filedata("/X/MANY", nullptr, 0, -2), 1000 - 51);
  EXPECT_EQ(rowText(0, "/X/MANY", 76, 1).substr(0, 3), "H1 ");
}

TEST_F(SampleFile, GetvalueAndStrrev) {
  char line[] = "*K: one two,three";
  // Points at the terminating null, since sizeof counts it. getvalue ends each value inside the
  // buffer, so the line must be a writable array, and the next call resumes from the value
  // returned.
  const char* end = line + sizeof line - 1;
  char* v = getvalue(line, "*K:", 0, end);
  EXPECT_STREQ(v, "one");
  v = getvalue(v, v, 1, end);
  EXPECT_STREQ(v, "two");
  v = getvalue(v, v, 1, end);
  EXPECT_STREQ(v, "three");
  // Asked for the value after the last one: empty, nothing past the line read.
  v = getvalue(v, v, 1, end);
  EXPECT_STREQ(v, "");
  EXPECT_EQ(v, end);
  v = getvalue(v, v, 1, end);
  EXPECT_EQ(v, end);
  char text[] = "abcdef";
  EXPECT_STREQ(_strrev(text), "fedcba");
}

// A value that ran to the end of one line leaves nothing behind that changes
// how the next line in the same buffer is read.
TEST_F(SampleFile, GetvalueRemembersNothingOfAnEarlierLine) {
  char buffer[16] = "abc";
  char* v = getvalue(buffer, "", 0, buffer + 3);
  EXPECT_STREQ(v, "abc");
  EXPECT_EQ(getvalue(v, v, 0, buffer + 3), buffer + 3);

  // Offset 3 was the end of the first line and is now a comma with a value behind it. An end
  // remembered from the earlier calls would hide "d".
  std::strcpy(buffer, "abc,d");
  const char* end = buffer + 5;
  v = getvalue(buffer, "", 0, end);
  EXPECT_STREQ(v, "abc");
  v = getvalue(v, v, 0, end);
  EXPECT_STREQ(v, "d");
  EXPECT_EQ(getvalue(v, v, 0, end), end);
}

// --- through orq_data ---------------------------------------------------------

TEST_F(SampleFile, OrqDataServesHostsAndExemptModulesAndRefusesTableModules) {
  write(std::string(kHostsBlock) +
        "*R3_FUNCTION_MODULE: /VANTOR/ORQ_GET_TEXT\n*R3_TABLE_SCOPE: S\n*R3_TABLE_STRUCTURE: "
        "CHAR(8)\nhello\n"
        "*R3_FUNCTION_MODULE: /VANTOR/ORQ_JOBS\n*R3_TABLE_STRUCTURE: CHAR(8)\njob\n");
  Capture cap;
  orq_hosts_row_t host;
  std::vector<std::string> names;
  int rc;
  // orq_data hands out one row per call with 0, then returns 1 once the set is used up.
  while ((rc = orq_data("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&host), sizeof host, " x",
                        "620", "", "")) == 0)
    names.push_back(host.name);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(names, (std::vector<std::string>{"DEV-SYS", "DEV-app1_00"}));
  EXPECT_TRUE(cap.traced("QVN0000  orq_data: Returning row 2 of 2 "));

  char row[80];
  EXPECT_EQ(orq_data("/VANTOR/ORQ_GET_TEXT", row, sizeof row, "900", "E", "", ""), 0);
  EXPECT_EQ(std::string(row, 7), "DEV-SYS");
  EXPECT_EQ(std::string(row + 72, 8), "hello   ");
  EXPECT_EQ(orq_data("/VANTOR/ORQ_GET_TEXT", row, sizeof row, "900", "E", "", ""), 1);

  // The file holds a structure and a row for this module, but orq_data refuses it all the same.
  EXPECT_EQ(orq_data("/VANTOR/ORQ_JOBS", row, sizeof row, " DEV-SYS", "", "", ""), -1);
  EXPECT_STREQ(agent_message[1].text, "ABAP version check error for function: /VANTOR/ORQ_JOBS");
  EXPECT_STREQ(agent_message[1].id, "QVN5001E");
  EXPECT_EQ(Rfchandle, 0u) << "no connection in sample-data mode";
}

TEST_F(SampleFile, AMalformedFileSwitchesSampleModeOff) {
  write("*R3_TABLE_STRUCTURE: CHAR(4)\n");
  // With sample mode off, orq_data tries a real connection. These settings send it to a local port
  // where it fails, and the -300 expected below shows that the attempt was made.
  env.set("SAPHOST1", "127.0.0.1");
  env.set("SAPGATEWAYSERVICE", "1");  // nothing listens there
  env.set("SAPSYSTEMNUMBER", "00");
  Capture cap;
  orq_hosts_row_t host;
  EXPECT_EQ(orq_data("/VANTOR/ORQ_HOSTS", reinterpret_cast<char*>(&host), sizeof host, " x", "620",
                     "", ""),
            -300);
  EXPECT_EQ(cap.messages("QVN0013").size(), 1u);
}

}  // namespace
