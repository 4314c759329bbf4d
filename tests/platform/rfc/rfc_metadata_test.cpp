// "/VANTOR/ORQ_FUNC_PARMS" and "/VANTOR/ORQ_HOSTS" through the RFC library,
// as the agent calls them: metadata rows, structure lengths, VERSION_INFO
// and each metadata fault.
#include "qvn_records.h"
#include "saprfc.h"
#include "sapsim_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace qvn;
using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

// Fetches the metadata a partner system returns about its function modules and checks it against
// the table descriptions the program is built with. loadMetadata makes one call and cuts the
// fixed-width result lines into rows; describe then gathers those rows by function module, relying
// on their order. Each test has a simulator of its own in the fixture, whose faults or function
// specs are set before the call that should show them. The last two tests call a module directly
// and compare the delivered rows byte by byte with the layout expected.
struct MetaRow {
  std::string function, name;
  char kind;
  int length;
};

// Takes the text up to the first NUL or the full width, whichever comes first, so a field that
// fills its width needs no terminator. Blanks are kept.
std::string fieldText(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(p, n);
}

// The defaults stand for a call that was not made: if the open fails, the caller sees RFC_FAILURE
// and no rows.
struct FuncParms {
  RFC_RC rc = RFC_FAILURE;
  std::string exception;
  std::vector<MetaRow> rows;
  std::string transport;
  std::string versionInfo;
};

// One call of the metadata function, the way the agent's metadata load makes it.
FuncParms loadMetadata(SapSimFixture& sap) {
  // Static, so the structure is installed on the first call and its handle serves all later ones
  // in the process.
  static RFC_TYPEHANDLE versionType = [] {
    // The widths add up to 98, the length of VERSION_INFO. The eleven fields before ORQ_TRANSPORT
    // take 78 bytes, which is why the transport is read from offset 78.
    static const std::pair<const char*, unsigned> fields[] = {
        {"SAP_VERSION", 4}, {"SAP_PATCHLEVEL", 20}, {"SAP_KERNEL", 4}, {"SAP_KERNEL_LEVEL", 10},
        {"OS_TYPE", 10},    {"OS_LEVEL", 10},       {"DB_TYPE", 10},   {"ORQ_VERSION", 2},
        {"ORQ_RELEASE", 2}, {"ORQ_FIXPACK", 2},     {"ORQ_LAFIX", 4},  {"ORQ_TRANSPORT", 20}};
    RFC_TYPE_ELEMENT e[12];
    for (int i = 0; i < 12; ++i) e[i] = {fields[i].first, TYPC_CHAR, fields[i].second, 0};
    RFC_TYPEHANDLE h = 0;
    RfcInstallStructure("S_VANTOR_S_ORQ_EXP_FUNC_PARMS", e, 12, &h);
    return h;
  }();
  FuncParms out;
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  // gtest's ASSERT macros need a function returning void, so the failure is recorded here and the
  // return follows by hand.
  EXPECT_NE(h, 0u) << ei.message;
  if (!h) return out;
  char version[98] = {};
  // Prefilled so that a test can tell an import the call filled from one it left alone. The text
  // has 19 characters; the twentieth byte of the field stays NUL.
  std::memcpy(version + 78, "unsupported version", 19);
  // The empty second entry ends the list, as it does in the table array below.
  RFC_PARAMETER imp[2] = {{"VERSION_INFO", 12, versionType, 98, version}, {}};
  RFC_TABLE tab[2] = {};
  tab[0].name = "ORQ_FUNC_PARMS";
  tab[0].nlen = 14;
  tab[0].leng = 72;
  tab[0].ithandle = ItCreate("ORQ_FUNC_PARMS", 72, 0, 0);
  char* exc = const_cast<char*>(" ");
  out.rc = RfcCallReceive(h, "/VANTOR/ORQ_FUNC_PARMS", nullptr, imp, tab, &exc);
  out.exception = exc;
  char row[72];
  // Lines count from 1, and the first number past the end gives a nonzero result, which ends the
  // loop. The buffer must be as wide as the table's 72 bytes.
  for (unsigned i = 1; ItCpyLine(tab[0].ithandle, i, row) == 0; ++i) {
    MetaRow r;
    r.function = fieldText(row, 30);
    r.name = fieldText(row + 30, 30);
    r.kind = row[60];
    // Six digits after the kind byte at offset 60. std::stoi throws if they hold no number, so a
    // damaged row ends the test.
    r.length = std::stoi(std::string(row + 61, 6));
    out.rows.push_back(r);
  }
  // Taken by length, not as a C string, because the buffer may hold a NUL.
  out.versionInfo.assign(version, 98);
  out.transport = out.versionInfo.substr(78, 20);
  ItDelete(tab[0].ithandle);
  RfcClose(h);
  return out;
}

