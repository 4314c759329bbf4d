// The simulator's data function modules called through our RFC library
// against the in-process simulated SAP system: every table module, the period
// windows, the alert store with its actions, the texts, and the scripted
// action modules.
#include "saprfc.h"
#include "sapsim_fixture.h"
#include "table_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace qvn;
using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

class TimeoutEnv : public ::testing::Environment {
 public:
  // Runs before the first test, so a call that hangs fails after this time instead of blocking the
  // whole program.
  void SetUp() override { ::setenv("QVN_RFC_TIMEOUT", "10", 1); }
};
// The initializer registers the environment before main() starts the tests. GoogleTest takes
// ownership of the object, so it must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TimeoutEnv);

// The type handle of a record, installed as the agent installs it from the
// metadata: its columns in order, INT or CHAR.
RFC_TYPEHANDLE installed(const RecordDesc& rec) {
  // Guards the two containers below: the test with several client threads gets here from all of
  // them at once.
  static std::mutex m;
  // One handle per record, found by the address of its description, so each structure is installed
  // once for the whole program and not once per call.
  static std::map<const RecordDesc*, RFC_TYPEHANDLE> handles;
  // Holds the upper-case column names whose c_str() pointers are put into the elements. Each
  // string has its own allocation, so the pointers remain valid when the vector grows, and being
  // static the strings outlive this call.
  static std::vector<std::unique_ptr<std::string>> names;
  std::lock_guard lk(m);
  auto it = handles.find(&rec);
  if (it != handles.end()) return it->second;
  std::vector<RFC_TYPE_ELEMENT> el;
  for (const ColumnDesc& c : rec.columnList()) {
    names.push_back(std::make_unique<std::string>(c.name));
    for (char& ch : *names.back())
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    el.push_back({names.back()->c_str(), c.type == COL_INT ? TYPC_INT : TYPC_CHAR,
                  static_cast<unsigned>(c.size), 0});
  }
  RFC_TYPEHANDLE h = 0;
  EXPECT_EQ(RfcInstallStructure(rec.name, el.data(), static_cast<unsigned>(el.size()), &h), RFC_OK);
  handles[&rec] = h;
  return h;
}

struct Param {
  std::string name;
  std::string text;
  // When set, `text` is ignored.
  std::optional<int32_t> number;  // sent as INT instead of text
};

// A value the caller wants back from the function. The preset text doubles as the receive buffer,
// so it must have the expected length, and a value that is still unchanged after the call shows
// that nothing was returned.
struct Import {
  std::string name;
  std::string value;  // preset; its length is the length asked for
};

// `rows` come from the first table of the call only. The other tables count as input.
struct CallResult {
  RFC_RC rc = RFC_FAILURE;
  std::string exception;
  std::vector<std::string> rows;  // as ItCpyLine copies them, `rowLength` bytes each
  std::map<std::string, std::string> imports;
};

struct TableArg {
  TableArg(std::string n, unsigned len, RFC_TYPEHANDLE t = 0, std::vector<std::string> r = {})
      : name(std::move(n)), rowLength(len), type(t), rows(std::move(r)) {}
  std::string name;
  // Rows to be sent are brought to this length: shorter ones are filled with blanks, longer ones
  // are cut.
  unsigned rowLength = 0;
  RFC_TYPEHANDLE type = 0;
  std::vector<std::string> rows;  // sent to the SAP side
};

// Turns the test's values into the arrays the RFC library expects, makes the call and copies the
// results out. The arrays hold pointers into `params`, `tables` and `imports`, so none of these
// may change size before the call has returned. `tables` and `imports` are taken by value because
// this function needs its own copies to work on.
CallResult call(RFC_HANDLE h, const std::string& fm, const std::vector<Param>& params,
                std::vector<TableArg> tables, std::vector<Import> imports = {}) {
  std::vector<RFC_PARAMETER> exp;
  // Sized for all parameters at once, since the address of each element goes into `exp`; a vector
  // that grew later would leave those pointers dangling.
  std::vector<int32_t> ints(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p.number) {
      ints[i] = *p.number;
      exp.push_back({p.name.c_str(), static_cast<unsigned>(p.name.size()), TYPC_INT, 4, &ints[i]});
    } else {
      exp.push_back({p.name.c_str(), static_cast<unsigned>(p.name.size()), TYPC_CHAR,
                     static_cast<unsigned>(p.text.size()), const_cast<char*>(p.text.data())});
    }
  }
  // The library is given no count: an empty element marks the end of the list. The same holds for
  // the imports and the tables below.
  exp.push_back({});
  std::vector<RFC_PARAMETER> imp;
  // Has to loop by reference: the library writes into i.value itself, and the results are read
  // from there after the call.
  for (Import& i : imports)
    imp.push_back({i.name.c_str(), static_cast<unsigned>(i.name.size()), TYPC_CHAR,
                   static_cast<unsigned>(i.value.size()), i.value.data()});
  imp.push_back({});
  std::vector<RFC_TABLE> tabs;
  for (TableArg& t : tables) {
    RFC_TABLE r{};
    r.name = t.name.c_str();
    r.nlen = static_cast<unsigned>(t.name.size());
    r.type = t.type;
    r.leng = t.rowLength;
    r.ithandle = ItCreate(t.name.c_str(), t.rowLength, 0, 0);
    for (size_t i = 0; i < t.rows.size(); ++i) {
      void* line = ItAppLine(r.ithandle);
      std::string row = t.rows[i];
      // Pads or cuts a copy, so that the memcpy below reads exactly rowLength bytes.
      row.resize(t.rowLength, ' ');
      std::memcpy(line, row.data(), t.rowLength);
    }
    tabs.push_back(r);
  }
  tabs.push_back({});
  CallResult out;
  char* exc = const_cast<char*>("");
  out.rc = RfcCallReceive(h, fm.c_str(), exp.data(), imp.data(), tabs.data(), &exc);
  out.exception = exc ? exc : "";
  // Without any table the first element is the end marker, whose handle is empty, and no rows are
  // read.
  if (!tabs.empty() && tabs[0].ithandle) {
    unsigned n = ItFill(tabs[0].ithandle);
    // Table lines are numbered from 1, so the last one is line n.
    for (unsigned i = 1; i <= n; ++i) {
      std::string row(tabs[0].leng, '\0');
      EXPECT_EQ(ItCpyLine(tabs[0].ithandle, i, row.data()), 0);
      out.rows.push_back(row);
    }
  }
  // Leaves out the end marker. The tables are released after a failed call too, as nothing above
  // returns early.
  for (size_t i = 0; i + 1 < tabs.size(); ++i) ItDelete(tabs[i].ithandle);
  for (const Import& i : imports) out.imports[i.name] = i.value;
  return out;
}

