// Round trips through the RFC library against the simulated SAP system.
#include "itab.h"
#include "trace.h"
#include "saprfc.h"
#include "fake_rfc_server.h"
#include "sapsim_fixture.h"
#include "scratch_dir.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace qvn;
using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

// Drives the RFC client library through opens, calls, tables and failures, and checks both what
// the caller gets and what the partner recorded. Most tests share a fixture that starts a
// simulator, registers an error handler and closes leftover handles; a test registers handler
// functions or arms faults through control(), makes its calls, then reads the journal. Tests of
// secrets and trace files start their own simulator, because the trace directory must be set
// before it and the first open. A global environment sets a two-second RFC timeout before the
// first test runs.
class TimeoutEnv : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("QVN_RFC_TIMEOUT", "2", 1); }
};
// Registered during static initialization, since gtest must know an environment before it runs the
// tests. gtest takes ownership and deletes the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TimeoutEnv);

std::atomic<int> g_fatalCalls{0};
// Holds a copy, so the text can be examined after the handler has returned.
std::string g_fatalText;
// Returns instead of ending the process, so the library call that met the fatal error can still
// return a code for the test to check.
void countingHandler(char* text) {
  g_fatalText = text;
  ++g_fatalCalls;
}

// Owns one internal table and the array that passes it to a call; the zeroed second entry ends
// that array. Not to be copied, since both copies would delete the same handle.
struct Table {
  RFC_TABLE t[2]{};
  Table(const char* name, unsigned leng, RFC_TYPEHANDLE type = 0) {
    t[0].name = name;
    t[0].nlen = static_cast<unsigned>(std::strlen(name));
    t[0].type = type;
    t[0].leng = leng;
    t[0].ithandle = ItCreate(name, leng, 0, 0);
  }
  ~Table() { ItDelete(t[0].ithandle); }
  ITAB_H it() const { return t[0].ithandle; }
  // Lines count from 1. A missing line is recorded as a test failure and comes back as a string of
  // NULs.
  std::string row(unsigned i) const {
    std::string r(t[0].leng, '\0');
    EXPECT_EQ(ItCpyLine(t[0].ithandle, i, r.data()), 0);
    return r;
  }
};

// Keeps the pointers it is given, so name and value must live until the call is over. leng is the
// size of the value in bytes, without a terminator for text.
RFC_PARAMETER param(const char* name, RFC_TYPEHANDLE type, void* addr, unsigned leng) {
  return RFC_PARAMETER{name, static_cast<unsigned>(std::strlen(name)), type, leng, addr};
}

class RfcRoundTrip : public ::testing::Test {
 protected:
  RfcRoundTrip() {
    RFC_ENV env{countingHandler, nullptr};
    RfcEnvironment(&env);
  }
  // Runs while sap_ still exists, as members are destroyed after this body, so the closes reach a
  // live simulator. RfcClose can throw, and an exception leaving a destructor would end the whole
  // test program; hence the catch for each handle.
  ~RfcRoundTrip() override {
    for (RFC_HANDLE h : handles_) {
      try {
        RfcClose(h);
      } catch (const RfcLibraryException&) {
      }
    }
  }
  // A failed open is recorded and returns 0, and just the nonzero handles are kept for closing. A
  // test that closes a handle itself clears handles_ afterwards.
  RFC_HANDLE open(const std::string& cs) {
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), &ei);
    EXPECT_NE(h, 0u) << ei.key << ": " << ei.message;
    if (h) handles_.push_back(h);
    return h;
  }
  // exception_ carries over from one call to the next. A test that wants to see that a call leaves
  // it alone must first set it back to " ".
  RFC_RC call(RFC_HANDLE h, const char* fm, RFC_PARAMETER* exp = nullptr,
              RFC_PARAMETER* imp = nullptr, RFC_TABLE* tabs = nullptr) {
    return RfcCallReceive(h, fm, exp, imp, tabs, &exception_);
  }

  SapSimFixture sap_;
  std::vector<RFC_HANDLE> handles_;
  char* exception_ = const_cast<char*>(" ");
};

TEST_F(RfcRoundTrip, OpenVerifyAndAttributes) {
  // Index 1 picks the second application server, which the partner host devapp2 and the journal's
  // server name confirm below.
  RFC_HANDLE h = open(sap_.connectString(1));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(RfcIsValidHandle(h), 0);
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
  RFC_ATTRIBUTES a;
  ASSERT_EQ(RfcGetAttributes(h, &a), 0);
  EXPECT_STREQ(a.sysid, "DEV");
  EXPECT_STREQ(a.partner_host, "devapp2");
  EXPECT_STREQ(a.client, "001");
  EXPECT_STREQ(a.user, kDemoUser);
  RFC_STATISTIC st;
  ASSERT_EQ(RfcStatistic(h, &st), 0);
  // Just the function call counts: the open and the request for attributes do not raise the
  // number.
  EXPECT_EQ(st.calls, 1.0);
  EXPECT_STREQ(st.funcname, "/VANTOR/ORQ_VERIFY_LOGON");
  auto opens = sap_.journal().entries();
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.front().kind, "open");
  EXPECT_EQ(opens.front().server, "devapp2_DEV_00");
  EXPECT_EQ(opens.front().result.rfind("ok", 0), 0u);
}