// Rows of one function module, and its field rows (those before its "T" row).
struct Described {
  std::vector<MetaRow> fields;
  std::vector<std::string> imports;
  std::string table;
  int tRows = 0;
  std::optional<int> structureLength;
};

// Column rows are collected until a "T" row of length 0 assigns them to its function; their own
// function name is not looked at, so rows must stay in the order they came. The length tells the
// two uses of kind 'I' apart: 0 is an import parameter, anything else an integer column. Columns
// with no "T" row after them are dropped.
std::map<std::string, Described> describe(const std::vector<MetaRow>& rows) {
  std::map<std::string, Described> out;
  std::vector<MetaRow> pending;
  for (const auto& r : rows) {
    if (r.name == "STRUCTURE_LENGTH" && r.kind == 'L') {
      out[r.function].structureLength = r.length;
    } else if (r.length == 0 && r.kind == 'T') {
      auto& d = out[r.function];
      d.fields = pending;
      d.table = r.name;
      ++d.tRows;
      pending.clear();
    } else if (r.length == 0 && r.kind == 'I') {
      out[r.function].imports.push_back(r.name);
    } else {
      pending.push_back(r);
    }
  }
  return out;
}

class Metadata : public ::testing::Test {
 protected:
  SapSimFixture sap_;
};

// Column lengths are checked one by one and also as a sum: the structure length must equal the
// packed widths without alignment gaps.
TEST_F(Metadata, EveryTableIsDescribedWithItsStructureLength) {
  FuncParms m = loadMetadata(sap_);
  ASSERT_EQ(m.rc, RFC_OK);
  EXPECT_EQ(m.transport, "ORQK620_00049       ");
  EXPECT_EQ(m.versionInfo.substr(0, 4), "620 ");
  auto d = describe(m.rows);
  ASSERT_EQ(allTables().size(), 45u);
  for (const TableDesc* t : allTables()) {
    SCOPED_TRACE(t->functionModule);
    ASSERT_TRUE(d.count(t->functionModule));
    const Described& x = d[t->functionModule];
    ASSERT_TRUE(x.structureLength.has_value());
    EXPECT_EQ(*x.structureLength, t->structureLength());
    EXPECT_EQ(x.tRows, 1);
    ASSERT_EQ(x.fields.size(), static_cast<size_t>(t->columnCount()));
    int sum = 0;
    for (int i = 0; i < t->columnCount(); ++i) {
      const ColumnDesc& c = t->columns()[i];
      EXPECT_EQ(x.fields[static_cast<size_t>(i)].length, c.size);
      EXPECT_EQ(x.fields[static_cast<size_t>(i)].kind == 'I', c.type == COL_INT);
      sum += c.size;
    }
    EXPECT_EQ(sum, *x.structureLength);
    EXPECT_LE(x.imports.size(), 4u);
  }
  // The host list is described too, and its import names follow the typing rule.
  ASSERT_TRUE(d.count("/VANTOR/ORQ_HOSTS"));
  EXPECT_EQ(d["/VANTOR/ORQ_HOSTS"].table, "ORQ_HOSTS");
  EXPECT_EQ(d["/VANTOR/ORQ_HOSTS"].imports,
            (std::vector<std::string>{"ORQ_ORIGIN", "ORQ_VERSION"}));
  EXPECT_FALSE(d["/VANTOR/ORQ_HOSTS"].structureLength.has_value());
}