// A table module's call: its result table with the installed record.
CallResult callTable(RFC_HANDLE h, const TableDesc& t, const std::vector<Param>& params) {
  return call(h, t.functionModule, params,
              {{std::string(t.functionModule).substr(9), static_cast<unsigned>(t.recordSize()),
                installed(t.record)}});
}

std::string text(const TableDesc& t, const std::string& row, const char* column) {
  return RecordBuf(t.record, row).text(column);
}

// The simulator of one test (suite): demo system and fixtures, a fixed clock.
struct Sim {
  SapSimFixture sap;
  // Taken once and declared before `tables`, so it has its value when the constructor hands it to
  // the clock.
  SimTime now = SimClock::now();
  std::shared_ptr<TableSim> tables;
  RFC_HANDLE h = 0;

  // The argument chooses the fixture directory. Tests that pass "none" start without the demo
  // alerts but still get generated rows.
  explicit Sim(std::string fixtureDir = "") {
    TableSimOptions opts;
    opts.fixtureDir = std::move(fixtureDir);
    // Copies the time, so the clock stands still. Windows that a test computes from `now` thus fit
    // the generated rows however long the test runs.
    opts.clock = [t = now] { return t; };
    tables = registerTableFunctions(sap.sim(), opts);
    // Errors in the fixtures are reported as failures of the test that uses them, and construction
    // goes on.
    for (const auto& e : tables->loadErrors()) ADD_FAILURE() << e;
    RFC_ERROR_INFO_EX ei{};
    h = RfcOpenEx(sap.connectString().c_str(), &ei);
    EXPECT_NE(h, 0u) << ei.key << ": " << ei.message;
  }
  // The handle is closed before the members are destroyed, while the simulator can still answer. A
  // failed logon left it zero.
  ~Sim() {
    if (h) RfcClose(h);
  }
  // Goes to the table commands directly, past the simulator's own ones, and fails the test if the
  // command is refused. Commands like "status" therefore do not belong here.
  std::string control(const std::string& command) {
    bool ok = false;
    std::string out = tables->control(command, ok);
    EXPECT_TRUE(ok) << command << " -> " << out;
    return out;
  }
};

const char* const kNode = "DEV-devapp1_00";

// ---------------------------------------------------------------------------
// Every table module answers with rows in its record's layout.

