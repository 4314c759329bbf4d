// The action calls of the utilities: orq_execute and orq_notify, each on a
// connection of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "scratch_dir.h"
#include "sim_support.h"

using namespace sapaccess_test;

namespace {

// Runs orq_execute and orq_notify against a simulated SAP system and checks what they send, return
// and write into the caller's buffers. The fixture registers a handler under each of these two
// function names; the handler records the parameters it receives, for notify also the tables, and
// answers with a return code. Tests then read the recordings under the mutex m. orq_execute keeps
// its run open between calls to hand out one report line at a time, so a test has to call it until
// it stops returning 0.
constexpr const char* kExecute = "/VANTOR/ORQ_EXECUTE";
constexpr const char* kNotify = "/VANTOR/ORQ_NOTIFY";

class Actions : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sap.functions().add(kExecute, [this](sim::CallContext& ctx) {
      {
        std::lock_guard<std::mutex> hold(m);
        params = ctx.params();
      }
      ctx.setText("ORQ_RETCODE", "0004");
      // The report is filled only if the call carries this table; the number of lines comes from
      // the test.
      if (sim::Rows* t = ctx.table("ORQ_REPORT_TABLE"))
        for (int i = 1; i <= lines.load(); ++i) t->add("report line " + std::to_string(i));
    });
    sap.functions().add(kNotify, [this](sim::CallContext& ctx) {
      std::lock_guard<std::mutex> hold(m);
      params = ctx.params();
      // Drops the tables of an earlier call, so a test sees those of the latest one.
      tables.clear();
      for (auto& t : ctx.tables()) {
        std::vector<std::string> rows;
        // Copies each row into a string of its own, so that it can be compared after the call has
        // ended.
        for (uint32_t i = 0; i < t.count; ++i) rows.emplace_back(t.row(i));
        tables.emplace_back(t.name, rows);
      }
      ctx.setText("ORQ_RETCODE", "0000");
    });
  }
  // Passes null for the arguments these tests don't use. The row length is fixed at 256, so the
  // caller's buffer must have at least that size.
  int execute(char* row, char* retcode, const char* job, const char* abap,
              const char* transaction) {
    return orq_execute(kExecute, row, 256, job, abap, transaction, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       retcode);
  }
  // Returns the names in the order they were received. It locks m itself, and std::mutex is not
  // recursive, so a test must call it before taking the lock.
  std::vector<std::string> paramNames() {
    std::lock_guard<std::mutex> hold(m);
    std::vector<std::string> out;
    for (auto& p : params) out.push_back(p.name);
    return out;
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = scratch.file(name);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }
  // Guards params and tables, which the handlers write and the tests read.
  std::mutex m;
  std::vector<sim::Value> params;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  // Atomic because a test sets it without holding m.
  std::atomic<int> lines{2};
  qvn::testing::ScratchDir scratch{"qvn_act"};
};

TEST_F(Actions, ExecuteSendsOnlyFilledArgumentsAndHandsOutTheLines) {
  char row[256];
  char retcode[] = "0012";
  ASSERT_EQ(execute(row, retcode, nullptr, "ZREPORT", ""), 0);
  // Both the null job and the empty transaction are left out of the call.
  EXPECT_EQ(paramNames(), std::vector<std::string>{"ORQ_ABAP"});
  EXPECT_EQ(std::string(row, 13), "report line 1");
  EXPECT_STREQ(retcode, "0004");
  ASSERT_EQ(execute(row, retcode, nullptr, "ZREPORT", ""), 0);
  EXPECT_EQ(std::string(row, 13), "report line 2");
  // With two report lines the third call returns 1, which marks the end of the run and is also
  // when the connection is closed.
  EXPECT_EQ(execute(row, retcode, nullptr, "ZREPORT", ""), 1);
  EXPECT_EQ(Rfchandle, 0u);
  // The close entry may appear after the call has returned, so the test waits for it.
  EXPECT_TRUE(simt::waitUntil([&] { return entries("close").size() == 1u; }))
      << "the connection was closed";
  // A second run starts again at line 1 on a new connection.
  ASSERT_EQ(execute(row, retcode, nullptr, "ZREPORT", ""), 0);
  EXPECT_EQ(std::string(row, 13), "report line 1");
  EXPECT_EQ(entries("open").size(), 2u);
  while (execute(row, retcode, nullptr, "ZREPORT", "") == 0) {
  }
}