// The registered spec decides imports and table name, while the structure length still comes from
// the table's own description.
TEST_F(Metadata, RegisteredSpecReplacesImportsAndResultTable) {
  sap_.functions().add(FunctionSpec{"/VANTOR/ORQ_JOBS",
                                    {"ORQ_ORIGIN", "ORQ_START", "ORQ_END"},
                                    "ORQ_JOBS",
                                    nullptr,
                                    [](CallContext&) {}});
  auto d = describe(loadMetadata(sap_).rows);
  EXPECT_EQ(d["/VANTOR/ORQ_JOBS"].imports,
            (std::vector<std::string>{"ORQ_ORIGIN", "ORQ_START", "ORQ_END"}));
  EXPECT_EQ(d["/VANTOR/ORQ_JOBS"].table, "ORQ_JOBS");
  EXPECT_EQ(*d["/VANTOR/ORQ_JOBS"].structureLength,
            findTable("/VANTOR/ORQ_JOBS")->structureLength());
}

// The first seven faults act together on one load, each on a module of its own or on the
// transport, so they can be checked side by side.
TEST_F(Metadata, Faults) {
  sap_.control("meta structlen /VANTOR/ORQ_JOBS 915");
  sap_.control("meta nolength /VANTOR/ORQ_MAP");
  sap_.control("meta unknown /VANTOR/ORQ_OTHER");
  sap_.control("meta transport ORQK610_00012");
  sap_.control("meta params5 /VANTOR/ORQ_USERS");
  sap_.control("meta fields /VANTOR/ORQ_LOCKS 200");
  sap_.control("meta fields /VANTOR/ORQ_CTS 199");
  FuncParms m = loadMetadata(sap_);
  ASSERT_EQ(m.rc, RFC_OK);
  EXPECT_EQ(m.transport, "ORQK610_00012       ");
  auto d = describe(m.rows);
  EXPECT_EQ(*d["/VANTOR/ORQ_JOBS"].structureLength, 915);
  EXPECT_FALSE(d["/VANTOR/ORQ_MAP"].structureLength.has_value());
  EXPECT_TRUE(d["/VANTOR/ORQ_OTHER"].structureLength.has_value());
  EXPECT_EQ(d["/VANTOR/ORQ_USERS"].imports.size(), 5u);
  EXPECT_EQ(d["/VANTOR/ORQ_LOCKS"].fields.size(), 200u);
  EXPECT_EQ(d["/VANTOR/ORQ_CTS"].fields.size(), 199u);
  // The rest is untouched.
  EXPECT_EQ(*d["/VANTOR/ORQ_ALERTS"].structureLength,
            findTable("/VANTOR/ORQ_ALERTS")->structureLength());

  sap_.control("meta fail 3 FUNC_PARMS_FAILED times=1");
  m = loadMetadata(sap_);
  EXPECT_EQ(m.rc, RFC_SYS_EXCEPTION);
  EXPECT_EQ(m.exception, "FUNC_PARMS_FAILED");
  EXPECT_TRUE(m.rows.empty());
  // A failed call leaves the import buffer as the caller filled it, the closing NUL included.
  EXPECT_EQ(m.transport, std::string("unsupported version\0", 20));  // the prefill stays

  sap_.control("reset");
  m = loadMetadata(sap_);
  EXPECT_EQ(m.rc, RFC_OK);
  d = describe(m.rows);
  EXPECT_EQ(*d["/VANTOR/ORQ_JOBS"].structureLength,
            findTable("/VANTOR/ORQ_JOBS")->structureLength());
  // The module was present only through the "unknown" fault, so it must vanish with the reset.
  EXPECT_FALSE(d.count("/VANTOR/ORQ_OTHER"));
}