class EveryTable : public ::testing::TestWithParam<const TableDesc*> {
 protected:
  // All tables share one simulator and one connection, so what one instance changes is seen by the
  // next.
  static void SetUpTestSuite() { sim_ = new Sim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Sim* sim_;
};
Sim* EveryTable::sim_ = nullptr;

// The origin argument the agent sends for a table, and whether the rows
// name that one subnode.
std::pair<std::string, bool> originFor(const TableDesc& t) {
  // The second value tells the test how strict to be: true means that each row must name kNode,
  // false that any known subnode will do. The character before the name is a marker, and which one
  // is sent depends on the table.
  std::string s = t.shortName;
  if (s == "map") return {"", false};
  if (s == "alerts" || s == "mtstate") return {"ALL", false};
  if (s == "sdetail" || s == "period") return {kNode, true};       // sent bare
  if (t.subsystem == 6) return {std::string("\\") + kNode, true};  // situation marker
  return {std::string(" ") + kNode, true};
}

TEST_P(EveryTable, AnswersRowsInTheRecordLayoutThatCrossByteForByte) {
  const TableDesc& t = *GetParam();
  Sim& sim = *sim_;
  auto spec = sim.sap.functions().find(t.functionModule);
  // Each table must have its function module registered, with no more than four imports and with
  // the very record description that the table uses.
  ASSERT_TRUE(spec);
  ASSERT_LE(spec->imports.size(), 4u);
  EXPECT_EQ(spec->record, &t.record);
  auto [origin, single] = originFor(t);
  std::vector<Param> params;
  // The origin is the first import of a module that has any.
  if (!spec->imports.empty()) params.push_back({spec->imports[0], origin, {}});
  // No demo alert has this number, so the action closes nothing and the alerts shared with the
  // other instances stay as they are. The module still has to answer with a row.
  if (std::string(t.shortName) == "r3actn") params.push_back({"ORQ_ACTION", "CLOSE1 424242", {}});

  CallResult r = callTable(sim.h, t, params);
  ASSERT_EQ(r.rc, RFC_OK) << r.exception;
  ASSERT_FALSE(r.rows.empty()) << t.functionModule << " answers no rows";
  std::set<std::string> subnodes;
  for (const SimSubnode& s : sim.tables->subnodes()) subnodes.insert(s.name);
  int32_t rowno = 0;
  for (const std::string& row : r.rows) {
    ASSERT_EQ(row.size(), static_cast<size_t>(t.recordSize()));
    // Decoding must give one value for each column.
    EXPECT_EQ(decodeRecord(t.record, row.data(), row.size()).size(),
              static_cast<size_t>(t.columnCount()));
    RecordBuf b(t.record, row);
    if (single) {
      EXPECT_EQ(b.text("originnode"), kNode);
    } else {
      EXPECT_TRUE(subnodes.count(b.text("originnode"))) << b.text("originnode");
    }
    // Rows are numbered from 1 within each answer, without gaps.
    EXPECT_EQ(b.integer("rowno"), ++rowno);
    if (b.has("sysid")) {
      EXPECT_EQ(b.text("sysid"), "DEV");
    }
    // The bytes between columns stay zero.
    std::vector<bool> covered(row.size(), false);
    // Marks the bytes that belong to a column; what remains unmarked is the padding that aligns
    // the integers.
    for (const ColumnDesc& c : t.record.columnList())
      for (int i = 0; i < c.size; ++i) covered[static_cast<size_t>(c.offset + i)] = true;
    for (size_t i = 0; i < row.size(); ++i)
      if (!covered[i]) {
        EXPECT_EQ(row[i], '\0') << t.shortName << " byte " << i;
      }
  }

  // The same call without a type: the rows as they travel, packed; one more
  // byte of room shows they are exactly the structure length wide.
  unsigned packedLen = static_cast<unsigned>(t.structureLength());
  // Asks for rows one byte wider than the packed structure. With type 0 there is no layout to
  // convert to, so the bytes arrive as they were sent.
  CallResult raw = call(sim.h, t.functionModule, params, {{"RAW", packedLen + 1, 0}});
  ASSERT_EQ(raw.rc, RFC_OK);
  ASSERT_EQ(raw.rows.size(), r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    // The extra byte was not filled, so the row that travelled is no longer than the structure
    // length.
    EXPECT_EQ(raw.rows[i][packedLen], '\0');
    // Packs the converted row again, leaving out the gaps between the columns. If it equals the
    // raw row, the conversion lost or moved nothing.
    std::string packed = packRecord(t.record, r.rows[i].data());
    ASSERT_EQ(packed.size(), packedLen);
    // Each call counts as another sample: all but `sampleno` (packed bytes
    // 64 to 67) is the same.
    EXPECT_EQ(packed.substr(0, 64) + packed.substr(68),
              raw.rows[i].substr(0, 64) + raw.rows[i].substr(68, packedLen - 68))
        << t.shortName << " row " << i;
  }
}

// Makes one test per table, named after its short name. GoogleTest needs these names to be unique
// and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, EveryTable,
                         ::testing::ValuesIn(allTables().begin(), allTables().end()),
                         [](const ::testing::TestParamInfo<const TableDesc*>& info) {
                           return std::string(info.param->shortName);
                         });

TEST(TableModules, TheTestFixtureServesThemWithTheDemoFixtures) {
  SapSimFixture sap;
  // The fixture has registered the table modules itself; this only looks them up.
  auto tables = tablesOf(sap.sim());
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->alerts().open().size(), 3u);
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u);
  CallResult r =
      callTable(h, *findTable("process"), {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}});
  EXPECT_EQ(r.rc, RFC_OK);
  EXPECT_EQ(r.rows.size(), 10u);  // the work processes of sapsim/fixtures/tables/process.txt
  RfcClose(h);
}

TEST(TableModules, ImportParametersFollowTheAgentsTypingRule) {
  Sim sim("none");
  // Goes through the registered modules instead of calling them, so a parameter that breaks the
  // rule is found even if no other test sends it.
  for (const TableDesc* t : allTables()) {
    auto spec = sim.sap.functions().find(t->functionModule);
    ASSERT_TRUE(spec) << t->functionModule;
    EXPECT_LE(spec->imports.size(), 4u) << t->functionModule;
    for (const std::string& p : spec->imports) {
      // Only the spool number of the output table comes as an integer.
      bool isInt = p.rfind("ORQ_NUMBER", 0) == 0 || p.rfind("ORQ_TIMEZONE", 0) == 0;
      // Compares two conditions, so it fails both when another table has a parameter with one of
      // these prefixes and when the output table has a second one besides ORQ_NUMBER.
      EXPECT_EQ(isInt, std::string(t->shortName) == "output" && p == "ORQ_NUMBER")
          << t->functionModule << " " << p;
      EXPECT_NE(p.rfind("ORQ_LOGON", 0), 0u) << t->functionModule;
    }
  }
}

// ---------------------------------------------------------------------------
// A row exactly as the fixture made it.