TEST_F(Actions, ExecuteFailures) {
  char row[256];
  {
    char retcode[] = "0012";
    // With times=1 the failure hits one call only and the next block starts clean.
    sap.control("fail /VANTOR/ORQ_EXECUTE 3 NO_TRANSACTION times=1");
    Capture cap(0x80);
    EXPECT_EQ(execute(row, retcode, "JOB1", "", ""), -501);
    EXPECT_STREQ(retcode, "501");
    EXPECT_EQ(Rfchandle, 0u);
    EXPECT_TRUE(cap.traced("QVN0501  errmsg: -501 *** Failure on call to /VANTOR/ORQ_EXECUTE "));
    EXPECT_TRUE(cap.traced("QVN0501  errmsg:    Parameter 1    : JOB1 "));
  }
  {
    // Code 3 with a transaction named counts as success.
    char retcode[] = "0012";
    sap.control("fail /VANTOR/ORQ_EXECUTE 3 times=1");
    // With no lines to hand out, success shows as 1, the same result that ends a finished report.
    lines = 0;
    EXPECT_EQ(execute(row, retcode, nullptr, nullptr, "SM50"), 1);
    EXPECT_STREQ(retcode, "0012") << "the failed call wrote no return code";
  }
  {
    char retcode[] = "0012";
    // Comes last because, unlike the failures above, it is not limited to one call. The result is
    // -500 instead of -501, and the return code stays untouched.
    sap.control("server down all");
    EXPECT_EQ(execute(row, retcode, nullptr, "ZREPORT", nullptr), -500);
    EXPECT_STREQ(retcode, "0012");
  }
}

TEST_F(Actions, NotifyTurnsReadableFilesIntoTables) {
  std::string recipients = file("rcpt", "alice\nbob\ncarol\n");
  std::string body = file("body", std::string(300, 'm') + "\nend\n");
  char a1[256], a3[256];
  // The paths go into writable arrays because orq_notify clears these arguments once it has sent
  // the files as tables.
  std::snprintf(a1, sizeof a1, "%s", recipients.c_str());
  std::snprintf(a3, sizeof a3, "%s", body.c_str());
  char retcode[] = "0012";
  ASSERT_EQ(orq_notify(kNotify, a1, "B", a3, "X", nullptr, "Title", nullptr, nullptr, nullptr,
                       nullptr, nullptr, retcode),
            0);
  EXPECT_STREQ(retcode, "0000");
  EXPECT_EQ(a1[0], '\0');
  // The whole path is zeroed, not just its first byte.
  EXPECT_EQ(std::string(a1, recipients.size()), std::string(recipients.size(), '\0'));
  EXPECT_EQ(a3[0], '\0');
  EXPECT_EQ(paramNames(), (std::vector<std::string>{"ORQ_USERTYPE", "ORQ_EXPRESS", "ORQ_TITLE"}));
  std::lock_guard<std::mutex> hold(m);
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].first, "ORQ_RECIPIENTS");
  ASSERT_EQ(tables[0].second.size(), 3u);
  // Each line of the file becomes a row of 255 characters that keeps its newline and is padded
  // with blanks: 4 + 251 here.
  EXPECT_EQ(tables[0].second[1], "bob\n" + std::string(251, ' '));
  EXPECT_EQ(tables[1].first, "ORQ_MAIL");
  // The 300-character line is split over two rows, 255 and then 45 plus the newline and 209
  // blanks; "end" takes the third.
  ASSERT_EQ(tables[1].second.size(), 3u);
  EXPECT_EQ(tables[1].second[0], std::string(255, 'm'));
  EXPECT_EQ(tables[1].second[1], std::string(45, 'm') + "\n" + std::string(209, ' '));
  EXPECT_EQ(Rfchandle, 0u);
}

// An argument that can't be read as a file is sent as the text itself, in a parameter instead of a
// table, even if it looks like a path.
TEST_F(Actions, NotifySendsTextsThatNameNoFile) {
  char a1[] = "alice";
  char a3[] = "/nonexistent/mail body";
  char retcode[] = "0012";
  ASSERT_EQ(orq_notify(kNotify, a1, nullptr, a3, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, retcode),
            0);
  EXPECT_EQ(paramNames(), (std::vector<std::string>{"ORQ_RECIPIENT", "ORQ_MESSAGE"}));
  std::lock_guard<std::mutex> hold(m);
  EXPECT_TRUE(tables.empty());
}

// A failed call gives -701 and a server that is down gives -700. Both leave the return code at
// 0012, whereas orq_execute writes 501 there when its call fails.
TEST_F(Actions, NotifyFailures) {
  char a1[] = "alice";
  {
    char retcode[] = "0012";
    sap.control("fail /VANTOR/ORQ_NOTIFY 1 times=1");
    Capture cap(0x80);
    EXPECT_EQ(orq_notify(kNotify, a1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, retcode),
              -701);
    EXPECT_EQ(Rfchandle, 0u);
    EXPECT_TRUE(cap.traced("QVN0701  errmsg: -701 *** Failure on call to /VANTOR/ORQ_NOTIFY "));
    EXPECT_STREQ(retcode, "0012");
  }
  {
    char retcode[] = "0012";
    sap.control("server down all");
    EXPECT_EQ(orq_notify(kNotify, a1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, retcode),
              -700);
    EXPECT_STREQ(retcode, "0012");
  }
}

}  // namespace