// A structure with gaps: rows arrive packed and are laid out with every INT
// on a 4-byte boundary.
TEST_F(RfcRoundTrip, InstalledStructureRealignsInts) {
  struct Rec {
    char a[3];
    int n1;
    char b[1];
    int n2;
    char c[2];
  };
  // Pins the layout the test relies on. Packed, the fields start at 0, 3, 7, 8 and 12 and take 14
  // bytes; in the struct they start at 0, 4, 8, 12 and 16, with gaps at byte 3, bytes 9 to 11 and
  // the last two bytes.
  static_assert(sizeof(Rec) == 20 && offsetof(Rec, n1) == 4 && offsetof(Rec, n2) == 12 &&
                offsetof(Rec, c) == 16);
  sap_.functions().add("/TEST/GAPPY", [](CallContext& ctx) {
    Rows& r = ctx.resultTable();
    for (int i = 0; i < 3; ++i) {
      std::string row = "ab" + std::to_string(i);
      char n[4];
      // Integers travel in little-endian order, so the handler writes them that way whatever the
      // machine's own order is.
      wire::putLE32(n, 1000 + i);
      row.append(n, 4);
      row += "x";
      wire::putLE32(n, -i);
      row.append(n, 4);
      row += "yz";
      r.add(row);
    }
  });
  RFC_TYPE_ELEMENT e[] = {{"A", TYPC_CHAR, 3, 0},
                          {"N1", TYPC_INT, 4, 0},
                          {"B", TYPC_CHAR, 1, 0},
                          {"N2", TYPC_INT, 4, 0},
                          {"C", TYPC_CHAR, 2, 0}};
  RFC_TYPEHANDLE th = 0;
  ASSERT_EQ(RfcInstallStructure("/TEST/GAPPY", e, 5, &th), RFC_OK);
  RFC_HANDLE h = open(sap_.connectString());
  Table t("ORQ_RESULT", sizeof(Rec), th);
  ASSERT_EQ(call(h, "/TEST/GAPPY", nullptr, nullptr, t.t), RFC_OK);
  ASSERT_EQ(ItFill(t.it()), 3u);
  for (unsigned i = 1; i <= 3; ++i) {
    Rec r;
    // The fill makes untouched bytes visible: a gap the library skipped would read 0x55 instead of
    // the zero expected below.
    std::memset(&r, 0x55, sizeof r);
    ASSERT_EQ(ItCpyLine(t.it(), i, &r), 0);
    EXPECT_EQ(std::string(r.a, 3), "ab" + std::to_string(i - 1));
    EXPECT_EQ(r.n1, 1000 + static_cast<int>(i) - 1);
    EXPECT_EQ(r.b[0], 'x');
    EXPECT_EQ(r.n2, -static_cast<int>(i - 1));
    EXPECT_EQ(std::string(r.c, 2), "yz");
    const char* raw = reinterpret_cast<const char*>(&r);
    EXPECT_EQ(std::string(raw + 9, 3), std::string(3, '\0'));  // gap bytes belong to no field
  }
  auto calls = sap_.journal().calls("/TEST/GAPPY");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_NE(calls[0].value("ORQ_RESULT"), nullptr);
  EXPECT_EQ(calls[0].value("ORQ_RESULT")->length, 14u);  // the library sent the packed width
}

// A large result stays in the answer it arrived in and is converted as it is
// read; whatever the size, a table keeps its rows through later calls on the
// same connection and through the calls that need them in a block (get, put,
// append), and gives them up when freed.
TEST_F(RfcRoundTrip, RowsOfSmallAndLargeAnswersSurviveLaterCallsAndEdits) {
  struct Rec {
    char a[3];
    int n;
    char b[2];
  };
  // Packed, a row takes 3 + 4 + 2 = 9 bytes; laid out it takes 12, with gaps at byte 3 and at
  // bytes 10 and 11.
  static_assert(sizeof(Rec) == 12 && offsetof(Rec, n) == 4 && offsetof(Rec, b) == 8);
  // ORQ_NUMBER: rows; ORQ_BASE: the first row's number.
  sap_.functions().add("/TEST/MANY", [](CallContext& ctx) {
    Rows& r = ctx.resultTable();
    const int32_t rows = ctx.number("ORQ_NUMBER").value_or(0),
                  base = ctx.number("ORQ_BASE").value_or(0);
    for (int32_t i = 0; i < rows; ++i) {
      // The label is the number modulo 100, padded to three characters: 5 gives "r5 ", 123 gives
      // "r23". It lets the text and the integer of a row be checked against each other.
      std::string row = "r" + std::to_string((base + i) % 100);
      row.resize(3, ' ');
      char n[4];
      wire::putLE32(n, base + i);
      row.append(n, 4);
      row += "zz";
      r.add(row);
    }
  });
  RFC_TYPE_ELEMENT e[] = {{"A", TYPC_CHAR, 3, 0}, {"N", TYPC_INT, 4, 0}, {"B", TYPC_CHAR, 2, 0}};
  RFC_TYPEHANDLE th = 0;
  ASSERT_EQ(RfcInstallStructure("/TEST/MANY", e, 3, &th), RFC_OK);
  RFC_HANDLE h = open(sap_.connectString());
  // rows and base are the lambda's own copies, so their addresses stay valid for the call and the
  // caller's loop variable is left alone.
  auto fetch = [&](Table& t, int32_t rows, int32_t base) {
    RFC_PARAMETER exp[] = {
        param("ORQ_NUMBER", TYPC_INT, &rows, 4), param("ORQ_BASE", TYPC_INT, &base, 4), {}};
    return call(h, "/TEST/MANY", exp, nullptr, t.t);
  };
  auto expectRow = [](const Rec& r, int32_t number) {
    std::string a = "r" + std::to_string(number % 100);
    a.resize(3, ' ');
    EXPECT_EQ(std::string(r.a, 3), a);
    EXPECT_EQ(r.n, number);
    EXPECT_EQ(std::string(r.b, 2), "zz");
    // Byte 3 and bytes 10 and 11 belong to no field and must have been cleared over the 0x55 fill.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r) + 3, 1), std::string(1, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r) + 10, 2), std::string(2, '\0'));
  };
  // Three rows make 27 bytes and 20000 rows make 180000, so both ways of keeping an answer are run
  // through the same checks.
  for (int32_t rows : {3, 20000}) {  // 9 bytes a row: the second answer is well above 64 KB
    SCOPED_TRACE(rows);
    // Both tables are filled before either is read. If the first still leaned on a buffer of the
    // connection, the second answer would have overwritten it; the bases 0 and 500000 make such a
    // mix-up visible.
    Table first("ORQ_RESULT", sizeof(Rec), th), second("ORQ_RESULT", sizeof(Rec), th);
    ASSERT_EQ(fetch(first, rows, 0), RFC_OK);
    ASSERT_EQ(fetch(second, rows, 500000), RFC_OK);
    ASSERT_EQ(ItFill(first.it()), static_cast<unsigned>(rows));
    // First, second, middle and last row. With three rows the middle is row 1 again, which does no
    // harm.
    for (int32_t i : {0, 1, rows / 2, rows - 1}) {
      Rec r;
      std::memset(&r, 0x55, sizeof r);
      ASSERT_EQ(ItCpyLine(first.it(), static_cast<unsigned>(i + 1), &r), 0);
      expectRow(r, i);
      ASSERT_EQ(ItCpyLine(second.it(), static_cast<unsigned>(i + 1), &r), 0);
      expectRow(r, 500000 + i);
    }
    // The row pointer of the block holds what the copy gave.
    auto* last = static_cast<Rec*>(ItGetLine(first.it(), static_cast<unsigned>(rows)));
    ASSERT_NE(last, nullptr);
    expectRow(*last, rows - 1);
    Rec put;
    std::memset(&put, 0, sizeof put);
    put.n = -1;
    ASSERT_EQ(ItPutLine(second.it(), 1, &put), 0);
    ASSERT_NE(ItAppLine(second.it()), nullptr);
    ASSERT_EQ(ItFill(second.it()), static_cast<unsigned>(rows + 1));
    Rec r;
    ASSERT_EQ(ItCpyLine(second.it(), 1, &r), 0);
    EXPECT_EQ(r.n, -1);
    ASSERT_EQ(ItCpyLine(second.it(), 2, &r), 0);
    expectRow(r, 500001);
    ASSERT_EQ(ItCpyLine(second.it(), static_cast<unsigned>(rows + 1), &r), 0);
    EXPECT_EQ(r.n, 0);
    // Freeing drops the rows but not the table: the handle still answers, with a count of 0 and -1
    // for a copy, until Table's destructor deletes it.
    EXPECT_EQ(ItFree(first.it()), 0);
    EXPECT_EQ(ItFill(first.it()), 0u);
    EXPECT_EQ(ItCpyLine(first.it(), 1, &r), -1);
  }
}