TEST(TableModules, AFixtureRowArrivesWithEveryByteInPlace) {
  Sim sim("none");
  const TableDesc& t = *findTable("process");
  // Turns off the generated rows, so that the row added next is the only one in the answer.
  sim.control("rows generate process count=0");
  // The values are ones that a wrong conversion would spoil: a negative number, the largest 32-bit
  // integer, a letter that takes two bytes and an empty text.
  sim.control(
      "rows add process node=DEV-devapp3_00 number=42 type=D procid=-7 status=R userid=ZZTOP "
      "tcode=SM50 "
      "program=RSPARAM uprogram=\"R\xC3\xA9port\" elapsed=2147483647 waitinfo=\"\"");
  // The row as stored, before any call, serves as the expected value.
  auto stored = sim.tables->rows().current(t, *sim.tables->rows().subnode("DEV-devapp3_00"));
  ASSERT_EQ(stored.size(), 1u);
  CallResult r = callTable(sim.h, t, {{"ORQ_ORIGIN", "!DEV-devapp3_00", {}}});
  ASSERT_EQ(r.rc, RFC_OK);
  ASSERT_EQ(r.rows.size(), 1u);
  RecordBuf want(t.record, stored[0]);
  // The sample and row numbers are filled in for each call and cannot match the stored row. They
  // are set here so that all the other bytes can be compared at once.
  want.setInt("sampleno", *RecordBuf(t.record, r.rows[0]).integer("sampleno"));
  want.setInt("rowno", 1);
  EXPECT_EQ(r.rows[0], want.bytes());
  // And at the offsets of the layout, in the byte order of this machine.
  const std::string& row = r.rows[0];
  int32_t v;
  // Copied with memcpy because the string gives no guarantee about alignment.
  std::memcpy(&v, row.data() + findColumn(t.record, "number")->offset, 4);
  EXPECT_EQ(v, 42);
  std::memcpy(&v, row.data() + findColumn(t.record, "procid")->offset, 4);
  EXPECT_EQ(v, -7);
  std::memcpy(&v, row.data() + findColumn(t.record, "elapsed")->offset, 4);
  EXPECT_EQ(v, 2147483647);
  // The name has 14 characters; the 15th byte shows that the column is filled with blanks and not
  // with zeros.
  EXPECT_EQ(row.substr(0, 15), "DEV-devapp3_00 ");
  const ColumnDesc* up = findColumn(t.record, "uprogram");
  // The word takes 7 bytes, as the accented letter counts for two, and a blank follows. A
  // conversion by characters would shift the rest.
  EXPECT_EQ(row.substr(static_cast<size_t>(up->offset), 8), "R\xC3\xA9port ");
}

// ---------------------------------------------------------------------------
// Period windows

TEST(PeriodWindow, OnlyRowsInsideTheRequestedWindowComeBack) {
  Sim sim("none");
  const TableDesc& t = *findTable("dumps");
  // Stops the generated dumps, so the answers hold only the rows added below.
  sim.control("rows generate dumps every=0");
  sim.control("rows add dumps node=DEV-devapp1_00 at=1010101115000000 dumpname=EARLY");
  sim.control("rows add dumps node=DEV-devapp1_00 at=1010101120000000 dumpname=NOON");
  sim.control("rows add dumps node=DEV-devapp1_00 at=1010101121000000 dumpname=LATE");
  // Lies at the same time as NOON but on another subnode. It appears in none of the cases, so the
  // origin has to filter along with the window.
  sim.control("rows add dumps node=DEV-devapp2_00 at=1010101120000000 dumpname=OTHERNODE");
  struct Case {
    const char* name;
    std::optional<std::string> start, end;
    std::vector<std::string> dumps;
  };
  // The rows lie at 11:50, 12:00 and 12:10. A row belongs to the window if start <= time < end:
  // with the window 11:50 to 12:00 EARLY is in and NOON is out, and with 12:00 to 12:10 NOON is in
  // and LATE is out. An end one millisecond after 12:00 lets NOON in, and a start at that moment
  // leaves it out. The tags HST and SIT take the place of the milliseconds and do not disturb the
  // comparison.
  const Case cases[] = {
      {"before", "1010101100000000", "1010101110000000", {}},
      {"around", "1010101110000000", "1010101130000000", {"EARLY", "NOON", "LATE"}},
      {"end is exclusive", "1010101115000000", "1010101120000000", {"EARLY"}},
      {"start is inclusive", "1010101120000000", "1010101121000000", {"NOON"}},
      {"history tags", "1010101115000HST", "1010101121000HST", {"EARLY", "NOON"}},
      {"situation tags", "1010101115900SIT", "1010101120100SIT", {"NOON"}},
      {"no start", std::nullopt, "1010101120000000", {"EARLY"}},
      {"empty start", "", "1010101120000000", {"EARLY"}},
      {"never as start", "0000000000000000", "1010101120000001", {"EARLY", "NOON"}},
      {"no end", "1010101120000001", std::nullopt, {"LATE"}},
      {"after", "1010101130000000", "1010101140000000", {}},
  };
  for (const auto& c : cases) {
    std::vector<Param> params{{"ORQ_ORIGIN", std::string(" ") + kNode, {}}};
    // nullopt leaves the parameter out, while an empty text sends it with length 0. The cases "no
    // start" and "empty start" show that both mean an open window.
    if (c.start) params.push_back({"ORQ_PERIOD_START", *c.start, {}});
    if (c.end) params.push_back({"ORQ_PERIOD_END", *c.end, {}});
    CallResult r = callTable(sim.h, t, params);
    ASSERT_EQ(r.rc, RFC_OK) << c.name;
    std::vector<std::string> got;
    for (const auto& row : r.rows) {
      got.push_back(text(t, row, "dumpname"));
      // Each row repeats the bounds as they were sent, with their tags. An omitted bound comes
      // back blank.
      EXPECT_EQ(text(t, row, "periodst"), c.start.value_or("")) << c.name;
      EXPECT_EQ(text(t, row, "periodend"), c.end.value_or("")) << c.name;
    }
    EXPECT_EQ(got, c.dumps) << c.name;
  }
}

