// Number parameters ("ORQ_NUMBER...") as the simulated SAP system receives
// them: through the row cursor with a 4-byte integer or without the argument,
// and through the collection frame for every table whose function module
// has such a parameter. Under AddressSanitizer a cursor that read 4 bytes of
// an empty text stops the program here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework.h"
#include "orq_data.h"
#include "plosk_log.h"
#include "qvn_records.h"
#include "qvn_tables.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"
#include "scripted_sap.h"
#include "sim_connect.h"
#include "trc1.h"

namespace qvn::testing {
namespace {

namespace simt = qvn::sapsim::testing;

using InitFn = unsigned (*)();
#define QVN_INIT_ENTRY(t) {#t, &qvn_qvn##t##_init},
const std::map<std::string, InitFn> kInits = {QVN_FOR_EACH_TABLE(QVN_INIT_ENTRY)};
#undef QVN_INIT_ENTRY

bool IsNumberParameter(const std::string& name) { return name.rfind("ORQ_NUMBER", 0) == 0; }

class NumberArgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("QVN_FW_TRACEFILE")) qvn::fw::SetTraceFile("");
    if (!std::getenv("QVN_FW_LOGFILE")) qvn::fw::SetLogFile("");
  }

  void SetUp() override {
    ASSERT_EQ(ConnectToSimulatedSap(sap_, env_), 1);
    ClearAgentMessages();
    SetSubNodes({{"DEV", 1}});
  }
  void TearDown() override {
    qvn::fwcore::Framework::instance().closeAll();
    qvn_sapaccess_reset_for_tests();
    ClearAgentMessages();
  }

  // The tables whose function module has a number parameter.
  std::vector<const TableDesc*> NumberTables() {
    std::vector<const TableDesc*> out;
    for (const TableDesc* t : allTables()) {
      auto spec = sap_.functions().find(t->functionModule);
      if (!spec) continue;
      for (const std::string& p : spec->imports)
        if (IsNumberParameter(p)) {
          out.push_back(t);
          break;
        }
    }
    return out;
  }

  // Reads one result set of `function` to its end; returns its final result.
  static int ReadSet(const char* function, int rowlen, const char* p1, const char* p2,
                     const char* p3, const char* p4) {
    std::vector<char> row(static_cast<size_t>(rowlen));
    int rc;
    while ((rc = orq_data(function, row.data(), rowlen, p1, p2, p3, p4)) == ORQ_ROW) {
    }
    return rc;
  }

  simt::SapSimFixture sap_;
  simt::ScopedEnv env_;
};

TEST_F(NumberArgTest, SimulatorExposesAtLeastOneNumberTable) {
  // Guards the loops below against passing by finding nothing.
  EXPECT_FALSE(NumberTables().empty());
}

TEST_F(NumberArgTest, CursorSendsTheIntegerOrNothing) {
  for (const TableDesc* t : NumberTables()) {
    SCOPED_TRACE(t->functionModule);
    auto spec = sap_.functions().find(t->functionModule);
    // The number goes at its parameter's position behind the origin node.
    std::vector<const char*> args(4, nullptr);
    args[0] = " DEV";
    size_t position = 0;
    for (size_t i = 0; i < spec->imports.size() && i < 4; ++i)
      if (IsNumberParameter(spec->imports[i])) position = i;
    ASSERT_GT(position, 0u);
    const std::string name = spec->imports[position];

    std::int32_t spool = 4711;
    args[position] = reinterpret_cast<const char*>(&spool);
    ASSERT_EQ(ReadSet(t->functionModule, t->recordSize(), args[0], args[1], args[2], args[3]),
              ORQ_END);
    auto calls = sap_.journal().calls(t->functionModule);
    ASSERT_FALSE(calls.empty());
    const auto* v = calls.back().value(name);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isInt);
    EXPECT_EQ(v->number, 4711);

    args[position] = nullptr;
    ASSERT_EQ(ReadSet(t->functionModule, t->recordSize(), args[0], args[1], args[2], args[3]),
              ORQ_END);
    calls = sap_.journal().calls(t->functionModule);
    EXPECT_EQ(calls.back().value(name), nullptr) << calls.back().line();
  }
}

TEST_F(NumberArgTest, EveryNumberTableSendsNoStrayNumberThroughTheFrame) {
  for (const TableDesc* t : NumberTables()) {
    SCOPED_TRACE(t->tableName);
    auto init = kInits.find(t->shortName);
    ASSERT_NE(init, kInits.end());
    EXPECT_EQ(init->second(), 0u);
    auto spec = sap_.functions().find(t->functionModule);

    qvn::fwcore::RequestSpec request;
    request.table = t->tableName;
    request.subnodes = {"DEV"};
    std::string error;
    unsigned h = qvn::fwcore::Framework::instance().open(request, &error);
    ASSERT_NE(h, 0u) << error;
    size_t before = sap_.journal().calls(t->functionModule).size();
    ASSERT_TRUE(qvn::fwcore::Framework::instance().sample(h, &error)) << error;

    auto calls = sap_.journal().calls(t->functionModule);
    ASSERT_EQ(calls.size(), before + 1);
    for (const std::string& p : spec->imports) {
      if (!IsNumberParameter(p)) continue;
      // Without a number filter the table sends either no number or zero,
      // never bytes read from beyond a text.
      const auto* v = calls.back().value(p);
      if (v) {
        EXPECT_TRUE(v->isInt) << calls.back().line();
        EXPECT_EQ(v->number, 0) << calls.back().line();
      }
    }
  }
}

}  // namespace
}  // namespace qvn::testing