// Without a type handle rows are copied as they come: cut or zero-filled.
TEST_F(RfcRoundTrip, TableWithoutTypeHandleCopiesRawRows) {
  sap_.functions().add("/TEST/RAW", [](CallContext& ctx) {
    Rows& r = ctx.resultTable();
    // The row width is set first, as the rows are six bytes wide while the callers' tables are
    // eight and four.
    r.width = 6;
    r.add("abcdef");
    // The explicit length keeps the NUL bytes inside the row; a plain C string would end at the
    // first one.
    r.add(std::string("\x01\x02\0\0\xff\x7f", 6));
  });
  RFC_HANDLE h = open(sap_.connectString());
  Table wide("ORQ_RESULT", 8);
  ASSERT_EQ(call(h, "/TEST/RAW", nullptr, nullptr, wide.t), RFC_OK);
  ASSERT_EQ(ItFill(wide.it()), 2u);
  EXPECT_EQ(wide.row(1), std::string("abcdef\0\0", 8));
  EXPECT_EQ(wide.row(2), std::string("\x01\x02\0\0\xff\x7f\0\0", 8));
  Table narrow("ORQ_RESULT", 4);
  ASSERT_EQ(call(h, "/TEST/RAW", nullptr, nullptr, narrow.t), RFC_OK);
  EXPECT_EQ(narrow.row(1), "abcd");
  // The same for a result large enough to stay in its answer.
  sap_.functions().add("/TEST/RAWMANY", [](CallContext& ctx) {
    Rows& r = ctx.resultTable();
    r.width = 6;
    for (int i = 0; i < 20000; ++i)
      r.add(i % 2 ? "abcdef" : std::string("\x01\x02\0\0\xff\x7f", 6));
  });
  Table manyWide("ORQ_RESULT", 8), manyNarrow("ORQ_RESULT", 4);
  ASSERT_EQ(call(h, "/TEST/RAWMANY", nullptr, nullptr, manyWide.t), RFC_OK);
  ASSERT_EQ(call(h, "/TEST/RAWMANY", nullptr, nullptr, manyNarrow.t), RFC_OK);
  ASSERT_EQ(ItFill(manyWide.it()), 20000u);
  EXPECT_EQ(manyWide.row(2), std::string("abcdef\0\0", 8));
  EXPECT_EQ(manyWide.row(19999), std::string("\x01\x02\0\0\xff\x7f\0\0", 8));
  EXPECT_EQ(manyNarrow.row(20000), "abcd");
  // Reads through the row pointer this time, which must show the same zero-filled row as the
  // copies above.
  EXPECT_EQ(std::string(static_cast<char*>(ItGetLine(manyWide.it(), 1)), 8),
            std::string("\x01\x02\0\0\xff\x7f\0\0", 8));
}