TEST(PeriodWindow, ABoundThatIsNoTimeStampFailsTheCall) {
  Sim sim("none");
  const TableDesc& t = *findTable("jobs");
  // Each bound is sent alone, so one bad value is enough to fail the call. The second round runs
  // on the same connection, which the exception of the first has left intact.
  for (const auto& [name, value] :
       {std::pair{"ORQ_PERIOD_START", "yesterday"}, std::pair{"ORQ_PERIOD_END", "1241399"}}) {
    CallResult r =
        callTable(sim.h, t, {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {name, value, {}}});
    EXPECT_EQ(r.rc, RFC_EXCEPTION) << name;
    EXPECT_EQ(r.exception, "INVALID_PERIOD") << name;
  }
}

TEST(PeriodWindow, GeneratedRowsLieInTheWindowAndTheExtraArgumentsSelect) {
  Sim sim("none");
  std::string start = formatStamp(sim.now - std::chrono::hours(2)), end = formatStamp(sim.now);
  // One response-time row per 15 minutes, of the instance's own name.
  const TableDesc& perf = *findTable("perf");
  // Two hours hold eight intervals of 15 minutes. As the window excludes its end, the row count is
  // 8 and not 9.
  CallResult r = callTable(sim.h, perf,
                           {{"ORQ_ORIGIN", std::string("!") + kNode, {}},
                            {"ORQ_PERIOD_START", start, {}},
                            {"ORQ_PERIOD_END", end, {}},
                            {"ORQ_INSTANCE", "devapp1_DEV_00", {}}});
  ASSERT_EQ(r.rc, RFC_OK);
  EXPECT_EQ(r.rows.size(), 8u);
  // The origin names the first server's subnode and the instance the second one's. No row
  // satisfies both, and the answer is empty.
  r = callTable(
      sim.h, perf,
      {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {"ORQ_INSTANCE", "devapp2_DEV_00", {}}});
  EXPECT_TRUE(r.rows.empty());
  // The aggregate asked for is the one the rows report.
  const TableDesc& trans = *findTable("trans");
  // The first 13 characters run down to the seconds; the three milliseconds give way to the tag.
  r = callTable(sim.h, trans,
                {{"ORQ_ORIGIN", std::string(" ") + kNode, {}},
                 {"ORQ_PERIOD_START", start.substr(0, 13) + "HST", {}},
                 {"ORQ_PERIOD_END", end.substr(0, 13) + "HST", {}},
                 {"ORQ_AGGREGATE", "HIST", {}}});
  ASSERT_FALSE(r.rows.empty());
  for (const auto& row : r.rows) EXPECT_EQ(text(trans, row, "aggregat"), "HIST");
  // The spool number of the output table comes as an integer.
  const TableDesc& output = *findTable("output");
  // Zero selects no particular spool request, so all rows come back.
  r = callTable(sim.h, output,
                {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {"ORQ_NUMBER", "", 0}});
  // More than one row is needed here, or the selection below would prove nothing.
  ASSERT_GT(r.rows.size(), 1u);
  int32_t spool = *RecordBuf(output.record, r.rows[0]).integer("number");
  // The number travels as an integer; the empty text beside it is not sent.
  r = callTable(sim.h, output,
                {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {"ORQ_NUMBER", "", spool}});
  ASSERT_GE(r.rows.size(), 1u);
  for (const auto& row : r.rows) EXPECT_EQ(RecordBuf(output.record, row).integer("number"), spool);
}

// ---------------------------------------------------------------------------
// Detail tables

TEST(DetailTables, FilterArgumentsSelectOrDescribeTheirObject) {
  Sim sim;
  const TableDesc& joblog = *findTable("joblog");
  CallResult r = callTable(sim.h, joblog,
                           {{"ORQ_ORIGIN", std::string(" ") + kNode, {}},
                            {"ORQ_JOBCOUNT", "4711", {}},
                            {"ORQ_JOBNAME", "ZDEMO_NIGHTLY_BILLING", {}}});
  ASSERT_EQ(r.rc, RFC_OK);
  ASSERT_GE(r.rows.size(), 3u);
  for (const auto& row : r.rows) {
    EXPECT_EQ(RecordBuf(joblog.record, row).integer("number"), 4711);
    EXPECT_EQ(text(joblog, row, "name"), "ZDEMO_NIGHTLY_BILLING");
    // The count was sent as "4711" and comes back as text with leading zeros, eight characters
    // wide, beside the integer checked above.
    EXPECT_EQ(text(joblog, row, "jobcount"), "00004711");
  }
  EXPECT_EQ(text(joblog, r.rows[0], "text"), "Job started");

  const TableDesc& fs = *findTable("fsystem");
  r = callTable(
      sim.h, fs,
      {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {"ORQ_FILESYSTEM", "/usr/sap/DEV", {}}});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(text(fs, r.rows[0], "name"), "/usr/sap/DEV");
  // An unknown file system gives an empty table.
  r = callTable(sim.h, fs,
                {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}, {"ORQ_FILESYSTEM", "/nosuch", {}}});
  EXPECT_TRUE(r.rows.empty());

  const TableDesc& usr = *findTable("usrinfo");
  // "N/A" in both arguments stands for no choice of user or client, so the users of all clients
  // are listed.
  CallResult all = callTable(sim.h, usr,
                             {{"ORQ_ORIGIN", std::string(" ") + kNode, {}},
                              {"ORQ_USERID", "N/A", {}},
                              {"ORQ_CLIENT", "N/A", {}}});
  EXPECT_EQ(all.rows.size(), 6u);
  r = callTable(sim.h, usr,
                {{"ORQ_ORIGIN", std::string(" ") + kNode, {}},
                 {"ORQ_USERID", "NEWUSER", {}},
                 {"ORQ_CLIENT", "100", {}}});
  // Asserted first, since the loop below would pass on an empty answer without checking anything.
  ASSERT_FALSE(r.rows.empty());
  for (const auto& row : r.rows) {
    EXPECT_EQ(text(usr, row, "userid"), "NEWUSER");
    EXPECT_EQ(text(usr, row, "client"), "100");
  }

  const TableDesc& period = *findTable("period");
  r = callTable(sim.h, period,
                {{"ORQ_ORIGIN", kNode, {}},
                 {"ORQ_PERIOD_START", "1240305120000000", {}},
                 {"ORQ_PERIOD_END", "1240305130000000", {}},
                 {"ORQ_FUNCTION", "/VANTOR/ORQ_JOBS", {}}});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(text(period, r.rows[0], "function"), "/VANTOR/ORQ_JOBS");
  // The row carries the end of the requested window as its period and names the function it was
  // asked about.
  EXPECT_EQ(text(period, r.rows[0], "period"), "1240305130000000");
  EXPECT_EQ(text(period, r.rows[0], "originnode"), kNode);
}

