// The fifteen snapshot tables against the simulated demo system over a real
// RFC connection: the framework opens and samples the requests, the tables
// call the modules through the SAP access library, and the simulator's
// journal shows what each call carried.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework.h"
#include "plosk_log.h"
#include "qvn_bindings.h"
#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"
#include "scripted_sap.h"
#include "sim_connect.h"
#include "trc1.h"

namespace qvn::testing {
namespace {

namespace sim = qvn::sapsim;
namespace simt = qvn::sapsim::testing;

// The order matters: the tests compare the calls, and the rows of QVNSYS, with this list position
// by position.
const std::vector<std::string> kDemoSubnodes = {"DEV-SYS", "DEV-devapp1_00", "DEV-devapp2_00",
                                                "DEV-devapp3_00", "DEV-PUBLIC:Grp"};
// These three must turn up in every table's originnode column. The other two subnodes are called
// as well, but no rows are demanded of them.
const std::vector<std::string> kInstances = {"DEV-devapp1_00", "DEV-devapp2_00", "DEV-devapp3_00"};

// The function name is matched against the simulator's journal, so it has to be spelled exactly as
// the table calls it; init is expected to return 0.
struct Snapshot {
  const char* table;
  const char* function;
  unsigned (*init)();
};

const Snapshot kTables[] = {
    {"QVNPROCESS", "/VANTOR/ORQ_WORK_PROCESSES", &qvn_qvnprocess_init},
    {"QVNOSP", "/VANTOR/ORQ_OS_PERF", &qvn_qvnosp_init},
    {"QVNSYS", "/VANTOR/ORQ_CONFIG", &qvn_qvnsys_init},
    {"QVNGWYSTAT", "/VANTOR/ORQ_GWY_STATISTICS", &qvn_qvngwystat_init},
    {"QVNMAP", "/VANTOR/ORQ_MAP", &qvn_qvnmap_init},
    {"QVNGWYCONN", "/VANTOR/ORQ_GWY_CONNECTIONS", &qvn_qvngwyconn_init},
    {"QVNLOCKS", "/VANTOR/ORQ_LOCKS", &qvn_qvnlocks_init},
    {"QVNBUFFER", "/VANTOR/ORQ_BUFFER_PERF", &qvn_qvnbuffer_init},
    {"QVNEDIFILE", "/VANTOR/ORQ_EDI_FILE", &qvn_qvnedifile_init},
    {"QVNUSERS", "/VANTOR/ORQ_USERS", &qvn_qvnusers_init},
    {"QVNLOGNGRP", "/VANTOR/ORQ_LOGON_GROUPS", &qvn_qvnlogngrp_init},
    {"QVNORADTL", "/VANTOR/ORQ_ORA_DETAIL", &qvn_qvnoradtl_init},
    {"QVNORASUM", "/VANTOR/ORQ_ORA_SUMMARY", &qvn_qvnorasum_init},
    {"QVNNUMDTL", "/VANTOR/ORQ_NUM_DETAIL", &qvn_qvnnumdtl_init},
    {"QVNNUMSUMM", "/VANTOR/ORQ_NUM_SUMMARY", &qvn_qvnnumsumm_init},
};

class SnapshotSimTest : public ::testing::Test {
 protected:
  // Runs once, before the first test opens a request on these tables. The trace and log files are
  // set to an empty name only when the environment names none, so a setting from outside wins.
  static void SetUpTestSuite() {
    if (!std::getenv("QVN_FW_TRACEFILE")) qvn::fw::SetTraceFile("");
    if (!std::getenv("QVN_FW_LOGFILE")) qvn::fw::SetLogFile("");
    for (const Snapshot& t : kTables) EXPECT_EQ(t.init(), 0u) << t.table;
  }

  // The connection has to stand before anything is sampled; when the assertion fails, gtest skips
  // the test body but still runs TearDown. Each subnode is registered with 1, which marks it
  // active.
  void SetUp() override {
    ASSERT_EQ(ConnectToSimulatedSap(sap_, env_), 1);
    ClearAgentMessages();
    std::vector<std::pair<std::string, int>> entries;
    for (const std::string& s : kDemoSubnodes) entries.emplace_back(s, 1);
    SetSubNodes(entries);
  }

  // Requests are closed first, while the access library they call through still has its state;
  // only then is that library reset for the next test.
  void TearDown() override {
    fw().closeAll();
    qvn_sapaccess_reset_for_tests();
    ClearAgentMessages();
  }

  static qvn::fwcore::Framework& fw() { return qvn::fwcore::Framework::instance(); }

  // One sample of a new request; the rows as raw bytes.
  std::vector<std::string> Sample(const std::string& table, std::vector<std::string> subnodes,
                                  std::vector<RequestFilter> filters = {},
                                  std::vector<RequestThreshold> thresholds = {}) {
    qvn::fwcore::RequestSpec spec;
    spec.table = table;
    spec.subnodes = std::move(subnodes);
    spec.filters = std::move(filters);
    spec.thresholds = std::move(thresholds);
    // The checks in here are EXPECT because gtest's fatal assertions need a function returning
    // void. After a failure the caller therefore still gets a list, perhaps an empty one, and has
    // to check its size before indexing.
    std::string error;
    unsigned h = fw().open(spec, &error);
    EXPECT_NE(h, 0u) << error;
    std::vector<std::string> rows;
    // The watcher appends to the local vector by reference, so it must be gone before this
    // function returns. Rows are copied with an explicit length because they may hold NUL bytes.
    int w = fw().addWatcher(h, "", [&](const qvn::fwcore::Delivery& d) {
      for (int i = 0; i < d.rowCount; ++i)
        rows.emplace_back(d.row(i), static_cast<size_t>(d.rowSize));
    });
    EXPECT_TRUE(fw().sample(h, &error)) << error;
    fw().removeWatcher(w);
    fw().close(h);
    return rows;
  }