TEST_F(RfcRoundTrip, ParametersArriveDecodedAndImportsAreFilled) {
  sap_.functions().add("/TEST/ECHO", [](CallContext& ctx) {
    ctx.setText("ORQ_RETCODE", ctx.text("ORQ_TEXT"));
    // Without the input number the result is -1 * 2 = -2. The second call below gets that, as it
    // sends just the text.
    ctx.setInt("ORQ_NUMBER_OUT", ctx.number("ORQ_NUMBER_IN").value_or(-1) * 2);
    Rows* in = ctx.table("ORQ_LINES");
    // The second call passes no table, so the pointer has to be tested.
    if (in) {
      // Copied out before add changes the rows. Rows are numbered from 0 on this side, unlike the
      // lines of the caller's table.
      std::string first(in->row(0));
      in->add(first);  // tables are in/out
    }
  });
  RFC_HANDLE h = open(sap_.connectString());
  char text[] = "hello";
  int number = 21;
  // Blank-filled to its full 594 bytes, of which the journal must report the whole length.
  char logon[594];
  std::memset(logon, ' ', sizeof logon);
  std::memcpy(logon, "DEV", 3);
  RFC_PARAMETER exp[] = {param("ORQ_TEXT", TYPC_CHAR, text, 5),
                         param("ORQ_NUMBER_IN", TYPC_INT, &number, 4),
                         param("ORQ_LOGON", TYPC_CHAR, logon, 594),
                         {}};
  // Five bytes, of which four are offered to the call. The last one stays NUL, so the buffer can
  // be compared as a C string after being filled to the brim.
  char ret[5] = "0012";
  int out = 0;
  RFC_PARAMETER imp[] = {
      param("ORQ_RETCODE", TYPC_CHAR, ret, 4), param("ORQ_NUMBER_OUT", TYPC_INT, &out, 4), {}};
  Table lines("ORQ_LINES", 10);
  std::memcpy(ItAppLine(lines.it()), "line one  ", 10);
  ASSERT_EQ(call(h, "/TEST/ECHO", exp, imp, lines.t), RFC_OK);
  EXPECT_STREQ(ret, "hell");  // cut to the caller's length
  EXPECT_EQ(out, 42);
  ASSERT_EQ(ItFill(lines.it()), 2u);
  EXPECT_EQ(lines.row(2), "line one  ");

  // A shorter text is blank-padded to the caller's length.
  char two[] = "ab";
  RFC_PARAMETER exp2[] = {param("ORQ_TEXT", TYPC_CHAR, two, 2), {}};
  ASSERT_EQ(call(h, "/TEST/ECHO", exp2, imp, nullptr), RFC_OK);
  EXPECT_STREQ(ret, "ab  ");

  auto calls = sap_.journal().calls("/TEST/ECHO");
  ASSERT_EQ(calls.size(), 2u);
  const JournalValue* n = calls[0].value("ORQ_NUMBER_IN");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->isInt);
  EXPECT_EQ(n->number, 21);
  EXPECT_EQ(calls[0].value("ORQ_TEXT")->text, "hello");
  EXPECT_EQ(calls[0].value("ORQ_LOGON")->length, 594u);
  EXPECT_NE(calls[0].line().find("ORQ_NUMBER_IN=21"), std::string::npos);
  EXPECT_NE(calls[0].line().find("ORQ_TEXT=\"hello\""), std::string::npos);
}

TEST_F(RfcRoundTrip, LogonGroupOpenGoesThroughTheMessageServer) {
  RFC_HANDLE h = open(sap_.groupConnectString("SPACE"));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
  RFC_ATTRIBUTES a;
  ASSERT_EQ(RfcGetAttributes(h, &a), 0);
  EXPECT_STREQ(a.partner_host, "devapp3");
  EXPECT_STREQ(a.logon_group, "SPACE");
  auto e = sap_.journal().entries();
  // The order matters: the message server's lookup is journalled before the open at the server it
  // named.
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[0].kind, "mslookup");
  EXPECT_EQ(e[0].value("GROUP")->text, "SPACE");
  EXPECT_EQ(e[1].kind, "open");
  EXPECT_EQ(e[1].server, "devapp3_DEV_00");
}

TEST_F(RfcRoundTrip, LogonGroupWithRouteStringAndFailures) {
  std::string cs =
      groupConnectString("127.0.0.1", sap_.messageServerPort(), "/H/saprouter/S/3299/H/DEV",
                         "PUBLIC", kDemoUser, kDemoPassword);
  RFC_HANDLE h = open(cs);
  ASSERT_NE(h, 0u);
  RFC_ATTRIBUTES a;
  ASSERT_EQ(RfcGetAttributes(h, &a), 0);
  // The part of the host string up to and including the last "/H/" is the route; the "DEV" behind
  // it is the system and is left out.
  EXPECT_STREQ(a.route_string, "/H/saprouter/S/3299/H/");
  EXPECT_EQ(sap_.journal().entries()[0].value("ROUTE")->text, "/H/saprouter/S/3299/H/");

  RFC_ERROR_INFO_EX ei{};
  EXPECT_EQ(RfcOpenEx(sap_.groupConnectString("NOGROUP").c_str(), &ei), 0u);
  EXPECT_STREQ(ei.key, "RFC_ERROR_COMMUNICATION");
  // The message names the group asked for, so a misspelt group can be told from a network failure
  // with the same key.
  EXPECT_NE(std::string(ei.message).find("NOGROUP"), std::string::npos);

  // SPACE is served by devapp3, as the test above shows, so taking that server down makes the
  // group's open fail though the message server still runs.
  sap_.control("server down devapp3_DEV_00");
  EXPECT_EQ(RfcOpenEx(sap_.groupConnectString("SPACE").c_str(), &ei), 0u);
  EXPECT_STREQ(ei.key, "RFC_ERROR_COMMUNICATION");
  sap_.control("msgserver down");
  EXPECT_EQ(RfcOpenEx(sap_.groupConnectString("PUBLIC").c_str(), &ei), 0u);
  EXPECT_STREQ(ei.key, "RFC_ERROR_COMMUNICATION");
  // Brings back both the application server and the message server, as the open through the group
  // needs the two of them.
  sap_.control("reset");
  EXPECT_NE(open(sap_.groupConnectString("SPACE")), 0u);
}

struct LogonCase {
  const char* user;
  const char* password;
  const char* client;
  bool ok;
  // Compared just when the logon is refused; the accepted cases leave it empty.
  const char* messagePart;
};

TEST_F(RfcRoundTrip, LogonChecksUserPasswordAndClient) {
  // An unknown user, a wrong password, an empty password and a user absent from the client share
  // one message, so it does not tell which part was wrong. A locked user and an unavailable client
  // have messages of their own.
  const LogonCase cases[] = {
      {kDemoUser, kDemoPassword, "001", true, ""},
      {"demo", kDemoPassword, "001", true, ""},  // user names ignore case
      {kDemoUser, "demo2pass", "001", false, "Name or password is incorrect"},
      {kDemoUser, "", "001", false, "Name or password is incorrect"},
      {"NOBODY", kDemoPassword, "001", false, "Name or password is incorrect"},
      {kUpperUser, "upperpass", "001", false, "Name or password is incorrect"},
      {kUpperUser, kUpperPassword, "001", true, ""},
      {kUpperUser, kUpperPassword, "000", false, "Name or password is incorrect"},
      {kLockedUser, kLockedPassword, "001", false, "locked"},
      {kDemoUser, kDemoPassword, "999", false, "Client 999 is not available"},
  };
  for (const auto& c : cases) {
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(sap_.connectString(0, c.user, c.password, c.client).c_str(), &ei);
    EXPECT_EQ(h != 0, c.ok) << c.user << "/" << c.password << "/" << c.client;
    if (h) {
      RfcClose(h);
    } else {
      EXPECT_STREQ(ei.key, "RFC_ERROR_LOGON_FAILURE") << c.user;
      EXPECT_EQ(ei.group, RFC_ERROR_GROUP_LOGON_FAILURE);
      EXPECT_NE(std::string(ei.message).find(c.messagePart), std::string::npos) << ei.message;
      RFC_ERROR_INFO info;
      // RfcLastError must agree with the details the open handed back directly.
      RfcLastError(&info);
      EXPECT_STREQ(info.key, "RFC_ERROR_LOGON_FAILURE");
    }
  }
}