// ---------------------------------------------------------------------------
// Alerts: one store behind ORQ_ALERTS and ORQ_R3_ACTION

std::vector<RecordBuf> alertRows(Sim& sim) {
  // Reads the alerts through the RFC module, the way a client sees them, and not from the store.
  // Deleted alerts are part of the answer.
  const TableDesc& t = *findTable("alerts");
  CallResult r = callTable(sim.h, t, {{"ORQ_ORIGIN", "ALL", {}}, {"ORQ_LANGUAGE", "E", {}}});
  EXPECT_EQ(r.rc, RFC_OK);
  std::vector<RecordBuf> out;
  for (const auto& row : r.rows) out.emplace_back(t.record, row);
  return out;
}

// Returns the first match, or null. The pointer refers into `rows`, so the caller must keep that
// vector for as long as the pointer is used.
const RecordBuf* alertNumber(const std::vector<RecordBuf>& rows, int32_t n) {
  for (const auto& r : rows)
    if (r.integer("aluniqnum") == n) return &r;
  return nullptr;
}

TEST(Alerts, AddChangeAndDeleteAreSeenByTheAlertModule) {
  Sim sim("none");
  EXPECT_TRUE(alertRows(sim).empty());
  std::string out =
      sim.control("alert add node=DEV-devapp3_00 severity=2 message=\"Spool full\" alr_num=77");
  // The answer starts with "number="; atoi reads the digits behind it.
  int32_t n = std::atoi(out.c_str() + std::strlen("number="));
  auto rows = alertRows(sim);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("originnode"), "DEV-devapp3_00");
  // Not given in the command: the instance is derived from the subnode, DEV-devapp3_00 becoming
  // devapp3_DEV_00.
  EXPECT_EQ(rows[0].text("instance"), "devapp3_DEV_00");
  EXPECT_EQ(rows[0].text("message"), "Spool full");
  EXPECT_EQ(rows[0].integer("aluniqnum"), n);
  EXPECT_EQ(rows[0].integer("period"), 60);
  std::string firstTime = rows[0].text("alerttime");

  sim.control("alert change " + std::to_string(n) + " severity=3 message=\"Spool overflow\"");
  rows = alertRows(sim);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("severity"), 3);
  EXPECT_EQ(rows[0].text("message"), "Spool overflow");
  // Time stamps have a fixed width of 16 characters, so comparing them as text gives their order
  // in time.
  EXPECT_GT(rows[0].text("alerttime"), firstTime);  // the agent replaces and pushes it

  sim.control("alert delete " + std::to_string(n));
  rows = alertRows(sim);
  // A deleted alert does not vanish from the answer. It stays as a row whose time is all nines and
  // keeps its number and instance, by which a client can tell which alert to remove.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("alerttime"), "9999999999999999");  // the agent drops it
  EXPECT_EQ(rows[0].integer("aluniqnum"), n);
  EXPECT_EQ(rows[0].text("instance"), "devapp3_DEV_00");

  // Only the subnode asked for.
  sim.control("alert add node=DEV-devapp1_00");
  const TableDesc& t = *findTable("alerts");
  // Neither the new alert on devapp1 nor the deletion on devapp3 may show up for devapp2.
  CallResult one = callTable(sim.h, t, {{"ORQ_ORIGIN", " DEV-devapp2_00", {}}});
  EXPECT_TRUE(one.rows.empty());
}

