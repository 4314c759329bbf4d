// The table binding of all 45 tables: column descriptions and exception
// tests from each table's record description, AddData, the dump, and the
// push to open requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "framework.h"
#include "qvn44agt.h"
#include "trc1.h"

namespace {

// A request object of one table's base class, without collection.
template <class Rec>
class Probe : public qvn::binding::TableBase<Rec> {
 public:
  using qvn::binding::TableBase<Rec>::TableBase;
  // Collects nothing, so rows get into a probe only through the AddData calls of a test.
  void TakeSample() override {}
};

// Pairs a table's description with a factory for its request object. The factory hides the record
// type behind plosk, so one test body can run over tables with different records.
struct TableProbe {
  const qvn::TableDesc* desc;
  std::function<std::unique_ptr<plosk>(RequestDetail*)> make;
};

// Expands the type list into one entry per record type and keeps the order of the list, which
// EveryTableInLoaderOrder compares with the loader's.
template <class... Recs>
std::vector<TableProbe> MakeProbes(qvn::TypeList<Recs...>) {
  return {
      TableProbe{&qvn::RecordTraits<Recs>::desc(), [](RequestDetail* d) -> std::unique_ptr<plosk> {
                   // Context and manager are null: these tests use the request object alone,
                   // without the framework behind it.
                   return std::make_unique<Probe<Recs>>(d, nullptr, nullptr);
                 }}...};
}

// Built on the first call, so the list is ready even when the test names are generated, before any
// test runs.
const std::vector<TableProbe>& AllProbes() {
  static const std::vector<TableProbe> probes = MakeProbes(qvn::AllTableRecords{});
  return probes;
}

std::string Upper(const char* s) {
  std::string u(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The parameter is an index into AllProbes(), not a table number.
class EveryTable : public ::testing::TestWithParam<size_t> {
 protected:
  const TableProbe& probe() const { return AllProbes()[GetParam()]; }
};

// Compares what a request object reports with the table's description, column by column, then
// tries indexes on both sides of the valid range.
TEST_P(EveryTable, ColumnDescriptionsAndBounds) {
  const qvn::TableDesc& t = *probe().desc;
  RequestDetail detail;
  auto request = probe().make(&detail);
  EXPECT_EQ(request->rowSize, t.recordSize());
  EXPECT_EQ(request->allocSize, t.growthStep);
  // Stops the test on a wrong count, since the loop below asks for each column by index.
  ASSERT_EQ(request->NumColumns(), static_cast<unsigned>(t.columnCount()));
  for (int i = 0; i < t.columnCount(); ++i) {
    ColumnInfo info{};
    ASSERT_EQ(request->GetColumnInfo(&info, i), 0u);
    EXPECT_STREQ(info.name, t.columns()[i].name);
    EXPECT_EQ(info.offset, t.columns()[i].offset);
    EXPECT_EQ(info.size, t.columns()[i].size);
    EXPECT_EQ(info.type, t.columns()[i].type);
  }
  // Filled with known values to show that a refused call leaves the caller's structure as it was.
  ColumnInfo untouched{"marker", 1, 2, 3};
  // One below the first index, one past the last and one well beyond it; for a table of 30 columns
  // these are -1, 30 and 37.
  for (int bad : {-1, t.columnCount(), t.columnCount() + 7}) {
    EXPECT_EQ(request->GetColumnInfo(&untouched, bad), 0x21060007u) << bad;
    EXPECT_STREQ(untouched.name, "marker");
    EXPECT_EQ(untouched.offset, 1);
    EXPECT_EQ(untouched.size, 2);
    EXPECT_EQ(untouched.type, 3);
  }
  // The highest valid index must still work, which guards the upper bound against being one too
  // strict.
  ColumnInfo last{};
  ASSERT_EQ(request->GetColumnInfo(&last, t.columnCount() - 1), 0u);
  EXPECT_EQ(last.offset + last.size,
            t.columns()[t.columnCount() - 1].offset + t.columns()[t.columnCount() - 1].size);
}

TEST_P(EveryTable, ColumnIsExceptionTestsEachColumnByItsUpperCaseName) {
  const qvn::TableDesc& t = *probe().desc;
  RequestDetail detail;
  auto request = probe().make(&detail);
  std::vector<char> row(static_cast<size_t>(t.recordSize()), 0);
  for (const qvn::ColumnDesc& c : t.record.columnList()) {
    // Cleared for each column, so a value left by the previous one cannot make a comparison
    // succeed.
    std::fill(row.begin(), row.end(), 0);
    std::string name = Upper(c.name);
    // The comparison value is always passed as text, for integer columns too; there "42" must
    // equal the stored number 42.
    char eq[] = "42";
    char other[] = "43";
    if (c.type == qvn::COL_INT) {
      int v = 42;
      std::memcpy(row.data() + c.offset, &v, 4);
    } else {
      // Copies no more than the column holds, so a one-character column gets just "4".
      std::memcpy(row.data() + c.offset, "42", std::min<int>(2, c.size));
      // For such a column the values are shortened as well: eq becomes "4" and other becomes "5".
      // Cutting "43" to one character would give "4" again, and the unequal case would match.
      if (c.size < 2) {
        eq[1] = '\0';
        other[0] = '5';
        other[1] = '\0';
      }
    }
    // A result of 1 means that the condition holds for this row.
    EXPECT_EQ(request->ColumnIsException(row.data(), name.data(), EQ, eq), 1u)
        << t.tableName << "." << name;
    EXPECT_EQ(request->ColumnIsException(row.data(), name.data(), EQ, other), 0u)
        << t.tableName << "." << name;
    EXPECT_EQ(request->ColumnIsException(row.data(), name.data(), NE, other), 1u)
        << t.tableName << "." << name;
    std::string lower = c.name;
    // The name as the description spells it finds no column, although the value would match; only
    // the upper-case form does.
    EXPECT_EQ(request->ColumnIsException(row.data(), lower.data(), EQ, eq), 0u)
        << t.tableName << "." << lower;
    std::string longer = name + "X";
    // One extra letter must fail too, which rules out a comparison by prefix.
    EXPECT_EQ(request->ColumnIsException(row.data(), longer.data(), EQ, eq), 0u);
  }
  char unknown[] = "NO_SUCH_COLUMN";
  char value[] = "1";
  // An unknown column gives 0, the same result as a condition that does not hold.
  EXPECT_EQ(request->ColumnIsException(row.data(), unknown, EQ, value), 0u);
}

// The range is a fixed 45. When the list grows, this number must follow; EveryTableInLoaderOrder
// asserts the same size, so a new table is noticed there instead of staying untested.
INSTANTIATE_TEST_SUITE_P(AllTables, EveryTable, ::testing::Range<size_t>(0, 45),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Puts the table name into the test name, so a failure shows which
                           // table it concerns.
                           return std::string(AllProbes()[info.param].desc->tableName);
                         });

TEST(Binding, EveryTableInLoaderOrder) {
  ASSERT_EQ(AllProbes().size(), 45u);
  auto tables = qvn::allTables();
  // Compares addresses: the probes and the loader must share the same description objects, not
  // just equal ones.
  for (size_t i = 0; i < 45; ++i) EXPECT_EQ(AllProbes()[i].desc, tables[i]);
}

// The member table of the binding: every table's unit, name, record size,
// growth step, column count, function module and subsystem, as the framework
// and the SAP side know them.
struct Member {
  const char* shortName;
  const char* unit;
  const char* table;
  int recordSize;
  int growthStep;
  int columns;
  const char* function;
  int subsystem;
};

// The expected values are written out here and not derived from the descriptions, so a changed
// record layout shows up as a failure. A deliberate change to a table needs its line updated. The
// lines are sorted by short name, which is not the loader's order, so the test looks them up by
// name.
const Member kMembers[] = {
    {"alerts", "02", "QVNALERTS", 2352, 100, 32, "/VANTOR/ORQ_ALERTS", 3},
    {"archive", "44", "QVNARCHIVE", 588, 5, 30, "/VANTOR/ORQ_ARCHIVE", 3},
    {"bdc", "20", "QVNBDC", 652, 300, 30, "/VANTOR/ORQ_BDC", 6},
    {"bdclog", "21", "QVNBDCLOG", 1620, 500, 19, "/VANTOR/ORQ_BDC_LOG", 4},
    {"buffer", "19", "QVNBUFFER", 644, 100, 42, "/VANTOR/ORQ_BUFFER_PERF", 5},
    {"cts", "10", "QVNCTS", 860, 10, 26, "/VANTOR/ORQ_CTS", 6},
    {"ctslog", "13", "QVNCTSLOG", 912, 1500, 15, "/VANTOR/ORQ_CTS_LOG", 4},
    {"ctsobj", "11", "QVNCTSOBJ", 592, 200, 13, "/VANTOR/ORQ_CTS_OBJECTS", 4},
    {"ctsstep", "12", "QVNCTSSTEP", 528, 50, 14, "/VANTOR/ORQ_CTS_STEPS", 4},
    {"dbalogs", "38", "QVNDBALOGS", 636, 1000, 11, "/VANTOR/ORQ_DATABASE_LOGS", 6},
    {"devtrac", "36", "QVNDEVTRAC", 664, 20, 13, "/VANTOR/ORQ_DEV_TRACES", 6},
    {"dumps", "29", "QVNDUMPS", 876, 500, 21, "/VANTOR/ORQ_ABAP_DUMPS", 6},
    {"edifile", "42", "QVNEDIFILE", 860, 50, 13, "/VANTOR/ORQ_EDI_FILE", 5},
    {"fsystem", "18", "QVNFSYSTEM", 840, 100, 23, "/VANTOR/ORQ_FILE_SYSTEM", 4},
    {"gwyconn", "32", "QVNGWYCONN", 1324, 50, 35, "/VANTOR/ORQ_GWY_CONNECTIONS", 5},
    {"gwystat", "33", "QVNGWYSTAT", 756, 5, 65, "/VANTOR/ORQ_GWY_STATISTICS", 5},
    {"idocs", "41", "QVNIDOCS", 1132, 500, 29, "/VANTOR/ORQ_IDOCS", 6},
    {"joblog", "09", "QVNJOBLOG", 1128, 300, 16, "/VANTOR/ORQ_JOB_LOG", 4},
    {"jobs", "08", "QVNJOBS", 920, 500, 33, "/VANTOR/ORQ_JOBS", 6},
    {"locks", "30", "QVNLOCKS", 700, 500, 24, "/VANTOR/ORQ_LOCKS", 5},
    {"logngrp", "40", "QVNLOGNGRP", 668, 500, 22, "/VANTOR/ORQ_LOGON_GROUPS", 5},
    {"logninf", "43", "QVNLOGNINF", 648, 500, 23, "/VANTOR/ORQ_LOGON_INFORMATION", 6},
    {"map", "04", "QVNMAP", 684, 50, 17, "/VANTOR/ORQ_MAP", 5},
    {"mtstate", "46", "QVNMTSTATE", 1352, 500, 26, "/VANTOR/ORQ_CCMS_MTE_STATE", 4},
    {"numdtl", "35", "QVNNUMDTL", 576, 20, 19, "/VANTOR/ORQ_NUM_DETAIL", 5},
    {"numsumm", "34", "QVNNUMSUMM", 600, 20, 28, "/VANTOR/ORQ_NUM_SUMMARY", 5},
    {"office", "45", "QVNOFFICE", 1244, 500, 37, "/VANTOR/ORQ_SAP_OFFICE", 6},
    {"oradtl", "23", "QVNORADTL", 544, 1000, 27, "/VANTOR/ORQ_ORA_DETAIL", 5},
    {"orasum", "22", "QVNORASUM", 532, 100, 25, "/VANTOR/ORQ_ORA_SUMMARY", 5},
    {"osp", "05", "QVNOSP", 612, 50, 31, "/VANTOR/ORQ_OS_PERF", 5},
    {"output", "17", "QVNOUTPUT", 988, 500, 33, "/VANTOR/ORQ_OUTPUT", 6},
    {"perf", "06", "QVNPERF", 564, 10, 28, "/VANTOR/ORQ_RESP_TIME", 6},
    {"period", "25", "QVNPERIOD", 380, 10, 9, "/VANTOR/ORQ_SET_PERIOD", 4},
    {"process", "28", "QVNPROCESS", 1004, 500, 40, "/VANTOR/ORQ_WORK_PROCESSES", 5},
    {"r3actn", "24", "QVNR3ACTN", 940, 100, 11, "/VANTOR/ORQ_R3_ACTION", 3},
    {"saprout", "37", "QVNSAPROUT", 664, 500, 12, "/VANTOR/ORQ_SAPROUTER_LOG", 6},
    {"sdetail", "15", "QVNSDETAIL", 1024, 200, 18, "/VANTOR/ORQ_SYS_DETAIL", 4},
    {"slog", "14", "QVNSLOG", 1004, 1000, 25, "/VANTOR/ORQ_SYS_LOG", 6},
    {"spool", "16", "QVNSPOOL", 760, 500, 31, "/VANTOR/ORQ_SPOOL", 6},
    {"sys", "03", "QVNSYS", 1408, 50, 94, "/VANTOR/ORQ_CONFIG", 5},
    {"tranrfc", "39", "QVNTRANRFC", 1388, 500, 29, "/VANTOR/ORQ_TRAN_RFC", 6},
    {"trans", "07", "QVNTRANS", 1056, 200, 46, "/VANTOR/ORQ_TRAN_PERF", 6},
    {"updates", "31", "QVNUPDATES", 1288, 500, 27, "/VANTOR/ORQ_UPDATES", 6},
    {"users", "26", "QVNUSERS", 828, 500, 28, "/VANTOR/ORQ_USERS", 5},
    {"usrinfo", "27", "QVNUSRINFO", 1440, 5, 27, "/VANTOR/ORQ_USER_INFORMATION", 4},
};

TEST(Binding, MemberTableValues) {
  // With equal sizes and each member found by name, no table can be missing from the list above.
  ASSERT_EQ(std::size(kMembers), AllProbes().size());
  for (const Member& m : kMembers) {
    auto it = std::find_if(AllProbes().begin(), AllProbes().end(), [&](const TableProbe& p) {
      return std::string(p.desc->shortName) == m.shortName;
    });
    // Must stop the test here, because the iterator is dereferenced next.
    ASSERT_NE(it, AllProbes().end()) << m.shortName;
    const qvn::TableDesc& t = *it->desc;
    EXPECT_STREQ(t.unit, m.unit) << m.shortName;
    EXPECT_STREQ(t.application, "QVN") << m.shortName;
    EXPECT_STREQ(t.tableName, m.table) << m.shortName;
    EXPECT_EQ(t.recordSize(), m.recordSize) << m.shortName;
    EXPECT_EQ(t.growthStep, m.growthStep) << m.shortName;
    EXPECT_EQ(t.columnCount(), m.columns) << m.shortName;
    EXPECT_STREQ(t.functionModule, m.function) << m.shortName;
    EXPECT_EQ(t.subsystem, m.subsystem) << m.shortName;
    RequestDetail detail;
    // The request object has to take over record size, growth step and column count from the
    // description; they are checked a second time on the object itself.
    auto request = it->make(&detail);
    EXPECT_EQ(request->rowSize, m.recordSize) << m.shortName;
    EXPECT_EQ(request->allocSize, m.growthStep) << m.shortName;
    EXPECT_EQ(request->NumColumns(), static_cast<unsigned>(m.columns)) << m.shortName;
  }
}

TEST(Binding, TableGlobals) {
  EXPECT_STREQ(qvn_qvnarchive_application, "QVN");
  EXPECT_STREQ(qvn_qvnarchive_table, "QVNARCHIVE");
  EXPECT_STREQ(qvn_qvnalerts_table, "QVNALERTS");
  // A search from position 0 that returns 0 is a prefix test; whatever follows "on " is left open.
  EXPECT_EQ(std::string(qvn_qvnalerts_ident).rfind("@(#) OSK: QVN.QVNALERTS, version: 0942 on ", 0),
            0u);
}

// AddData: the exception test decides, rejected rows are skipped, n = 0 adds
// nothing.
TEST(Binding, AddDataSkipsRowsTheExceptionTestRejects) {
  RequestDetail detail;
  // The condition ROWNO > 1 lets two of the three rows through: row number 1 is rejected, 2 and 3
  // are kept.
  detail.thresholds = {{"ROWNO", GT, "1"}};
  Probe<qvn_qvnarchive_data_t> request(&detail, nullptr, nullptr);
  qvn_qvnarchive_data_t rows[3] = {};
  for (int i = 0; i < 3; ++i) rows[i].rowno = i + 1;
  EXPECT_EQ(request.AddData(rows, 0), 0u);
  EXPECT_EQ(request.count, 0);
  // The mark is taken before the trace is switched on, so the lines checked below come from the
  // second AddData call alone.
  auto before = qvn::fw::RecentTrace();
  std::uint64_t mark = before.empty() ? 0 : before.back().seq;
  qvn::fw::SetTraceFlags("wexvn44b", 0x01);
  EXPECT_EQ(request.AddData(rows, 3), 0u);
  qvn::fw::SetTraceFlags("wexvn44b", 0);
  ASSERT_EQ(request.count, 2);
  qvn_qvnarchive_data_t second;
  // Kept rows lie next to each other without a gap for the rejected one, so the second starts one
  // record size in and has row number 3.
  std::memcpy(&second, request.rows + sizeof second, sizeof second);
  EXPECT_EQ(second.rowno, 3);
  // The trace numbers the records offered, the rejected first one included.
  std::vector<std::string> lines;
  for (const auto& t : qvn::fw::RecentTrace(mark))
    if (t.unit == "wexvn44b") lines.push_back(t.text);
  // The trace counts from 0: the rejected record was 0, and the two kept ones appear as 1 and 2.
  EXPECT_EQ(lines, (std::vector<std::string>{"Passing row 1 to InsertRow().",
                                             "Passing row 2 to InsertRow()."}));
}

// Texts one unit wrote after the given sequence number, oldest first as the checks below expect
// them.
std::vector<std::string> TraceOf(const char* unit, std::uint64_t after) {
  std::vector<std::string> out;
  for (const auto& t : qvn::fw::RecentTrace(after))
    if (t.unit == unit) out.push_back(t.text);
  return out;
}

std::uint64_t LastTraceSeq() {
  auto all = qvn::fw::RecentTrace();
  return all.empty() ? 0 : all.back().seq;
}

// Dumps the same request twice, first empty and then with one row, to fix both the frame and the
// layout of a row.
TEST(Binding, PrintSelfDumpsRequestAndRows) {
  qvn::fw::SetTraceFlags("wexvn44b", 0x10);
  RequestDetail detail;
  // The dump shows this interval times 1000, so 2 appears as 2000.
  detail.interval = 2;
  Probe<qvn_qvnarchive_data_t> request(&detail, nullptr, nullptr);
  std::uint64_t mark = LastTraceSeq();
  request.PrintSelf();
  auto empty = TraceOf("wexvn44b", mark);
  // Without rows the dump is five lines: the heading, the request values, the opening of the data
  // part, the counters and the closing brace.
  ASSERT_EQ(empty.size(), 5u);
  EXPECT_EQ(empty[0].rfind("qvn_qvnarchive_base @", 0), 0u);
  EXPECT_NE(empty[1].find("interval=2000,samptype=0"), std::string::npos);
  EXPECT_EQ(empty[2], "\t_data {");
  EXPECT_EQ(empty[3], "\t\tcount=0, allocated=0, allocSize=5");
  EXPECT_EQ(empty[4], "}");

  qvn_qvnarchive_data_t row{};
  // Character fields are blank-filled, and the dump prints them at full width: "SYS1" is followed
  // by 60 blanks in a field of 64.
  std::memset(row.originnode, ' ', sizeof row.originnode);
  std::memcpy(row.originnode, "SYS1", 4);
  row.rowno = 9;
  std::memcpy(row.sysid, "QV1", 3);
  request.AddData(&row, 1);
  mark = LastTraceSeq();
  request.PrintSelf();
  qvn::fw::SetTraceFlags("wexvn44b", 0);
  auto one = TraceOf("wexvn44b", mark);
  // The five lines of the empty dump, two braces around the row and one line for each of the 30
  // columns, 37 in all.
  ASSERT_EQ(one.size(), 5u + 2u + 30u);
  EXPECT_EQ(one[4], "\t\t{");
  EXPECT_EQ(one[5], "\t\toriginnode=\"SYS1" + std::string(60, ' ') + "\"");
  EXPECT_EQ(one[7], "\t\trowno=9");
  EXPECT_EQ(one[8], "\t\tsysid=\"QV1\"");
  // The row opens at index 4 and its columns take 5 to 34, so its closing brace is at 35.
  EXPECT_EQ(one[35], "\t\t}");
}

// The push reaches every open request of the table once; tables never
// registered and tables without open requests push nothing.
TEST(Binding, PushReachesEveryOpenRequest) {
  auto& fw = qvn::fwcore::Framework::instance();
  // This holds only while no test in this program registers QVNMAP; registering it elsewhere would
  // take away the case checked here.
  EXPECT_EQ(qvn_qvnmap_manager::EventArrived(nullptr, 0), 0u);  // never registered
  ASSERT_EQ(qvn_qvnarchive_init(), 0u);
  ASSERT_NE(qvn_qvnarchive_static_manager, nullptr);

  qvn_qvnarchive_data_t rows[2] = {};
  rows[0].rowno = 1;
  rows[1].rowno = 2;
  // The table is registered but has no open request. The call still returns 0, so having no
  // receiver is not an error.
  EXPECT_EQ(qvn_qvnarchive_manager::EventArrived(rows, 2), 0u);  // nobody open

  std::mutex m;
  std::vector<qvn::fwcore::Delivery> pushes;
  // Added after the first event and with handle 0, so it sees the pushes to both requests opened
  // below.
  int watcher = fw.addWatcher(0, "QVNARCHIVE", [&](const qvn::fwcore::Delivery& d) {
    std::lock_guard<std::mutex> g(m);
    pushes.push_back(d);
  });
  std::string error;
  qvn::fwcore::RequestSpec spec;
  spec.table = "QVNARCHIVE";
  spec.subnodes = {"SYS1"};
  // Two requests with the same specification must get separate handles and separate pushes.
  unsigned a = fw.open(spec, &error);
  unsigned b = fw.open(spec, &error);
  ASSERT_NE(a, 0u) << error;
  ASSERT_NE(b, 0u) << error;

  EXPECT_EQ(qvn_qvnarchive_manager::EventArrived(rows, 2), 0u);
  fw.removeWatcher(watcher);
  // One delivery per open request, each carrying both rows; the rows are not split into single
  // pushes.
  ASSERT_EQ(pushes.size(), 2u);
  for (const auto& d : pushes) {
    EXPECT_EQ(d.kind, qvn::fwcore::DeliveryKind::Push);
    ASSERT_EQ(d.rowCount, 2);
    qvn_qvnarchive_data_t r;
    std::memcpy(&r, d.row(1), sizeof r);
    EXPECT_EQ(r.rowno, 2);
  }
  EXPECT_NE(pushes[0].handle, pushes[1].handle);
  // Pushed rows bypass the request's own row buffer. If they were stored there, they would also
  // turn up among the rows of that request.
  EXPECT_EQ(fw.object(a)->count, 0);
  EXPECT_EQ(fw.object(b)->count, 0);
  fw.close(a);
  fw.close(b);
}

// Objects that cannot be made: registration gives 0x21060002 and keeps no
// manager; a request that cannot be made is null, nothing is thrown.
class UnmakeableManager : public TableManager {
 public:
  // Fails once the base part is built, as running out of memory in a manager's constructor would.
  UnmakeableManager(const char* application, const char* table) : TableManager(application, table) {
    throw std::bad_alloc();
  }
  // Needed only to make the class complete; no object ever exists to call it on.
  plosk* CreatePlosk(RequestDetail*, ContextInfo*) override { return nullptr; }
};

TEST(Binding, ManagerThatCannotBeMadeGivesTheStatusCode) {
  UnmakeableManager* slot = nullptr;
  TRC1_BLOCK trc{"binding_test"};
  // The exception has to end inside registerTable and come back as this status, with the caller's
  // pointer still null.
  EXPECT_EQ(qvn::binding::registerTable(slot, "QVN", "QVNNOTHING", &trc), 0x21060002u);
  EXPECT_EQ(slot, nullptr);
}

class UnmakeableAgent : public Probe<qvn_qvnarchive_data_t> {
 public:
  // The request fails in its constructor, after the probe part is already built.
  UnmakeableAgent(RequestDetail* d, ContextInfo* c, TableManager* m) : Probe(d, c, m) {
    throw std::bad_alloc();
  }
  void TakeSampleConstructor() {}
};

class UnmakeableRequestManager : public qvn::binding::ManagerBase<qvn_qvnarchive_data_t> {
 public:
  using ManagerBase::ManagerBase;
  // Goes through MakeRequest, the helper under test, which has to turn the exception into a null
  // pointer.
  plosk* CreatePlosk(RequestDetail* d, ContextInfo* c) override {
    return MakeRequest<UnmakeableAgent>(d, c);
  }
};

TEST(Binding, RequestThatCannotBeMadeIsNull) {
  UnmakeableRequestManager manager("QVN", "QVNARCHIVE");
  RequestDetail detail;
  // An exception that got out of CreatePlosk would fail the test before the comparison, so this
  // covers both the null result and the promise not to throw.
  EXPECT_EQ(manager.CreatePlosk(&detail, nullptr), nullptr);
}

}  // namespace