TEST_F(RfcRoundTrip, ServerDownRefusesAndOtherServersServe) {
  // Names the server by address, while the command below brings it back by name. Server 1 goes on
  // serving, so just the first server is taken down.
  sap_.control("server down 127.0.0.1");
  RFC_ERROR_INFO_EX ei{};
  EXPECT_EQ(RfcOpenEx(sap_.connectString(0).c_str(), &ei), 0u);
  EXPECT_STREQ(ei.key, "RFC_ERROR_COMMUNICATION");
  EXPECT_EQ(ei.group, RFC_ERROR_GROUP_COMMUNICATION);
  RFC_HANDLE h = open(sap_.connectString(1));
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
  sap_.control("server up devapp1_DEV_00");
  EXPECT_NE(open(sap_.connectString(0)), 0u);
}

TEST_F(RfcRoundTrip, ServerDownDropsOpenConnections) {
  RFC_HANDLE h = open(sap_.connectString(0));
  ASSERT_EQ(RfcIsValidHandle(h), 0);
  sap_.control("server down devapp1_DEV_00");
  // The loss reaches the client some time after the command returns, so the handle is polled
  // instead of checked once.
  EXPECT_TRUE(waitUntil([&] { return RfcIsValidHandle(h) != 0; }));
  EXPECT_NE(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
}

TEST_F(RfcRoundTrip, DroppedConnectionFailsTheCallAndTheHandle) {
  sap_.control("dropcall * times=1");
  RFC_HANDLE h = open(sap_.connectString());
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_FAILURE);
  EXPECT_NE(RfcIsValidHandle(h), 0);
  // The fault was used up by the first call, so this failure comes from the dead handle: the
  // library does not reconnect by itself.
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_FAILURE);

  RFC_HANDLE h2 = open(sap_.connectString());
  sap_.control("drop all");
  EXPECT_TRUE(waitUntil([&] { return RfcIsValidHandle(h2) != 0; }));
}

TEST_F(RfcRoundTrip, SlowCallStillSucceedsInsideTheTimeout) {
  sap_.control("slow /VANTOR/ORQ_VERIFY_LOGON 200 times=1");
  RFC_HANDLE h = open(sap_.connectString());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
  // The delay is 200 ms; the bound of 190 leaves a little room for clock differences and still
  // proves the call waited. Both lie well below the two-second timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
}

TEST_F(RfcRoundTrip, FailuresCarryRcAndExceptionName) {
  RFC_HANDLE h = open(sap_.connectString());
  // The number is the return code the caller gets: 3 gives RFC_SYS_EXCEPTION, 2 RFC_EXCEPTION and
  // 1 RFC_FAILURE. times=1 uses each fault up, so the next one can be armed for the same module.
  sap_.control("fail /TEST/X 3 MY_SYSTEM_EXC times=1");
  EXPECT_EQ(call(h, "/TEST/X"), RFC_SYS_EXCEPTION);
  EXPECT_STREQ(exception_, "MY_SYSTEM_EXC");
  // The pointer itself is kept, not a copy, to check below that neither later failures nor the
  // close change the text it points to.
  char* kept = exception_;

  sap_.control("fail /TEST/X 2 NOT_FOUND times=1");
  EXPECT_EQ(call(h, "/TEST/X"), RFC_EXCEPTION);
  EXPECT_STREQ(exception_, "NOT_FOUND");

  // Set back to the caller's blank, since a failure without a name must leave it as it is and the
  // last name would otherwise still stand here.
  exception_ = const_cast<char*>(" ");
  sap_.control("fail /TEST/X 1 times=1");
  EXPECT_EQ(call(h, "/TEST/X"), RFC_FAILURE);
  EXPECT_STREQ(exception_, " ");      // untouched
  EXPECT_EQ(RfcIsValidHandle(h), 0);  // a failed call keeps the connection

  EXPECT_EQ(call(h, "/TEST/UNKNOWN"), RFC_FAILURE);
  RFC_ERROR_INFO info;
  RfcLastError(&info);
  EXPECT_NE(std::string(info.message).find("/TEST/UNKNOWN"), std::string::npos);

  RfcClose(h);
  // The handle is closed already, so the fixture's destructor must not close it again.
  handles_.clear();
  EXPECT_STREQ(kept, "MY_SYSTEM_EXC");  // the name outlives the connection

  auto calls = sap_.journal().calls("/TEST/X");
  // Failed calls are journalled too. The call of the unknown module goes under its own name and is
  // not among these three.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].result, "rc=3 exception=MY_SYSTEM_EXC");
}

TEST_F(RfcRoundTrip, HandlerExceptionNameComesThroughToo) {
  sap_.functions().add("/TEST/RC3", [](CallContext& ctx) {
    // The row is added before the failure, to check that a failed call still delivers the rows
    // produced up to then.
    ctx.resultTable().add("line");
    ctx.fail(3, "CALL_TRANSACTION_NOT_POSSIBLE", "no GUI");
  });
  RFC_HANDLE h = open(sap_.connectString());
  Table t("ORQ_REPORT_TABLE", 4);
  EXPECT_EQ(call(h, "/TEST/RC3", nullptr, nullptr, t.t), RFC_SYS_EXCEPTION);
  EXPECT_STREQ(exception_, "CALL_TRANSACTION_NOT_POSSIBLE");
  ASSERT_EQ(ItFill(t.it()), 1u);  // rows the module returned with the exception
  EXPECT_EQ(t.row(1), "line");
}