TEST(Alerts, AnActionClosesTheAlertAndSaysWhichOne) {
  Sim sim;  // demo alerts 1000, 1001, 1002
  const TableDesc& actn = *findTable("r3actn");
  ASSERT_TRUE(alertNumber(alertRows(sim), 1001));
  // The action text names the command and, after a blank, the number of the alert.
  CallResult r = callTable(
      sim.h, actn, {{"ORQ_ORIGIN", " DEV-devapp2_00", {}}, {"ORQ_ACTION", "CLOSE1 1001", {}}});
  ASSERT_EQ(r.rc, RFC_OK);
  ASSERT_EQ(r.rows.size(), 1u);
  RecordBuf row(actn.record, r.rows[0]);
  EXPECT_EQ(row.integer("returncode"), 0);
  EXPECT_EQ(row.text("action").substr(0, 6), "CLOSE1");
  std::string value = row.text("returnvalu");
  EXPECT_EQ(value.substr(0, 3), "DEV");
  // Position 4 counted from zero is character 5, and ten characters are taken; atoi passes over
  // leading blanks or zeros.
  EXPECT_EQ(std::atoi(value.substr(4, 10).c_str()), 1001);  // characters 5-14
  auto after = alertRows(sim);
  const RecordBuf* gone = alertNumber(after, 1001);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->text("alerttime"), "9999999999999999");

  // Closing it again changes nothing and says so.
  r = callTable(sim.h, actn,
                {{"ORQ_ORIGIN", " DEV-devapp2_00", {}}, {"ORQ_ACTION", "CLOSE1 1001", {}}});
  ASSERT_EQ(r.rows.size(), 1u);
  // The second attempt is still a successful call with one row. Only the return code in the row, 4
  // instead of 0, tells that there was nothing to close.
  EXPECT_EQ(RecordBuf(actn.record, r.rows[0]).integer("returncode"), 4);
}

TEST(Alerts, CallsOnSeveralConnectionsWhileAlertsComeAndGo) {
  Sim sim("none");
  const TableDesc& alerts = *findTable("alerts");
  const TableDesc& jobs = *findTable("jobs");
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  // The connections are opened first: opening is not what this is about.
  std::vector<RFC_HANDLE> handles;
  // Four connections over three servers: the fourth goes to the first server again. A failed logon
  // ends the test here, before any thread exists that would have to be joined.
  for (size_t i = 0; i < 4; ++i) {
    RFC_ERROR_INFO_EX ei{};
    handles.push_back(RfcOpenEx(sim.sap.connectString(i % 3).c_str(), &ei));
    ASSERT_NE(handles.back(), 0u) << ei.message;
  }
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      // Each thread works on its own handle. Odd numbers read the alerts that are changing at the
      // time, even numbers read jobs. Failures are only counted here and checked once the threads
      // have ended.
      while (!stop) {
        RFC_HANDLE h = handles[static_cast<size_t>(i)];
        CallResult r = i % 2 ? callTable(h, alerts, {{"ORQ_ORIGIN", "ALL", {}}})
                             : callTable(h, jobs, {{"ORQ_ORIGIN", std::string(" ") + kNode, {}}});
        if (r.rc != RFC_OK) ++failures;
        ++calls;
      }
    });
  // Each round adds and changes an alert, and the odd rounds delete it again. Of the 200 rounds
  // 100 are odd, so 100 alerts remain open and 100 are listed as deleted.
  for (int n = 0; n < 200; ++n) {
    std::string out =
        sim.control("alert add node=DEV-devapp2_00 message=\"round " + std::to_string(n) + "\"");
    int32_t number = std::atoi(out.c_str() + std::strlen("number="));
    sim.control("alert change " + std::to_string(number) + " severity=3");
    if (n % 2) sim.control("alert delete " + std::to_string(number));
  }
  // The loop above could finish before the clients have done much. Waiting for 20 calls makes sure
  // that the check for failures has something to go on.
  ASSERT_TRUE(waitUntil([&] { return calls.load() >= 20; }, std::chrono::seconds(60)));
  stop = true;
  for (auto& t : clients) t.join();
  for (RFC_HANDLE h : handles) RfcClose(h);
  EXPECT_EQ(failures.load(), 0);
  // 100 alerts stayed open; the deleted ones are listed as deletions.
  size_t open = 0, deleted = 0;
  for (const RecordBuf& r : alertRows(sim))
    (r.text("alerttime") == "9999999999999999" ? deleted : open)++;
  EXPECT_EQ(open, 100u);
  EXPECT_EQ(deleted, 100u);
}

// ---------------------------------------------------------------------------
// Texts

TEST(Texts, TheAlertTextsComeInTheLanguageAskedFor) {
  Sim sim;
  const qvn::RecordDesc& rec = *sim.sap.functions().find("/VANTOR/ORQ_GET_TEXT")->record;
  // Asks for one text by number and language, with the record taken from the registered module.
  auto get = [&](const char* number, const char* lang) {
    return call(sim.h, "/VANTOR/ORQ_GET_TEXT",
                {{"ORQ_TEXT_ID", number, {}}, {"ORQ_LANGUAGE", lang, {}}},
                {{"ORQ_TEXTS", 268, installed(rec)}});
  };
  CallResult r = get("901", "E");
  ASSERT_EQ(r.rc, RFC_OK);
  ASSERT_EQ(r.rows.size(), 1u);
  // The agent reads from byte 9 up to the first NUL.
  EXPECT_STREQ(r.rows[0].c_str() + 9, "Lost connection to SAP system DEV");
  r = get("901", "D");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_STREQ(r.rows[0].c_str() + 9, "Verbindung zum SAP-System DEV verloren");
  // A number without a text gives an empty table, not a substitute text.
  EXPECT_TRUE(get("999", "E").rows.empty());
}

// ---------------------------------------------------------------------------
// Scripted action modules