TEST_F(Metadata, HostRowsAsTheAgentReadsThem) {
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap_.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u);
  char version[] = "620";
  // Length 3 leaves out the terminator of "620".
  RFC_PARAMETER exp[2] = {{"ORQ_VERSION", 11, TYPC_CHAR, 3, version}, {}};
  RFC_TABLE tab[2] = {};
  tab[0].name = "ORQ_HOSTS";
  tab[0].nlen = 9;
  tab[0].leng = 122;
  tab[0].ithandle = ItCreate("ORQ_HOSTS", 122, 0, 0);
  char* exc = const_cast<char*>(" ");
  ASSERT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_HOSTS", exp, nullptr, tab, &exc), RFC_OK);
  ASSERT_EQ(ItFill(tab[0].ithandle), sap_.sim().config().hosts.size());
  int central = 0, groups = 0;
  // The row is 122 bytes: name at 0 (36), product at 36 (4), 12 bytes not checked here, and 70
  // bytes from offset 52.
  char row[122];
  for (unsigned i = 1; ItCpyLine(tab[0].ithandle, i, row) == 0; ++i) {
    std::string name = fieldText(row, 36), product = fieldText(row + 36, 4);
    EXPECT_EQ(name.substr(0, 3), "DEV");
    EXPECT_EQ(fieldText(row + 52, 70), "devdb01");
    central += product.rfind("ST", 0) == 0;
    groups += name.find(":Grp") != std::string::npos;
  }
  EXPECT_EQ(central, 1);
  EXPECT_EQ(groups, 1);
  auto calls = sap_.journal().calls("/VANTOR/ORQ_HOSTS");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("ORQ_VERSION")->text, "620");
  ItDelete(tab[0].ithandle);
  RfcClose(h);
}

// A table module's packed row crosses the RFC layer into the agent's record
// byte for byte, integers on their aligned offsets.
TEST_F(Metadata, TableRowCrossesIntoTheRecordLayout) {
  const TableDesc* t = findTable("/VANTOR/ORQ_LOCKS");
  ASSERT_NE(t, nullptr);
  // Install the result structure from the metadata rows, as the agent does.
  auto d = describe(loadMetadata(sap_).rows);
  const auto& fields = d[t->functionModule].fields;
  // The elements point into the names held by d, so d must outlive the installation.
  std::vector<RFC_TYPE_ELEMENT> e;
  for (const auto& f : fields)
    e.push_back(
        {f.name.c_str(), f.kind == 'I' ? TYPC_INT : TYPC_CHAR, static_cast<unsigned>(f.length), 0});
  RFC_TYPEHANDLE th = 0;
  ASSERT_EQ(RfcInstallStructure(t->functionModule, e.data(), static_cast<unsigned>(e.size()), &th),
            RFC_OK);

  // The expected record: every column filled with a recognisable value.
  std::vector<char> expected(static_cast<size_t>(t->recordSize()), '\0');
  int k = 0;
  for (const auto& c : t->record.columnList()) {
    if (c.type == COL_INT) {
      // Every integer column gets a different value, 100007 for the first column and 200007 for
      // the second, so swapped columns would show.
      int v = 100000 * (k + 1) + 7;
      std::memcpy(expected.data() + c.offset, &v, 4);
    } else {
      for (int i = 0; i < c.size; ++i)
        expected[static_cast<size_t>(c.offset + i)] = static_cast<char>('A' + (k + i) % 26);
    }
    ++k;
  }
  // Packing leaves out the alignment gaps, which is why the size is structureLength() here and
  // recordSize() for the table below.
  std::string packed = packRecord(t->record, expected.data());
  ASSERT_EQ(packed.size(), static_cast<size_t>(t->structureLength()));
  sap_.functions().add(t->functionModule,
                       [packed](CallContext& ctx) { ctx.resultTable().add(packed); });

  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap_.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u);
  RFC_TABLE tab[2] = {};
  tab[0].name = "ORQ_RESULT";
  tab[0].nlen = 10;
  tab[0].type = th;
  tab[0].leng = static_cast<unsigned>(t->recordSize());
  tab[0].ithandle = ItCreate("ORQ_RESULT", tab[0].leng, 0, 0);
  char* exc = const_cast<char*>(" ");
  ASSERT_EQ(RfcCallReceive(h, t->functionModule, nullptr, nullptr, tab, &exc), RFC_OK);
  // Filled with a byte other than zero, so a gap the library failed to clear would differ from the
  // expected record.
  std::vector<char> got(expected.size(), '\x55');
  ASSERT_EQ(ItCpyLine(tab[0].ithandle, 1, got.data()), 0);
  EXPECT_EQ(got, expected);
  ItDelete(tab[0].ithandle);
  RfcClose(h);
}

}  // namespace