// Each fault is armed for one use. Where the same function is then called again, its success shows
// that the exception did not spoil the connection.
TEST_F(RfcRoundTrip, LibraryExceptionsAreRealExceptions) {
  sap_.control("libexc open times=1");
  RFC_ERROR_INFO_EX ei{};
  EXPECT_THROW(RfcOpenEx(sap_.connectString().c_str(), &ei), RfcLibraryException);

  RFC_HANDLE h = open(sap_.connectString());
  sap_.control("libexc call /VANTOR/ORQ_VERIFY_LOGON times=1");
  EXPECT_THROW(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RfcLibraryException);
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);

  sap_.control("libexc codepage times=1");
  EXPECT_THROW(RfcSetCodePage(h, "4110"), RfcLibraryException);
  EXPECT_EQ(RfcSetCodePage(h, "4110"), RFC_OK);

  sap_.functions().add("/TEST/ROWS", [](CallContext& ctx) {
    for (int i = 0; i < 3; ++i) ctx.resultTable().add("row" + std::to_string(i));
  });
  sap_.control("libexc cpyline /TEST/ROWS 2 times=1");
  Table t("ORQ_RESULT", 4);
  ASSERT_EQ(call(h, "/TEST/ROWS", nullptr, nullptr, t.t), RFC_OK);
  char buf[4];
  EXPECT_EQ(ItCpyLine(t.it(), 1, buf), 0);
  EXPECT_THROW(ItCpyLine(t.it(), 2, buf), RfcLibraryException);

  // The fault is tied to a module, so that module is called on the connection before the close
  // that should throw.
  sap_.control("libexc close /VANTOR/ORQ_VERIFY_LOGON times=1");
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
  // Cleared first, so the destructor does not close this handle once more.
  handles_.clear();
  EXPECT_THROW(RfcClose(h), RfcLibraryException);
  EXPECT_NE(RfcIsValidHandle(h), 0);  // closed all the same
  RfcClose(h);                        // a second close is harmless
}

TEST_F(RfcRoundTrip, FatalErrorReachesTheErrorHandler) {
  // The counter is global and outlives a single test, so it starts from 0 here.
  g_fatalCalls = 0;
  RFC_HANDLE h = open(sap_.connectString());
  sap_.control("fatal call /VANTOR/ORQ_VERIFY_LOGON times=1");
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_FAILURE);  // the handler here returns
  EXPECT_EQ(g_fatalCalls.load(), 1);
  EXPECT_NE(g_fatalText.find("/VANTOR/ORQ_VERIFY_LOGON"), std::string::npos);
  sap_.control("fatal open times=1");
  RFC_ERROR_INFO_EX ei{};
  // With a handler that returns, a fatal error in the open ends as an ordinary failed open with
  // handle 0.
  EXPECT_EQ(RfcOpenEx(sap_.connectString().c_str(), &ei), 0u);
  EXPECT_EQ(g_fatalCalls.load(), 2);
}

TEST_F(RfcRoundTrip, CodePage) {
  // One handle is used throughout, so each refused code page also tests that the connection bears
  // it.
  RFC_HANDLE h = open(sap_.connectString());
  EXPECT_EQ(RfcSetCodePage(h, "4110"), RFC_OK);
  RFC_ATTRIBUTES a;
  RfcGetAttributes(h, &a);
  EXPECT_STREQ(a.own_codepage, "4110");
  EXPECT_NE(RfcSetCodePage(h, "41 10"), RFC_OK);  // refused by the library
  EXPECT_NE(RfcSetCodePage(h, ""), RFC_OK);
  sap_.control("codepage fail times=1");
  EXPECT_NE(RfcSetCodePage(h, "1100"), RFC_OK);  // refused by the server
  EXPECT_EQ(RfcIsValidHandle(h), 0);             // the connection stays usable
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
}

// Garbage on the wire: the server drops that peer and goes on serving.
TEST_F(RfcRoundTrip, GarbageFrameIsDisconnectedAndServerKeepsServing) {
  ListenerInfo s = sap_.server(0);
  // Three kinds of bad input: no frame at all, a header announcing 0xffffffff bytes of payload,
  // and a header announcing 16 bytes with just 5 behind it. The last one shows as cut short once
  // the sending side is shut down below.
  const std::string junks[] = {"GET / HTTP/1.0\r\n\r\n",
                               std::string("QVNR\x01\x00\x03\x00\xff\xff\xff\xff", 12),
                               std::string("QVNR\x01\x00\x01\x00\x10\x00\x00\x00trunc", 17)};
  for (const auto& junk : junks) {
    std::string err;
    int fd = wire::connectTcp(s.host, s.port, wire::deadlineIn(5), err);
    ASSERT_GE(fd, 0) << err;
    // MSG_NOSIGNAL, because the server may already have dropped the connection, and a SIGPIPE
    // would end the test program.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    // The server answers with at most an error frame, then closes.
    std::string got;
    char buf[256];
    for (;;) {
      wire::Frame f;
      auto r = wire::readFrame(fd, f, wire::deadlineIn(15));
      if (r != wire::IoResult::Ok) {
        // Any end but a timeout will do, closed or reset. A timeout would mean the server still
        // holds the connection open.
        EXPECT_NE(r, wire::IoResult::Timeout);
        break;
      }
      EXPECT_EQ(f.type, wire::Msg::Error);
    }
    (void)buf;
    ::close(fd);
  }
  // An open whose payload does not parse.
  {
    std::string err;
    int fd = wire::connectTcp(s.host, s.port, wire::deadlineIn(5), err);
    ASSERT_GE(fd, 0);
    // The frame is well formed here and just its four bytes of payload are no valid open, so the
    // server can answer: one error frame is required, then the close.
    ASSERT_EQ(wire::writeFrame(fd, wire::Msg::Open, std::string("\x05\x00\x00\x00", 4),
                               wire::deadlineIn(5)),
              wire::IoResult::Ok);
    wire::Frame f;
    EXPECT_EQ(wire::readFrame(fd, f, wire::deadlineIn(5)), wire::IoResult::Ok);
    EXPECT_EQ(f.type, wire::Msg::Error);
    EXPECT_EQ(wire::readFrame(fd, f, wire::deadlineIn(5)), wire::IoResult::Closed);
    ::close(fd);
  }
  EXPECT_TRUE(waitUntil([&] {
    size_t n = 0;
    for (const auto& e : sap_.journal().entries()) n += e.kind == "protocol";
    // Three junk inputs and one bad open make four entries. They are waited for, as the server may
    // write them after the client has seen the connection end.
    return n == 4;
  }));
  RFC_HANDLE h = open(sap_.connectString(0));
  EXPECT_EQ(call(h, "/VANTOR/ORQ_VERIFY_LOGON"), RFC_OK);
}