TEST(ActionModules, ExecuteAnswersTheScriptedReturnCodeAndLines) {
  Sim sim("none");
  // A rule applies when the call sends the parameter named after "when." with the given value.
  // Each "line=" adds one line to the report, in this order.
  sim.control("execute when.ORQ_ABAP=ZFAIL retcode=4 line=\"first line\" line=\"second line\"");
  sim.control("execute when.ORQ_JOB=NOAUTH fail=3 exception=NO_AUTHORITY");
  struct Case {
    const char* param;
    const char* value;
    RFC_RC rc;
    std::string retcode;
    std::vector<std::string> lines;
  };
  // The first case meets the first rule. ZGOOD meets none and gets the default answer of a report
  // that ran well. NOAUTH meets the rule that raises an exception. The last names only a variant,
  // which is nothing to run, and gets 0008.
  const Case cases[] = {
      {"ORQ_ABAP", "ZFAIL", RFC_OK, "0004", {"first line", "second line"}},
      {"ORQ_ABAP",
       "ZGOOD",
       RFC_OK,
       "0000",
       {"Report ZGOOD started", "Report ZGOOD ended with return code 0"}},
      {"ORQ_JOB", "NOAUTH", RFC_SYS_EXCEPTION, "", {}},
      {"ORQ_VARIANT",
       "V1",
       RFC_OK,
       "0008",
       {"Nothing to execute: no job, report, transaction, dialog or function module named"}},
  };
  for (const auto& c : cases) {
    // The preset 0012 is none of the expected codes, so a code that the call did not deliver
    // cannot pass for a correct one. Its four characters also set the length asked for.
    CallResult r = call(sim.h, "/VANTOR/ORQ_EXECUTE", {{c.param, c.value, {}}},
                        {{"ORQ_REPORT_TABLE", 255, 0}}, {{"ORQ_RETCODE", "0012"}});
    ASSERT_EQ(r.rc, c.rc) << c.value;
    if (c.rc == RFC_SYS_EXCEPTION) {
      EXPECT_EQ(r.exception, "NO_AUTHORITY");
      // The preset must survive the exception untouched.
      EXPECT_EQ(r.imports["ORQ_RETCODE"], "0012") << "a failed call hands back no return code";
      continue;
    }
    EXPECT_EQ(r.imports["ORQ_RETCODE"], c.retcode) << c.value;
    std::vector<std::string> lines;
    for (auto l : r.rows) {
      // Report lines arrive at their full width, so the blanks at the end are cut off before the
      // comparison.
      EXPECT_EQ(l.size(), 255u);
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
    }
    EXPECT_EQ(lines, c.lines) << c.value;
  }
  auto calls = sim.tables->scripts().calls(ActionKind::Execute);
  // The call that ended with the exception is recorded as well, so all four cases appear, in the
  // order of the calls.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params,
            (std::vector<std::pair<std::string, std::string>>{{"ORQ_ABAP", "ZFAIL"}}));
}

TEST(ActionModules, NotifyAnswersTheScriptedReturnCodeAndKeepsTheMail) {
  Sim sim("none");
  sim.control("notify when.ORQ_TITLE=Refused retcode=3");
  struct Case {
    std::vector<Param> params;
    std::vector<std::string> recipients;
    std::string retcode;
  };
  // The recipient may come as a parameter or as a table; either is enough. With neither, the
  // module answers 0004. The last case has a recipient and gets its code from the rule on the
  // title.
  const Case cases[] = {
      {{{"ORQ_RECIPIENT", "JSMITH", {}}, {"ORQ_TITLE", "Hello", {}}}, {}, "0000"},
      {{{"ORQ_TITLE", "Hello", {}}}, {"JSMITH\n", "MMUELLER\n"}, "0000"},
      {{{"ORQ_TITLE", "Hello", {}}}, {}, "0004"},  // no recipient at all
      {{{"ORQ_RECIPIENT", "JSMITH", {}}, {"ORQ_TITLE", "Refused", {}}}, {}, "0003"},
  };
  for (const auto& c : cases) {
    std::vector<TableArg> tables;
    // Without recipients the table is left out of the call altogether, which differs from sending
    // it empty.
    if (!c.recipients.empty()) tables.push_back({"ORQ_RECIPIENTS", 255, 0, c.recipients});
    // The lines end with a newline and are then filled with blanks to 255 characters by call().
    tables.push_back({"ORQ_MAIL", 255, 0, {"Line one\n", "Line two\n"}});
    CallResult r = call(sim.h, "/VANTOR/ORQ_NOTIFY", c.params, tables, {{"ORQ_RETCODE", "0012"}});
    ASSERT_EQ(r.rc, RFC_OK);
    EXPECT_EQ(r.imports["ORQ_RETCODE"], c.retcode);
  }
  auto calls = sim.tables->scripts().calls(ActionKind::Notify);
  ASSERT_EQ(calls.size(), 4u);
  // The recorded names and lines have lost the newline and the blanks, so later comparisons can
  // use the plain text.
  EXPECT_EQ(calls[1].recipients, (std::vector<std::string>{"JSMITH", "MMUELLER"}));
  EXPECT_EQ(calls[1].mail, (std::vector<std::string>{"Line one", "Line two"}));
}

}  // namespace

TEST(TableModules, TheControlInterfaceTakesTheirCommands) {
  SapSimFixture sap;
  bool ok = false;
  // Goes through the simulator's general control entry, which has to pass the command on to the
  // table data; Sim::control() would bypass that step.
  std::string out = sap.sim().control("alert add node=DEV-devapp1_00 message=\"Disk full\"", ok);
  ASSERT_TRUE(ok) << out;
  EXPECT_NE(sap.sim().control("alert list", ok).find("Disk full"), std::string::npos);
  EXPECT_TRUE(ok);
  // The core's own commands and unknown ones are not taken by the extension.
  sap.sim().control("status", ok);
  // `ok` is set anew by each command, so it speaks for the last one only.
  EXPECT_TRUE(ok);
  out = sap.sim().control("no such command", ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("unknown or malformed command"), std::string::npos);
}
