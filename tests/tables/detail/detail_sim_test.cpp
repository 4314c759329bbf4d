// The ten detail tables against the simulated SAP system: which filters
// become which import parameters, as the simulator received them, and that
// the rows answer what was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "framework.h"
#include "osk_time.h"
#include "plosk_log.h"
#include "qvn09agt.h"
#include "qvn11agt.h"
#include "qvn12agt.h"
#include "qvn13agt.h"
#include "qvn15agt.h"
#include "qvn18agt.h"
#include "qvn21agt.h"
#include "qvn25agt.h"
#include "qvn27agt.h"
#include "qvn46agt.h"
#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"
#include "sim_connect.h"
#include "scripted_sap.h"
#include "trc1.h"

namespace {

namespace simt = qvn::sapsim::testing;

// SetUp installs these four subnodes, with kApp2 as the only inactive one; the history cases
// depend on that.
constexpr const char* kSys = "DEV-SYS";
constexpr const char* kApp1 = "DEV-devapp1_00";
constexpr const char* kApp2 = "DEV-devapp2_00";
constexpr const char* kGroup = "DEV-PUBLIC:Grp";

// What a call sent: "NAME=text" per character parameter and "NAME=#n" per
// integer, in the order received.
std::string Sent(const qvn::sapsim::JournalEntry& e) {
  // Table and import entries are left out. A call without parameters gives an empty string, which
  // is different from no call at all. The "#" shows whether a number travelled as an integer or as
  // text.
  std::string out;
  for (const auto& v : e.values) {
    if (v.kind == "table" || v.kind == "import") continue;
    if (!out.empty()) out += " ";
    out += v.name + "=" + (v.isInt ? "#" + std::to_string(v.number) : v.text);
  }
  return out;
}

// One request and the calls expected from it. An empty `sent` means that no call may be made,
// while one empty string means one call without parameters. A samptype of 1 makes a situation
// sample, and a historyType other than 0 a history sample.
struct Case {
  const char* label;
  std::vector<RequestFilter> filters;
  std::vector<std::string> sent;  // per call, in call order
  int samptype = 0;
  const char* sitname = "";
  std::vector<std::string> subnodes = {kSys};
  int historyType = 0;
};

// Each case flows from a RequestFilter list through the framework and the table into an RFC call,
// and the simulator's journal records what arrived. ExpectSent compares that journal, while Sample
// alone returns the rows for tests that look at the answer.
class DetailSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QVN_FW_TRACEFILE")) qvn::fw::SetTraceFile("");
    if (!std::getenv("QVN_FW_LOGFILE")) qvn::fw::SetLogFile("");
    for (auto init :
         {qvn_qvnbdclog_init, qvn_qvnctslog_init, qvn_qvnctsobj_init, qvn_qvnctsstep_init,
          qvn_qvnfsystem_init, qvn_qvnjoblog_init, qvn_qvnperiod_init, qvn_qvnsdetail_init,
          qvn_qvnusrinfo_init, qvn_qvnmtstate_init})
      EXPECT_EQ(init(), 0u);
  }

  void SetUp() override {
    ASSERT_EQ(qvn::testing::ConnectToSimulatedSap(sap_, env_), 1);
    qvn::testing::ClearAgentMessages();
    qvn::testing::SetSubNodes({{kSys, 1}, {kApp1, 1}, {kApp2, 0}, {kGroup, 1}});
  }

  void TearDown() override {
    // ExpectSent leaves the framework clock frozen, so it is released here for whatever runs next.
    qvn::fw::ResetClock();
    fw().closeAll();
    qvn_sapaccess_reset_for_tests();
    qvn::testing::ClearAgentMessages();
  }

  static qvn::fwcore::Framework& fw() { return qvn::fwcore::Framework::instance(); }

  // One sample of a request; the rows it delivered.
  std::vector<std::string> Sample(const char* table, const Case& c) {
    // Each sample opens and closes its own request, so the filters of one case cannot reach the
    // next.
    qvn::fwcore::RequestSpec spec;
    spec.table = table;
    spec.subnodes = c.subnodes;
    spec.filters = c.filters;
    spec.samptype = c.samptype;
    spec.sitname = c.sitname;
    spec.historyType = c.historyType;
    std::string error;
    unsigned h = fw().open(spec, &error);
    EXPECT_NE(h, 0u) << error;
    std::vector<std::string> rows;
    std::mutex m;
    // The watcher refers to local variables and is therefore removed before the return. Rows are
    // kept as raw bytes because the record type differs from table to table.
    int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
      std::lock_guard<std::mutex> g(m);
      for (int i = 0; i < d.rowCount; ++i)
        rows.emplace_back(d.row(i), static_cast<size_t>(d.rowSize));
    });
    EXPECT_TRUE(fw().sample(h, &error)) << error;
    fw().removeWatcher(w);
    fw().close(h);
    return rows;
  }

  // Runs every case and compares what the function module received.
  void ExpectSent(const char* table, const char* function, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Moves the clock an hour on, so that a situation sample counts as a new one and its first
      // subnode gets the backslash. Without it a case could depend on the one before.
      qvn::testing::NextHourClock();
      // Cleared for each case, so the comparison covers the number and the order of this case's
      // calls and not only their text.
      sap_.journal().clear();
      Sample(table, c);
      std::vector<std::string> sent;
      for (const auto& e : sap_.journal().calls(function)) sent.push_back(Sent(e));
      EXPECT_EQ(sent, c.sent) << table << ": " << c.label;
    }
  }

  simt::SapSimFixture sap_;
  simt::ScopedEnv env_;
};