// A server that answers a call with garbage: the call fails, nothing crashes.
TEST_F(RfcRoundTrip, GarbageAnswerFailsTheCall) {
  qvn::testing::FakeRfcServer fake([](int fd) {
    std::string bad = "\x00\x05\x00\x00\x00ab";  // status, then a string that is cut short
    wire::writeFrame(fd, wire::Msg::CallReply, std::string(bad.data(), 7), wire::deadlineIn(10));
  });
  ASSERT_TRUE(fake.listening());
  const int port = fake.port();
  ListenerInfo li{"fake", "127.0.0.1", port, "00"};
  RFC_HANDLE h = open(appServerConnectString(li, "X", "Y"));
  EXPECT_EQ(call(h, "/X"), RFC_FAILURE);
  // A failure reported by a module keeps the connection, but after an answer that cannot be used
  // the handle is no longer valid.
  EXPECT_NE(RfcIsValidHandle(h), 0);
  // Closed here and not left to the fixture: fake goes out of scope first, and its destructor
  // joins a thread that waits up to ten seconds for the client to go.
  RfcClose(h);
  handles_.clear();
}

// Skips names that begin with a dot, and so "." and ".." too. The order is whatever readdir gives;
// a caller that compares lists must sort. A directory that cannot be opened gives an empty list.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// A file that cannot be opened reads as empty, so a search for forbidden text proves something
// just together with a check that expected text is there.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The password reaches the server, but no journal, journal file or trace
// file ever holds it.
TEST(RfcSecrets, PasswordNeverInJournalOrTrace) {
  const qvn::testing::ScratchDir scratch("rfctrace");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  ScopedEnv env;
  // Set before the simulator starts and before the first open, so all traces of this test land in
  // the scratch directory.
  env.set("RFC_TRACE_DIR", dir);
  Options opts;
  // Put beside the trace files, so the scan of the directory below covers the journal file as
  // well.
  opts.journalFile = dir + "/journal.txt";
  SapSimFixture sap(opts);
  const std::string secret = "Zq9SecretPw";
  SystemConfig cfg = sap.sim().config();
  {
    // Good logon with TRACE=1, a call, a close.
    std::string cs =
        appServerConnectString(sap.server(0), kDemoUser, kDemoPassword, kDemoClient, "1");
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    char* exc = const_cast<char*>(" ");
    EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
              RFC_OK);
    RfcClose(h);
    // Failed logons with the secret, traced.
    for (const char* user : {kDemoUser, "NOBODY", kLockedUser}) {
      std::string bad = appServerConnectString(sap.server(0), user, secret, kDemoClient, "1");
      EXPECT_EQ(RfcOpenEx(bad.c_str(), &ei), 0u);
      EXPECT_EQ(std::string(ei.message).find(secret), std::string::npos);
    }
    // With the server down the open fails on the way to the partner, another path on which the
    // connect string could be written out.
    sap.control("server down all");
    std::string down = appServerConnectString(sap.server(0), kDemoUser, secret, kDemoClient, "1");
    EXPECT_EQ(RfcOpenEx(down.c_str(), &ei), 0u);
    sap.control("reset");
  }
  std::string all;
  for (const auto& e : sap.journal().entries()) {
    all += e.line() + "\n";
    // Not even the name of the password parameter may be journalled.
    for (const auto& v : e.values) EXPECT_NE(v.name, "PASSWD");
  }
  // Shows that the journal has content; the searches for absent text would also pass on an empty
  // string.
  EXPECT_NE(all.find("open"), std::string::npos);
  EXPECT_EQ(all.find(secret), std::string::npos);
  EXPECT_EQ(all.find(kDemoPassword), std::string::npos);
  EXPECT_EQ(all.find("PASSWD"), std::string::npos);
  EXPECT_EQ(sap.control("journal").find(secret), std::string::npos);

  auto files = filesIn(dir);
  bool sawTrace = false, sawDev = false;
  for (const auto& f : files) {
    std::string text = slurp(dir + "/" + f);
    EXPECT_EQ(text.find(secret), std::string::npos) << f;
    EXPECT_EQ(text.find(kDemoPassword), std::string::npos) << f;
    // The length is tested before the ending is compared, as size() - 4 would wrap around for a
    // shorter name.
    if (f.rfind("rfc", 0) == 0 && f.size() > 4 && f.compare(f.size() - 4, 4, ".trc") == 0) {
      sawTrace = true;
      // Every file of this pattern must show the call, so the failed logons may not leave
      // connection files of their own; they are looked for in dev_rfc.
      EXPECT_NE(text.find("/VANTOR/ORQ_VERIFY_LOGON"), std::string::npos);
      // The parameter is traced, but with a mask for its value.
      EXPECT_NE(text.find("PASSWD=\"*********\""), std::string::npos);
    }
    if (f == "dev_rfc") {
      sawDev = true;
      EXPECT_NE(text.find("RFC_ERROR_LOGON_FAILURE"), std::string::npos);
    }
  }
  // Without these two flags the test would pass when no trace was written at all.
  EXPECT_TRUE(sawTrace);
  EXPECT_TRUE(sawDev);
}