  simt::SapSimFixture sap_;
  simt::ScopedEnv env_;
};

// Strips trailing blanks and NULs alike, since a column can be filled with either; blanks inside
// the text stay. An offset beyond the row's end makes substr throw, so callers check the row size
// first.
std::string Text(const std::string& row, size_t offset, size_t width) {
  std::string s = row.substr(offset, width);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Every table answers each instance with rows of its own; the simulator saw
// one call per subnode with the marker and the name (QVNMAP: one call, no
// argument).
TEST_F(SnapshotSimTest, EveryTableAnswersFromTheDemoSystem) {
  for (const Snapshot& t : kTables) {
    SCOPED_TRACE(t.table);
    // The journal position is taken before the sample, so calls made for earlier tables are not
    // counted for this one.
    std::uint64_t before = sap_.journal().lastSeq();
    std::vector<std::string> rows = Sample(t.table, kDemoSubnodes);
    ASSERT_FALSE(rows.empty());
    const TableDesc* desc = findTable(t.table);
    ASSERT_NE(desc, nullptr);
    std::set<std::string> origins;
    for (const std::string& r : rows) {
      ASSERT_EQ(r.size(), static_cast<size_t>(desc->recordSize()));
      origins.insert(Text(r, 0, 64));
      // A negative offset means the record has no system ID column to check.
      if (desc->sysidOffset >= 0) {
        EXPECT_EQ(Text(r, static_cast<size_t>(desc->sysidOffset), 3), "DEV") << Text(r, 0, 64);
      }
    }
    for (const std::string& inst : kInstances) EXPECT_TRUE(origins.count(inst)) << inst;

    std::vector<std::string> args;
    for (const auto& e : sap_.journal().since(before)) {
      if (e.kind != "call" || e.function != t.function) continue;
      // The parameter is absent when the call passed none. The substitute text keeps that case
      // apart from a parameter that was passed but blank.
      const auto* origin = e.value("ORQ_ORIGIN");
      args.push_back(origin ? origin->text : "<none>");
    }
    if (std::string(t.table) == "QVNMAP") {
      EXPECT_EQ(args, (std::vector<std::string>{"<none>"}));
    } else {
      std::vector<std::string> want;
      // A report sample puts a blank in front of the name as its marker, so DEV-SYS is sent as "
      // DEV-SYS". Comparing whole vectors also checks the order and rules out a second call.
      for (const std::string& s : kDemoSubnodes) want.push_back(" " + s);
      EXPECT_EQ(args, want);
    }
  }
}

TEST_F(SnapshotSimTest, WorkProcessesOfEveryKind) {
  std::vector<std::string> rows = Sample("QVNPROCESS", {"DEV-devapp1_00"});
  std::map<char, int> kinds;
  for (const std::string& r : rows) {
    qvn_qvnprocess_data_t p;
    std::memcpy(&p, r.data(), sizeof p);
    ++kinds[p.type[0]];
  }
  // Indexing the map with a kind that never came creates a count of 0, which fails the check
  // instead of throwing.
  for (char k : {'D', 'B', 'U', 'S'}) EXPECT_GE(kinds[k], 1) << k;
  EXPECT_GE(kinds['D'], 2);
  EXPECT_GE(kinds['B'], 2);
}

// With an INSTANCE filter, one "ALL" call; the framework's row test (here a
// threshold on the same column) keeps the rows of the instance wanted, each
// carrying the subnode called.
TEST_F(SnapshotSimTest, SystemConfigurationWithAndWithoutInstanceFilter) {
  auto origins = [this](std::uint64_t after) {
    std::vector<std::string> out;
    for (const auto& e : sap_.journal().since(after))
      if (e.kind == "call" && e.function == "/VANTOR/ORQ_CONFIG")
        out.push_back(e.value("ORQ_ORIGIN") ? e.value("ORQ_ORIGIN")->text : "<none>");
    return out;
  };
  std::uint64_t before = sap_.journal().lastSeq();
  std::vector<std::string> all = Sample("QVNSYS", kDemoSubnodes);
  EXPECT_EQ(origins(before).size(), kDemoSubnodes.size());
  ASSERT_EQ(all.size(), kDemoSubnodes.size());
  // Without a filter each subnode is called once and gives one row, so row i belongs to subnode i.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(Text(all[i], 0, 64), kDemoSubnodes[i]);

  before = sap_.journal().lastSeq();
  std::vector<std::string> one =
      Sample("QVNSYS", kDemoSubnodes, {{"INSTANCE", EQ, "devapp2_DEV_00", false}},
             {{"INSTANCE", EQ, "devapp2_DEV_00"}});
  EXPECT_EQ(origins(before), (std::vector<std::string>{"ALL"}));
  ASSERT_EQ(one.size(), 1u);
  // The row describes devapp2 yet carries DEV-SYS, the first name in the request, because the
  // single ALL call was made on behalf of that subnode.
  EXPECT_EQ(Text(one[0], 0, 64), "DEV-SYS");
  // The instance column starts at 679, directly behind the three bytes of the system ID at 676.
  EXPECT_EQ(Text(one[0], 679, 20), "devapp2_DEV_00");
}

}  // namespace
}  // namespace qvn::testing