// Longer than the parameters they are meant for, to show where a value is cut: 45 characters
// against 38 for a session, 120 against 100 for a log name.
const std::string k45(45, 'S');
const std::string k120(120, 'L');

// SESSION and USESSION fill one parameter, and the later filter wins whatever its operator. A
// value replaces the earlier one completely: "EIGHTCHR" followed by "TW" sends "TW", with nothing
// left of the longer text. The character before the origin is a blank for a report and a backslash
// for a situation. A situation with a name sends no filters, one without a name does.
TEST_F(DetailSimTest, BatchInputLogSessionAndQueue) {
  // The history case asks for kApp2 but expects calls for the other three: history takes the
  // active subnodes of the agent, not those of the request.
  ExpectSent(
      "QVNBDCLOG", "/VANTOR/ORQ_BDC_LOG",
      {
          {"no filter", {}, {"ORQ_ORIGIN= DEV-SYS"}},
          {"cut to 38",
           {{"SESSION", EQ, k45}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_SESSION=" + k45.substr(0, 38)}},
          {"usession replaces session, any operator",
           {{"SESSION", EQ, "AAAA"}, {"USESSION", NE, "B"}, {"QUEUEID", GT, "Q1"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_SESSION=B ORQ_QUEUEID=Q1"}},
          {"session replaces usession",
           {{"USESSION", EQ, "B"}, {"SESSION", EQ, "A"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_SESSION=A"}},
          {"shorter later value alone, unmapped ignored",
           {{"SESSION", EQ, "EIGHTCHR"}, {"SESSION", EQ, "TW"}, {"MSGTEXT", EQ, "x"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_SESSION=TW"}},
          {"named situation reads no filter",
           {{"SESSION", EQ, "S1"}},
           {"ORQ_ORIGIN=\\DEV-SYS"},
           1,
           "Sit"},
          {"unnamed situation reads them",
           {{"SESSION", EQ, "S1"}},
           {"ORQ_ORIGIN=\\DEV-SYS ORQ_SESSION=S1"},
           1,
           ""},
          {"history walks the active subnodes",
           {{"QUEUEID", EQ, "Q9"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_QUEUEID=Q9", "ORQ_ORIGIN= DEV-devapp1_00 ORQ_QUEUEID=Q9",
            "ORQ_ORIGIN= DEV-PUBLIC:Grp ORQ_QUEUEID=Q9"},
           0,
           "",
           {kApp2},
           1},
      });
}

TEST_F(DetailSimTest, TransportTablesNumberAndLogName) {
  // Both are longer than the 21 characters a transport number may have, so 25 and 30 digits must
  // arrive as 21.
  const std::string n25(25, '7'), n30(30, '8');
  // NUMBER and LNUMBER share one parameter, so "DEVK9" given second replaces "DEVK900123" in full.
  // The GE operator makes no difference. Columns without a parameter, such as TEXT or SYSID, add
  // nothing to the call.
  ExpectSent(
      "QVNCTSLOG", "/VANTOR/ORQ_CTS_LOG",
      {
          {"no filter", {}, {"ORQ_ORIGIN= DEV-SYS"}},
          {"cut to 21 and 100",
           {{"NUMBER", EQ, n25}, {"LOGNAME", EQ, k120}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_TRANSPORT=" + n25.substr(0, 21) +
            " ORQ_LOGNAME=" + k120.substr(0, 100)}},
          {"lnumber after number",
           {{"NUMBER", GE, "DEVK900123"}, {"LNUMBER", EQ, "DEVK9"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_TRANSPORT=DEVK9"}},
          {"unmapped columns",
           {{"TEXT", EQ, "x"}, {"MSGNUMBER", EQ, "1"}, {"SYSID", EQ, "DEV"}},
           {"ORQ_ORIGIN= DEV-SYS"}},
          {"named situation", {{"NUMBER", EQ, "DEVK900123"}}, {"ORQ_ORIGIN=\\DEV-SYS"}, 1, "Sit"},
      });
  ExpectSent("QVNCTSOBJ", "/VANTOR/ORQ_CTS_OBJECTS",
             {
                 {"lnumber",
                  {{"LNUMBER", EQ, "DEVK900123"}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_TRANSPORT=DEVK900123"}},
                 {"cut to 21",
                  {{"NUMBER", EQ, n30}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_TRANSPORT=" + n30.substr(0, 21)}},
                 {"name, pgmid, object unmapped",
                  {{"NAME", EQ, "N"}, {"PGMID", EQ, "R3TR"}, {"OBJECT", EQ, "TABL"}},
                  {"ORQ_ORIGIN= DEV-SYS"}},
             });
  // LOGNAME is not sent for this table, although QVNCTSLOG passes it on: the mapping of columns
  // belongs to each table.
  ExpectSent("QVNCTSSTEP", "/VANTOR/ORQ_CTS_STEPS",
             {
                 {"number",
                  {{"NUMBER", EQ, "DEVK900123"}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_TRANSPORT=DEVK900123"}},
                 {"logname, retcode, tarsystem unmapped",
                  {{"LOGNAME", EQ, "L"}, {"RETCODE", EQ, "4"}, {"TARSYSTEM", EQ, "QAS"}},
                  {"ORQ_ORIGIN= DEV-SYS"}},
             });
}

TEST_F(DetailSimTest, FileSystemInstanceAndName) {
  // Five and four characters over the limits of 20 for the instance and 36 for the file system.
  const std::string i25(25, 'I'), n40(40, 'N');
  // The later NAME wins even when it is shorter, so "/usr/sap/trans" leaves no trace behind
  // "/tmp". UNAME has no parameter here, while in the job log it fills the job name.
  ExpectSent("QVNFSYSTEM", "/VANTOR/ORQ_FILE_SYSTEM",
             {
                 {"no filter", {}, {"ORQ_ORIGIN= DEV-SYS"}},
                 {"cut to 20 and 36",
                  {{"INSTANCE", EQ, i25}, {"NAME", LT, n40}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_INSTANCE=" + i25.substr(0, 20) +
                   " ORQ_FILESYSTEM=" + n40.substr(0, 36)}},
                 {"long then short name",
                  {{"NAME", EQ, "/usr/sap/trans"}, {"NAME", EQ, "/tmp"}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_FILESYSTEM=/tmp"}},
                 {"unmapped",
                  {{"UNAME", EQ, "/x"}, {"OPSYS", EQ, "Linux"}, {"USEDPCNT", EQ, "5"}},
                  {"ORQ_ORIGIN= DEV-SYS"}},
                 {"named situation",
                  {{"INSTANCE", EQ, "devapp1_DEV_00"}},
                  {"ORQ_ORIGIN=\\DEV-SYS"},
                  1,
                  "Sit"},
             });
}

// NUMBER and JOBCOUNT share one parameter of eight characters, and the later one wins. NUMBER is
// sent as plain digits without leading zeros, JOBCOUNT as it was given. 99999999 still fits;
// 100000000 has nine digits and is dropped, which leaves an earlier JOBCOUNT of 00000042 in place.
TEST_F(DetailSimTest, JobLogNumberCountAndName) {
  // NUMBER -1 suppresses the call, hence the empty list. A named situation reads no filters, so it
  // does not notice the -1 and calls all the same.
  ExpectSent(
      "QVNJOBLOG", "/VANTOR/ORQ_JOB_LOG",
      {
          {"no filter", {}, {"ORQ_ORIGIN= DEV-SYS"}},
          {"number as text", {{"NUMBER", EQ, "1234"}}, {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=1234"}},
          {"largest number",
           {{"NUMBER", EQ, "99999999"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=99999999"}},
          {"number too large", {{"NUMBER", EQ, "100000000"}}, {"ORQ_ORIGIN= DEV-SYS"}},
          {"number too large keeps jobcount",
           {{"JOBCOUNT", EQ, "00000042"}, {"NUMBER", EQ, "100000000"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=00000042"}},
          {"number after jobcount",
           {{"JOBCOUNT", EQ, "12345678"}, {"NUMBER", EQ, "7"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=7"}},
          {"jobcount after number",
           {{"NUMBER", EQ, "7"}, {"JOBCOUNT", EQ, "12345678"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=12345678"}},
          {"name and uname",
           {{"NAME", EQ, "FIRST_JOB"}, {"UNAME", EQ, "SECOND"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBNAME=SECOND"}},
          {"number -1 makes no call", {{"NUMBER", EQ, "-1"}}, {}},
          {"named situation ignores -1",
           {{"NUMBER", EQ, "-1"}},
           {"ORQ_ORIGIN=\\DEV-SYS"},
           1,
           "Sit"},
          {"history sends the number",
           {{"NUMBER", EQ, "1234"}},
           {"ORQ_ORIGIN= DEV-SYS ORQ_JOBCOUNT=1234", "ORQ_ORIGIN= DEV-devapp1_00 ORQ_JOBCOUNT=1234",
            "ORQ_ORIGIN= DEV-PUBLIC:Grp ORQ_JOBCOUNT=1234"},
           0,
           "",
           {},
           2},
      });
}

TEST_F(DetailSimTest, JobLogRowsAreThoseOfTheJobNamed) {
  // The third member, the expected calls, stays empty because Sample does not look at it.
  Case c{"job", {{"NUMBER", EQ, "4711"}, {"NAME", EQ, "ZDEMO_JOB"}}, {}};
  auto rows = Sample("QVNJOBLOG", c);
  // Without this check an empty answer would pass, since the loop below would have nothing to
  // compare.
  ASSERT_FALSE(rows.empty());
  for (const std::string& bytes : rows) {
    qvn_qvnjoblog_data_t r;
    // Copied into a real record because the bytes of a string need not be aligned for its
    // integers.
    std::memcpy(&r, bytes.data(), sizeof r);
    EXPECT_EQ(r.number, 4711);
    // Compares the first nine characters, the length of ZDEMO_JOB; what follows in the field is
    // not checked.
    EXPECT_EQ(std::string(r.name, 9), "ZDEMO_JOB");
    // The request sends "4711", while the row carries the job count filled up to eight digits.
    EXPECT_EQ(std::string(r.jobcount, 8), "00004711");
  }
}

// This table makes one call per sample, however many subnodes are asked for. The origin comes from
// the ORIGINNODE filter and has no leading blank or backslash. Here the operator matters: PERIOD
// with GE sets the start and with LT the end, and of two starts the later filter wins.
TEST_F(DetailSimTest, PeriodOneCallFromTheFilters) {
  // The parameters arrive in an order of their own: FUNCTION is given before PERIOD but received
  // last. Without filters the single call carries no parameters, which is why that case expects
  // one empty string and not an empty list.
  ExpectSent("QVNPERIOD", "/VANTOR/ORQ_SET_PERIOD",
             {
                 {"all four",
                  {{"ORIGINNODE", EQ, kApp1},
                   {"FUNCTION", EQ, "JOBS"},
                   {"PERIOD", GE, "1261217080000000"},
                   {"PERIOD", LT, "1261217090000000"}},
                  {"ORQ_ORIGIN=DEV-devapp1_00 ORQ_PERIOD_START=1261217080000000 "
                   "ORQ_PERIOD_END=1261217090000000 "
                   "ORQ_FUNCTION=JOBS"}},
                 {"two starts",
                  {{"PERIOD", GE, "1261217080000000"}, {"PERIOD", GE, "1261217081111111"}},
                  {"ORQ_PERIOD_START=1261217081111111"}},
                 {"no filter, several subnodes", {}, {""}, 0, "", {kSys, kApp1}},
                 {"named situation reads the filters",
                  {{"FUNCTION", EQ, "JOBS"}},
                  {"ORQ_FUNCTION=JOBS"},
                  1,
                  "Sit"},
                 {"history makes the same single call",
                  {{"FUNCTION", EQ, "JOBS"}},
                  {"ORQ_FUNCTION=JOBS"},
                  0,
                  "",
                  {},
                  1},
             });
}

// Origins are sent bare, without blank or backslash, even for a situation. The situation named
// UADVISOR_QVN still has its filters read and also calls for the group subnode. History follows
// the request's own subnodes, so kApp1 alone gives one call, unlike the batch input and job logs.
TEST_F(DetailSimTest, SystemLogDetailBareNamesAndEntry) {
  // Twenty characters: the time and record number are cut to "1234567890123456", while the
  // instance passes whole.
  const std::string v20 = "12345678901234567890";
  ExpectSent("QVNSDETAIL", "/VANTOR/ORQ_SYS_DETAIL",
             {
                 {"cut to 16, 16, 20",
                  {{"TIME", EQ, v20}, {"RECNUM", EQ, v20}, {"INSTANCE", EQ, v20}},
                  {"ORQ_ORIGIN=DEV-SYS ORQ_ENTRY_TIME=" + v20.substr(0, 16) +
                   " ORQ_RECNUM=" + v20.substr(0, 16) + " ORQ_INSTANCE=" + v20}},
                 {"named uadvisor situation: filters, bare names, group called",
                  {{"RECNUM", EQ, "42"}},
                  {"ORQ_ORIGIN=DEV-SYS ORQ_RECNUM=42", "ORQ_ORIGIN=DEV-PUBLIC:Grp ORQ_RECNUM=42"},
                  1,
                  "UADVISOR_QVN",
                  {kSys, kGroup}},
                 {"history walks the request's subnodes",
                  {},
                  {"ORQ_ORIGIN=DEV-devapp1_00"},
                  0,
                  "",
                  {kApp1},
                  1},
             });
}

// Both parameters are sent in each call, with N/A where no filter supplies a value. A named
// situation ignores its filters and therefore sends N/A twice, while an unnamed one passes the
// user id on.
TEST_F(DetailSimTest, UserInformationDefaultsToNA) {
  const std::string u15 = "ABCDEFGHIJKLMNO";
  // "AB" has to replace the default as a whole; laid over "N/A" it would give "ABA". Of two user
  // ids the later one counts, and its 15 characters are cut to "ABCDEFGHIJKL".
  ExpectSent("QVNUSRINFO", "/VANTOR/ORQ_USER_INFORMATION",
             {
                 {"no filter", {}, {"ORQ_ORIGIN= DEV-SYS ORQ_USERID=N/A ORQ_CLIENT=N/A"}},
                 {"client only",
                  {{"CLIENT", EQ, "000"}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_USERID=N/A ORQ_CLIENT=000"}},
                 {"short user id replaces N/A",
                  {{"USERID", EQ, "AB"}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_USERID=AB ORQ_CLIENT=N/A"}},
                 {"cut to 12, later wins",
                  {{"USERID", EQ, "DEMO"}, {"USERID", EQ, u15}},
                  {"ORQ_ORIGIN= DEV-SYS ORQ_USERID=" + u15.substr(0, 12) + " ORQ_CLIENT=N/A"}},
                 {"named situation",
                  {{"USERID", EQ, "AB"}},
                  {"ORQ_ORIGIN=\\DEV-SYS ORQ_USERID=N/A ORQ_CLIENT=N/A"},
                  1,
                  "Sit"},
                 {"unnamed situation",
                  {{"USERID", EQ, "AB"}},
                  {"ORQ_ORIGIN=\\DEV-SYS ORQ_USERID=AB ORQ_CLIENT=N/A"},
                  1,
                  ""},
             });
}

// The origin is the fixed word ALL, and an ORIGINNODE filter does not change it. NUMBER and
// PARINTRE fill the same parameter, so the later one wins. The expected texts have no "#", which
// means the number travels as characters.
TEST_F(DetailSimTest, MonitoringTreeAllMonitorAndNumber) {
  // The number has room for nine characters, sign included: 999999999 fits, while -123456789 needs
  // ten and is sent as 0, the same as without a filter. The named situation reads its monitor
  // filters and makes one call for two subnodes, because the group is skipped.
  ExpectSent(
      "QVNMTSTATE", "/VANTOR/ORQ_CCMS_MTE_STATE",
      {
          {"no filter", {}, {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=0"}},
          {"parintre after number",
           {{"NUMBER", EQ, "5"}, {"PARINTRE", EQ, "7"}},
           {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=7"}},
          {"number after parintre",
           {{"PARINTRE", EQ, "7"}, {"NUMBER", EQ, "5"}},
           {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=5"}},
          {"negative", {{"NUMBER", EQ, "-3"}}, {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=-3"}},
          {"too long for its text",
           {{"NUMBER", EQ, "-123456789"}},
           {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=0"}},
          {"largest that fits",
           {{"NUMBER", EQ, "999999999"}},
           {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=999999999"}},
          {"named situation reads monset, skips group",
           {{"MONSET", EQ, "SAP CCMS Monitor Templates"},
            {"MONITOR", EQ, "Dialog Overview"},
            {"ORIGINNODE", EQ, "X"}},
           {"ORQ_ORIGIN=ALL ORQ_MONSET=SAP CCMS Monitor Templates ORQ_MONITOR=Dialog Overview "
            "ORQ_MTE_NUMBER=0"},
           1,
           "Sit",
           {kGroup, kSys}},
          {"history walks the request's subnodes",
           {},
           {"ORQ_ORIGIN=ALL ORQ_MTE_NUMBER=0"},
           0,
           "",
           {kApp1},
           1},
      });
}

}  // namespace