// With TRACE=1 every connection writes a file of its own: a connection that
// comes and goes must not fill the directory, nor may a file grow without
// end. They are bounded by the settings of the agent's own files.
TEST(RfcTraceFiles, AreBoundedInSizeAndNumberAndForOwnerAndGroup) {
  const qvn::testing::ScratchDir scratch("rfctrace");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  ScopedEnv env;
  env.set("RFC_TRACE_DIR", dir);
  // 1K is the 1024 bytes checked at the end; two generations mean a current file plus ".1" and
  // ".2".
  env.set("QVN_FW_FILE_MAXSIZE", "1K");
  env.set("QVN_FW_FILE_GENERATIONS", "2");
  // Fixed, so the mode check does not depend on who runs the test. A mask of 022 alone would not
  // turn 0666 into the 0640 expected below, so the library has to ask for that mode itself.
  const mode_t oldMask = ::umask(022);
  SapSimFixture sap;
  const std::string cs =
      appServerConnectString(sap.server(0), kDemoUser, kDemoPassword, kDemoClient, "1");
  std::vector<RFC_HANDLE> opened;
  // Six connections with 30 calls each: enough for the files to roll through both generations and
  // for the files of older connections to be removed.
  for (int connection = 0; connection < 6; ++connection) {
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(cs.c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    opened.push_back(h);
    char* exc = const_cast<char*>(" ");
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
                RFC_OK);
    RfcClose(h);
  }
  // dev_rfc: every failed open writes to it.
  const std::string bad =
      appServerConnectString(sap.server(0), kDemoUser, "wrong", kDemoClient, "1");
  for (int i = 0; i < 30; ++i) {
    RFC_ERROR_INFO_EX ei{};
    EXPECT_EQ(RfcOpenEx(bad.c_str(), &ei), 0u);
  }
  ::umask(oldMask);

  // The files of the last two connections, each with its two generations,
  // and dev_rfc with its two: none larger than the bound.
  std::vector<std::string> expected;
  for (std::size_t i = opened.size() - 2; i < opened.size(); ++i) {
    // The name follows from the handle's number, so it can be worked out after the close. It is a
    // full path; cutting the directory and the slash leaves what filesIn returns.
    const std::string name = qvn::rfc::connectionTraceName(opened[i]).substr(dir.size() + 1);
    for (const char* suffix : {"", ".1", ".2"}) expected.push_back(name + suffix);
  }
  for (const char* suffix : {"", ".1", ".2"}) expected.push_back(std::string("dev_rfc") + suffix);
  std::vector<std::string> files = filesIn(dir);
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  // Compares the whole list, 2 * 3 + 3 = 9 names, so a file left over from the first four
  // connections fails the test as surely as a missing one.
  EXPECT_EQ(files, expected);
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_LE(st.st_size, 1024) << f;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << f;
  }
}

// A link planted where the next trace file will be is not followed: the
// connection opens, and the file the link names stays as it was.
TEST(RfcTraceFiles, ALinkInPlaceOfATraceFileIsNotFollowed) {
  const qvn::testing::ScratchDir scratch("rfctrace");
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  ScopedEnv env;
  env.set("RFC_TRACE_DIR", dir);
  SapSimFixture sap;
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "kept\n";
  // Planted before the first open, so the library meets the link when it first wants to write
  // dev_rfc.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/dev_rfc").c_str()), 0);
  const std::string cs =
      appServerConnectString(sap.server(0), kDemoUser, kDemoPassword, kDemoClient, "1");
  ::testing::internal::CaptureStderr();
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE first = RfcOpenEx(cs.c_str(), &ei);
  ASSERT_NE(first, 0u) << ei.message;
  RfcClose(first);
  // Handles are numbered in turn: the next connection's file is known.
  const std::string next = qvn::rfc::connectionTraceName(first + 1);
  ::unlink(next.c_str());
  // The link takes the place of the file the next connection would create; whatever stood there
  // was removed first, since symlink fails on an existing name.
  ASSERT_EQ(::symlink(victim.c_str(), next.c_str()), 0);
  RFC_HANDLE h = RfcOpenEx(cs.c_str(), &ei);
  // If another number came back, the link would lie in the wrong place and the checks below would
  // prove nothing.
  ASSERT_EQ(h, first + 1) << ei.message;
  char* exc = const_cast<char*>(" ");
  // The call must work though its trace file was refused: tracing may fail without harm to the
  // connection.
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc), RFC_OK);
  RfcClose(h);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(victim), "kept\n");
  // Each refused file is reported on stderr by its full path, so both the connection's file and
  // dev_rfc have to appear.
  EXPECT_NE(err.find(next + " for appending (a symbolic link is refused)"), std::string::npos)
      << err;
  EXPECT_NE(err.find(dir + "/dev_rfc for appending (a symbolic link is refused)"),
            std::string::npos)
      << err;
}

// Several threads, each with its own connection, calling at once.
TEST_F(RfcRoundTrip, ConcurrentConnections) {
  sap_.functions().add("/TEST/ID", [](CallContext& ctx) {
    std::string t = ctx.text("ORQ_ID");
    ctx.resultTable().add(t);
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value, because the loop changes it while the threads run; the rest is
    // shared by reference.
    threads.emplace_back([&, i] {
      RFC_ERROR_INFO_EX ei{};
      // Six threads over three servers, so each server handles two connections at once.
      RFC_HANDLE h = RfcOpenEx(sap_.connectString(static_cast<size_t>(i % 3)).c_str(), &ei);
      if (!h) return;
      std::string id = "id" + std::to_string(i);
      for (int k = 0; k < 20; ++k) {
        RFC_PARAMETER exp[] = {
            param("ORQ_ID", TYPC_CHAR, id.data(), static_cast<unsigned>(id.size())), {}};
        // Width 3 fits "id0" to "id5" exactly, so a row can be compared with id without padding.
        // Table and exception pointer are the thread's own; the fixture's exception_ would be
        // shared.
        Table t("ORQ_RESULT", 3);
        char* exc = const_cast<char*>(" ");
        if (RfcCallReceive(h, "/TEST/ID", exp, nullptr, t.t, &exc) == RFC_OK &&
            ItFill(t.it()) == 1 && t.row(1) == id)
          ++good;
      }
      RfcClose(h);
    });
  }
  for (auto& t : threads) t.join();
  // 6 threads times 20 calls. A thread that could not open adds nothing, and an answer that went
  // to the wrong connection is not counted, so either leaves the total short.
  EXPECT_EQ(good.load(), 120);
}

}  // namespace
