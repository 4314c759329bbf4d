// Requests, rows, thresholds, filters, subnodes, names and the text form of
// requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "delivery_queue.h"
#include "dummy_table.h"
#include "framework.h"
#include "harness.h"
#include "hex.h"
#include "osk.h"
#include "osk_time.h"
#include "qvn_blocks.h"
#include "sapsim_fixture.h"
#include "test_env.h"

using qvn::fwcore::Framework;
using qvn::fwcore::RequestSpec;
using qvn::fwtest::Harness;
namespace simt = qvn::sapsim::testing;

namespace {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.Register(&manager), 0u);
    h.AddSubnode("SAP-A");
    h.AddSubnode("SAP-B");
    manager.SetRows("SAP-A", {DummyRow("ALPHA", 5, "a-text")});
    manager.SetRows("SAP-B", {DummyRow("BETA", 50, "b-text"), DummyRow("BETA2", 7)});
  }
  std::string Field(const std::string& row, const char* column) {
    return h.Field("QVNDUMMY", row, column);
  }

  DummyManager manager;  // outlives the harness, which closes its requests
  Harness h;
};

TEST_F(CoreTest, ReportWalksTheRequestedSubnodesInOrderAndCopiesEveryRow) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-B", "SAP-A"};
  const unsigned req = h.Open(spec);
  const auto rows = h.Sample(req);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Field(rows[0], "name"), "BETA");
  EXPECT_EQ(Field(rows[0], "originnode"), "SAP-B");
  EXPECT_EQ(Field(rows[1], "value"), "7");
  EXPECT_EQ(Field(rows[2], "originnode"), "SAP-A");
  EXPECT_EQ(Field(rows[2], "text"), "a-text");
  auto* obj = static_cast<DummyRequest*>(h.Object(req));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->seenSubnodes, (std::vector<std::string>{"SAP-B", "SAP-A"}));
  // After the last subnode GetSubnode keeps answering "" and never null.
  EXPECT_STREQ(obj->GetSubnode(), "");
  EXPECT_STREQ(obj->GetSubnode(), "");
}

TEST_F(CoreTest, WithoutSubnodesARequestGetsEverySubnodeThatWasSent) {
  ASSERT_EQ(OSK_Subnode_Register_nAff("SAP-C", "ST", "620", 0), 0);  // registered, not sent
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned req = h.Open(spec);
  h.Sample(req);
  EXPECT_EQ(static_cast<DummyRequest*>(h.Object(req))->seenSubnodes,
            (std::vector<std::string>{"SAP-A", "SAP-B"}));
}

TEST_F(CoreTest, InsertRowCopiesTheRowAndGrowsByAllocSize) {
  RequestDetail detail;
  detail.table = "QVNDUMMY";
  DummyRequest r(&detail, nullptr, &manager);
  ASSERT_EQ(r.allocSize, 2);
  dummy_data_t row = DummyRow("ONE", 1);
  EXPECT_EQ(r.InsertRow(reinterpret_cast<char*>(&row)), 0u);
  EXPECT_EQ(r.allocated, 2);
  row.value = 2;
  EXPECT_EQ(r.InsertRow(reinterpret_cast<char*>(&row)), 0u);
  EXPECT_EQ(r.allocated, 2);
  row.value = 3;
  EXPECT_EQ(r.InsertRow(reinterpret_cast<char*>(&row)), 0u);
  EXPECT_EQ(r.allocated, 4);
  EXPECT_EQ(r.count, 3);
  row.value = 99;  // the caller reuses its buffer at once
  for (int i = 0; i < 3; ++i) {
    int v;
    std::memcpy(&v, r.rows + i * r.rowSize + offsetof(dummy_data_t, value), 4);
    EXPECT_EQ(v, i + 1);
  }
  EXPECT_NE(r.InsertRow(nullptr), 0u);
  r.rowSize = 0;
  EXPECT_NE(r.InsertRow(reinterpret_cast<char*>(&row)), 0u);
}

// A row unpacked at the row slot is taken where it is; a slot not kept is
// the next row's; asking for a slot never grows the array (InsertRow does).
TEST_F(CoreTest, ARowWrittenAtTheRowSlotIsKeptWhereItIs) {
  RequestDetail detail;
  detail.table = "QVNDUMMY";
  DummyRequest r(&detail, nullptr, &manager);
  ASSERT_EQ(r.allocSize, 2);
  const auto put = [](char* at, int value) {
    dummy_data_t row = DummyRow("ROW", value);
    std::memcpy(at, &row, sizeof row);
  };
  EXPECT_EQ(r.RowSlot(), nullptr) << "no row array yet";
  EXPECT_NE(r.KeepRow(), 0u) << "no slot was there for it";
  dummy_data_t first = DummyRow("ROW", 1);
  ASSERT_EQ(r.InsertRow(reinterpret_cast<char*>(&first)), 0u);
  ASSERT_EQ(r.allocated, 2);
  char* slot = r.RowSlot();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot, r.rows + r.rowSize);
  put(slot, 99);  // not kept: the next row takes its place
  EXPECT_EQ(r.RowSlot(), slot);
  EXPECT_EQ(r.count, 1);
  put(slot, 2);
  EXPECT_EQ(r.KeepRow(), 0u);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.RowSlot(), nullptr) << "full: asking does not grow it";
  EXPECT_EQ(r.allocated, 2);
  EXPECT_NE(r.KeepRow(), 0u);
  EXPECT_EQ(r.count, 2);
  dummy_data_t third = DummyRow("ROW", 3);
  ASSERT_EQ(r.InsertRow(reinterpret_cast<char*>(&third)), 0u);
  EXPECT_EQ(r.allocated, 4);
  EXPECT_EQ(r.RowSlot(), r.rows + 3 * r.rowSize);
  for (int i = 0; i < 3; ++i) {
    int v;
    std::memcpy(&v, r.rows + i * r.rowSize + offsetof(dummy_data_t, value), 4);
    EXPECT_EQ(v, i + 1);
  }
}

// Rows a watcher still holds offer no slot; the next row takes the array
// back (a copy of its own) and the rows after it have their slots there.
TEST_F(CoreTest, ARowSlotIsNeverInRowsAWatcherHolds) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-B"};
  const unsigned req = h.Open(spec);
  std::vector<qvn::fwcore::Delivery> held;
  const int watcher = Framework::instance().addWatcher(
      req, "", [&held](const qvn::fwcore::Delivery& d) { held.push_back(d); });
  h.ForgetDeliveries();
  ASSERT_EQ(h.Sample(req).size(), 2u);
  ASSERT_EQ(held.size(), 1u);
  plosk* p = h.Object(req);
  p->count = 0;  // as the next sample begins
  EXPECT_EQ(p->RowSlot(), nullptr);
  dummy_data_t row = DummyRow("NEW", 98);
  ASSERT_EQ(p->InsertRow(reinterpret_cast<char*>(&row)), 0u);
  char* slot = p->RowSlot();
  ASSERT_NE(slot, nullptr);
  EXPECT_NE(p->rows, held[0].first);
  row = DummyRow("NEW", 99);
  std::memcpy(slot, &row, sizeof row);
  EXPECT_EQ(p->KeepRow(), 0u);
  Framework::instance().removeWatcher(watcher);
  EXPECT_EQ(Field(std::string(held[0].row(0), 108), "value"), "50");
  EXPECT_EQ(Field(std::string(held[0].row(1), 108), "value"), "7");
}

TEST_F(CoreTest, ALargeRowArrayIsGivenBackAfterItsSampleAndASmallOneKept) {
  std::vector<dummy_data_t> many;
  for (int i = 0; i < 400; ++i) many.push_back(DummyRow("ROW", i));  // 43 KB of rows
  manager.SetRows("SAP-A", many);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned req = h.Open(spec);
  for (int sample = 0; sample < 2; ++sample) {
    auto rows = h.Sample(req);
    ASSERT_EQ(rows.size(), 402u) << "sample " << sample;
    EXPECT_EQ(Field(rows[399], "value"), "399");
    EXPECT_EQ(h.Object(req)->rows, nullptr) << "delivered rows are not held until the next sample";
    EXPECT_EQ(h.Object(req)->allocated, 0);
  }
  manager.SetRows("SAP-A", {DummyRow("ALPHA", 5)});
  EXPECT_EQ(h.Sample(req).size(), 3u);
  EXPECT_NE(h.Object(req)->rows, nullptr);
  EXPECT_EQ(h.Object(req)->count, 3);
}

// After a large sample the next one starts with an array of that size: a
// larger result still grows past it, a smaller one delivers only its rows.
TEST_F(CoreTest, ASampleAfterALargeOneDeliversExactlyItsRows) {
  const auto rowsOf = [](int n) {
    std::vector<dummy_data_t> v;
    for (int i = 0; i < n; ++i) v.push_back(DummyRow("ROW", i));
    return v;
  };
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned req = h.Open(spec);
  for (const int n : {400, 600, 300, 20, 500}) {
    manager.SetRows("SAP-A", rowsOf(n));
    auto rows = h.Sample(req);
    ASSERT_EQ(rows.size(), static_cast<size_t>(n) + 2) << n << " rows";
    EXPECT_EQ(Field(rows[n - 1], "value"), std::to_string(n - 1)) << n << " rows";
  }
}

TEST_F(CoreTest, RowCountStartsAtZeroInEverySample) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned req = h.Open(spec);
  EXPECT_EQ(h.Sample(req).size(), 3u);
  EXPECT_EQ(h.Sample(req).size(), 3u);
  EXPECT_EQ(h.Object(req)->count, 3);
  EXPECT_EQ(h.Deliveries(req).size(), 2u);
}

// A watcher is handed the request's own rows, not a copy; what it holds is
// never written again, by the next sample nor by a push between samples.
TEST_F(CoreTest, AWatcherSharesTheRowsAndKeepsThemUnchangedWhileItHoldsThem) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-B"};
  const unsigned req = h.Open(spec);
  std::vector<qvn::fwcore::Delivery>
      held;  // written on this thread only: samples and pushes run here
  const int watcher = Framework::instance().addWatcher(
      req, "", [&held](const qvn::fwcore::Delivery& d) { held.push_back(d); });
  h.ForgetDeliveries();
  ASSERT_EQ(h.Sample(req).size(), 2u);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, h.Object(req)->rows) << "the delivery is the request's row array";
  const auto value = [&](const qvn::fwcore::Delivery& d, int i) {
    return Field(std::string(d.row(i), 108), "value");
  };

  manager.SetRows("SAP-B", {DummyRow("NEXT", 60), DummyRow("NEXT2", 61), DummyRow("NEXT3", 62)});
  ASSERT_EQ(h.Sample(req).size(), 3u);
  dummy_data_t pushed[] = {DummyRow("PUSH", 70)};
  manager.AddDataToEvent(pushed, 1);
  Framework::instance().removeWatcher(watcher);
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(value(held[0], 0), "50");
  EXPECT_EQ(value(held[0], 1), "7");
  EXPECT_EQ(value(held[1], 0), "60");
  EXPECT_EQ(value(held[1], 2), "62");
  EXPECT_EQ(held[2].kind, qvn::fwcore::DeliveryKind::Push);
  ASSERT_EQ(held[2].rowCount, 1);
  EXPECT_EQ(value(held[2], 0), "70");
  EXPECT_NE(held[1].first, held[0].first);
}

// Rows of 108 bytes: this many make a row array of a block of its own.
constexpr int kBlockRows = 25000;

// A large row array grows with every row it holds, from the heap into a
// block of its own; its block is kept for the next sample, and one that no
// sample takes is handed back after the pause and unmapped after a while
// with nothing sampling. (The framework's own times are half a second and
// two minutes; the test sets its own.)
TEST_F(CoreTest, ALargeRowArrayIsKeptForTheNextSampleAndHandedBackWhenUntaken) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  std::vector<dummy_data_t> many;
  for (int i = 0; i < kBlockRows; ++i) many.push_back(DummyRow("ROW", i));
  manager.SetRows("SAP-A", many);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-A"};
  const unsigned req = h.Open(spec);
  h.Object(req)->allocSize = 1000;  // fewer growth steps: the test is about what they keep
  qvn::mem::unmapKeptBlocks();
  qvn::mem::handBackUnused(hours(1), hours(1));
  const auto sampleChecked = [&](const char* what) {
    h.ForgetDeliveries();
    const auto rows = h.Sample(req);
    EXPECT_EQ(rows.size(), static_cast<size_t>(kBlockRows)) << what;
    for (int i = 0; i < kBlockRows && static_cast<size_t>(i) < rows.size(); i += 97)
      EXPECT_EQ(Field(rows[static_cast<size_t>(i)], "value"), std::to_string(i))
          << what << ", row " << i;
    EXPECT_EQ(Field(rows.back(), "value"), std::to_string(kBlockRows - 1)) << what;
    const auto d = h.Deliveries(req);
    return d.empty() ? nullptr : d.back().first;
  };
  const size_t rowBytes = static_cast<size_t>(kBlockRows) * sizeof(dummy_data_t);

  sampleChecked("first");
  h.ForgetDeliveries();
  EXPECT_GE(qvn::mem::keptBytes(), rowBytes) << "a sample's block is kept for the next";
  const char* second = sampleChecked("second");
  EXPECT_EQ(qvn::mem::keptBytes(), 0u) << "the watcher still holds the rows";
  h.ForgetDeliveries();
  EXPECT_GE(qvn::mem::keptBytes(), rowBytes);
  // The next sample takes it at its first row, not while SAP answers: a
  // slow answer leaves it unused, so that after the pause it goes back.
  size_t keptWhileAnswering = 0;
  manager.onSample = [&](DummyRequest*) { keptWhileAnswering = qvn::mem::keptBytes(); };
  EXPECT_EQ(sampleChecked("third"), second) << "the kept block serves the next sample";
  manager.onSample = nullptr;
  EXPECT_GE(keptWhileAnswering, rowBytes);
  h.ForgetDeliveries();

  // Nothing samples: after the pause the blocks are handed back, and the
  // next sample takes one with whatever pages the kernel left in it.
  // A block is out of the keep while its pages are handed back: wait until
  // it is back in, handed back.
  qvn::mem::handBackUnused(milliseconds(0), hours(1));
  EXPECT_TRUE(simt::waitUntil(
      [&] { return qvn::mem::keptBytes() == 0 && qvn::mem::handedBackBytes() >= rowBytes; },
      std::chrono::seconds(10)));
  EXPECT_EQ(sampleChecked("after the pause"), second);
  h.ForgetDeliveries();

  // And one that nothing takes is unmapped in time.
  qvn::mem::handBackUnused(milliseconds(0), milliseconds(0));
  EXPECT_TRUE(simt::waitUntil(
      [] { return qvn::mem::keptBytes() + qvn::mem::handedBackBytes() == 0; },
      std::chrono::seconds(10)));
  qvn::mem::handBackUnused(milliseconds(500), std::chrono::minutes(2));
}

struct CharCase {
  const char* field;  // field bytes (width 8, padded with the pad byte)
  char pad;
  _IntfOper op;
  const char* value;
  int expected;
};

TEST(IsExceptionTest, CharacterFieldsCompareOverTheirWidthWithoutTrailingBlanks) {
  const CharCase cases[] = {
      {"ABC", ' ', EQ, "ABC", 1},
      {"ABC", ' ', EQ, "ABC  ", 1},
      {"ABC", '\0', EQ, "ABC", 1},
      {"ABC", ' ', EQ, "AB", 0},
      {"ABC", ' ', NE, "AB", 1},
      {"ABC", ' ', GT, "AB", 1},
      {"ABC", ' ', LT, "ABD", 1},
      {"ABC", ' ', LE, "ABC", 1},
      {"ABC", ' ', GE, "ABD", 0},
      {"ABCDEFGH", ' ', EQ, "ABCDEFGH", 1},   // full width, no terminator
      {"ABCDEFGH", ' ', EQ, "ABCDEFGHI", 0},  // the value is longer than the field
      {"", ' ', EQ, "", 1},
      {"", ' ', LT, "A", 1},
      {" A", ' ', EQ, "A", 0},
      {"\xC3\xA9", ' ', GT, "z", 1},  // bytes compare unsigned
  };
  RequestDetail detail;
  DummyManager m;
  DummyRequest r(&detail, nullptr, &m);
  for (const CharCase& c : cases) {
    char field[9];
    std::memset(field, c.pad, 8);
    std::memcpy(field, c.field, std::strlen(c.field));
    field[8] = 'X';  // beyond the width: never read
    std::string value = c.value;
    EXPECT_EQ(r.IsException(c.op, field, value.data(), 8), c.expected)
        << "field \"" << c.field << "\" op " << c.op << " value \"" << c.value << "\"";
  }
}

TEST(IsExceptionTest, IntegerFieldsCompareAsNumbersWithTheValueAsDecimalText) {
  struct IntCase {
    int field;
    _IntfOper op;
    const char* value;
    int expected;
  } cases[] = {
      {10, EQ, "10", 1},
      {10, EQ, " 10 ", 1},
      {10, GT, "9", 1},
      {10, GT, "10", 0},
      {10, GE, "10", 1},
      {-5, LT, "-4", 1},
      {-5, LE, "-6", 0},
      {9, LT, "10", 1},  // not compared as text
      {10, NE, "10", 0},
      {10, EQ, "1e1", 0},
      {10, EQ, "", 0},
      {10, NE, "abc", 0},
      {2147483647, GT, "2147483646", 1},
      {0, GT, "-99999999999", 1},
  };
  RequestDetail detail;
  DummyManager m;
  DummyRequest r(&detail, nullptr, &m);
  for (const auto& c : cases) {
    std::string value = c.value;
    EXPECT_EQ(r.IsException(c.op, c.field, value.data()), c.expected)
        << c.field << " op " << c.op << " \"" << c.value << "\"";
  }
}

struct SituationCase {
  std::vector<RequestThreshold> thresholds;
  std::vector<std::string> raised;
  size_t rows;
};

TEST_F(CoreTest, SituationSamplesKeepRowsPassingEveryThresholdAndRecordWhoRaisedThem) {
  const SituationCase cases[] = {
      {{}, {"SAP-A", "SAP-B"}, 3},
      {{{"VALUE", GT, "10"}}, {"SAP-B"}, 1},
      {{{"value", LE, "7"}}, {"SAP-A", "SAP-B"}, 2},
      {{{"NAME", EQ, "ALPHA"}}, {"SAP-A"}, 1},
      {{{"NAME", NE, "ALPHA"}}, {"SAP-B"}, 2},
      {{{"NAME", GE, "BETA"}, {"VALUE", LT, "10"}}, {"SAP-B"}, 1},
      {{{"TEXT", EQ, "b-text"}}, {"SAP-B"}, 1},
      {{{"VALUE", GT, "1000"}}, {}, 0},
  };
  for (const SituationCase& c : cases) {
    RequestSpec spec;
    spec.table = "QVNDUMMY";
    spec.samptype = 1;
    spec.sitname = "Dummy_High";
    spec.thresholds = c.thresholds;
    const unsigned req = h.Open(spec);
    const auto rows = h.Sample(req);
    EXPECT_EQ(rows.size(), c.rows) << "case " << (&c - cases);
    EXPECT_EQ(h.RaisedNodes(req), c.raised) << "case " << (&c - cases);
    const auto last = h.LastSituation(req);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->sitname, "Dummy_High");
    EXPECT_EQ(last->sampleNo, 1);
    h.Close(req);
  }
}

TEST_F(CoreTest, ThresholdsOnUnknownColumnsOrWithNonNumbersForIntegersAreRefused) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.samptype = 1;
  std::string error;
  spec.thresholds = {{"NOSUCH", EQ, "1"}};
  EXPECT_EQ(h.TryOpen(spec, &error), 0u);
  EXPECT_NE(error.find("NOSUCH"), std::string::npos) << error;
  spec.thresholds = {{"VALUE", GT, "ten"}};
  EXPECT_EQ(h.TryOpen(spec, &error), 0u);
  EXPECT_NE(error.find("VALUE"), std::string::npos) << error;
  EXPECT_EQ(manager.alive.load(), 0);
}

TEST_F(CoreTest, IntegerFilterValuesReachTheTableAsFourRawBytesInTheOrderGiven) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.filters = {
      {"VALUE", EQ, "1234"}, {"name", NE, "ALPHA"}, {"VALUE", GE, "-1"}, {"TEXT", LT, "x"}};
  const unsigned req = h.Open(spec);
  h.Sample(req);
  const auto& seen = static_cast<DummyRequest*>(h.Object(req))->seenFilters;
  ASSERT_EQ(seen.size(), 4u);
  const int v1 = 1234, v2 = -1;
  EXPECT_EQ(seen[0].column, "VALUE");
  EXPECT_EQ(seen[0].op, EQ);
  EXPECT_EQ(seen[0].bytes, std::string(reinterpret_cast<const char*>(&v1), 4));
  EXPECT_EQ(seen[1].column, "NAME");
  EXPECT_EQ(seen[1].op, NE);
  EXPECT_EQ(seen[1].bytes, "ALPHA");
  EXPECT_EQ(seen[2].op, 3);  // GE: the code that marks a period start
  EXPECT_EQ(seen[2].bytes, std::string(reinterpret_cast<const char*>(&v2), 4));
  EXPECT_EQ(seen[3].bytes, "x");
  // A second sample reads the same filters again from the start.
  h.Sample(req);
  EXPECT_EQ(static_cast<DummyRequest*>(h.Object(req))->seenFilters.size(), 4u);
}

TEST_F(CoreTest, FilterValuesThatAreNoIntegerOfTheirColumnAreRefusedNamingTheColumn) {
  const char* bad[] = {"12x", "", "2147483648", "-2147483649", "1.5"};
  for (const char* v : bad) {
    RequestSpec spec;
    spec.table = "QVNDUMMY";
    spec.filters = {{"VALUE", EQ, v}};
    std::string error;
    EXPECT_EQ(h.TryOpen(spec, &error), 0u) << v;
    EXPECT_NE(error.find("VALUE"), std::string::npos) << error;
  }
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.filters = {{"VALUE", EQ, "2147483647"}, {"VALUE", EQ, "-2147483648"}};
  EXPECT_NE(h.TryOpen(spec, nullptr), 0u);
  spec.filters = {{"MISSING", EQ, "1"}};
  std::string error;
  EXPECT_EQ(h.TryOpen(spec, &error), 0u);
  EXPECT_NE(error.find("MISSING"), std::string::npos);
}

TEST_F(CoreTest, RawFiltersPassTheirBytesUnchanged) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  RequestFilter f;
  f.column = "PERIODEND";
  f.oper = GE;
  f.value = std::string("\x01\x00\x02", 3);
  f.raw = true;
  spec.filters = {f};
  const unsigned req = h.Open(spec);
  h.Sample(req);
  const auto& seen = static_cast<DummyRequest*>(h.Object(req))->seenFilters;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, f.value);
}

TEST_F(CoreTest, HistoryRequestsStoreTheirRowsApartByHistoryType) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.historyType = 1;
  const unsigned local = h.Open(spec);
  spec.historyType = 2;
  spec.subnodes = {"SAP-A"};
  const unsigned central = h.Open(spec);
  EXPECT_EQ(h.Object(local)->IsHistoryRequest(), 1);
  EXPECT_EQ(h.Object(central)->IsHistoryRequest(), 2);
  const auto localRows = h.Sample(local);
  h.Sample(central);
  h.Sample(central);
  auto lines = [](const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  const auto a = lines(dir.path() + "/agent/QVNDUMMY.hist");
  const auto c = lines(dir.path() + "/central/QVNDUMMY.hist");
  ::unsetenv("QVN_FW_HISTORY_DIR");
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(c.size(), 2u);  // two samples of SAP-A's one row
  // "<time stamp> <handle> <sample no> <hex>"
  std::istringstream first(a[0]);
  std::string ts, handle, sampleNo, hex;
  first >> ts >> handle >> sampleNo >> hex;
  EXPECT_EQ(ts.size(), 16u);
  EXPECT_EQ(handle, std::to_string(local));
  EXPECT_EQ(sampleNo, "1");
  ASSERT_EQ(hex.size(), 2 * sizeof(dummy_data_t));
  std::string row;
  for (size_t i = 0; i < hex.size(); i += 2)
    row.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(row, localRows[0]);
  EXPECT_NE(c[1].find(" 2 "), std::string::npos);
}

TEST_F(CoreTest, AHistoryStoreKeepsAtMostItsRetention) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_ROWS", "8", 1), 0);
  // Rows written before this run count too.
  ASSERT_EQ(::mkdir((dir.path() + "/agent").c_str(), 0700), 0);
  const std::string store = dir.path() + "/agent/QVNDUMMY.hist";
  std::ofstream(store) << "1000101000000000 999 1 00\n1000101000000000 999 2 00\n";
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.historyType = 1;
  spec.subnodes = {"SAP-A"};  // one row a sample
  const unsigned req = h.Open(spec);
  auto lines = [&] {
    std::ifstream in(store);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  size_t most = 0;
  for (int i = 1; i <= 20; ++i) {
    h.Sample(req);
    most = std::max(most, lines().size());
  }
  const auto kept = lines();
  ::unsetenv("QVN_FW_HISTORY_ROWS");
  ::unsetenv("QVN_FW_HISTORY_DIR");
  EXPECT_EQ(most, 8u);
  ASSERT_GE(kept.size(), 6u);  // trimmed by a quarter once past the limit
  // The newest rows are the ones kept, oldest first.
  EXPECT_NE(kept.back().find(" " + std::to_string(req) + " 20 "), std::string::npos) << kept.back();
  EXPECT_NE(kept[kept.size() - 2].find(" 19 "), std::string::npos);
  for (const std::string& l : kept) EXPECT_EQ(l.find(" 999 "), std::string::npos) << l;
}

// Links planted in a store's directory lead nowhere: not the one at the
// store (appended to by name), nor one at a name the trim could write aside.
TEST_F(CoreTest, AHistoryStoreFollowsNoLinkPlantedBesideIt) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_ROWS", "4", 1), 0);
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "kept\n";
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  for (const char* sub : {"/agent", "/central"})
    ASSERT_EQ(::mkdir((dir.path() + sub).c_str(), 0700), 0);
  const std::string local = dir.path() + "/agent/QVNDUMMY.hist";
  const std::string central = dir.path() + "/central/QVNDUMMY.hist";
  ASSERT_EQ(::symlink(victim.c_str(), (local + ".trim").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), central.c_str()), 0);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-A"};  // one row a sample
  spec.historyType = 1;
  const unsigned toLocal = h.Open(spec);
  spec.historyType = 2;
  const unsigned toCentral = h.Open(spec);
  for (int i = 0; i < 10; ++i) {
    h.Sample(toLocal);
    h.Sample(toCentral);
  }
  ::unsetenv("QVN_FW_HISTORY_ROWS");
  ::unsetenv("QVN_FW_HISTORY_DIR");

  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The local store was trimmed all the same, through a name of its own
  // that is gone again, and keeps the mode of a store.
  ASSERT_EQ(::lstat(local.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream store(local);
  std::vector<std::string> kept;
  for (std::string l; std::getline(store, l);) kept.push_back(l);
  ASSERT_EQ(kept.size(), 4u);  // 4 trimmed to 3 at the 5th and 9th, then the 10th
  EXPECT_NE(kept.back().find(" 10 "), std::string::npos) << kept.back();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/agent"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"QVNDUMMY.hist", "QVNDUMMY.hist.trim"}));
  EXPECT_TRUE(h.WaitForLog("history store " + central + " could not be written: a symbolic link",
                           std::chrono::seconds(5)));
}

// A store directory another user made, or anyone may write to, is not
// written in: its owner, or anyone, could plant what the agent writes to.
TEST_F(CoreTest, AHistoryStoreDirectoryOfAnotherUserOrOpenToAllIsRefused) {
  struct Case {
    const char* name;
    // Makes `store` (the agent/ directory); false when this test process
    // cannot fake it (giving a directory away takes root).
    bool (*make)(const std::string& store, const std::string& elsewhere);
    const char* reason;
  } cases[] = {
      {"open to all",
       [](const std::string& store, const std::string&) {
         return ::mkdir(store.c_str(), 0700) == 0 && ::chmod(store.c_str(), 01777) == 0;
       },
       "a directory anyone may write to is refused"},
      {"a link",
       [](const std::string& store, const std::string& elsewhere) {
         return ::mkdir(elsewhere.c_str(), 0700) == 0 &&
                ::symlink(elsewhere.c_str(), store.c_str()) == 0;
       },
       "not a directory (a symbolic link is refused)"},
      {"another user's",
       [](const std::string& store, const std::string&) {
         return ::mkdir(store.c_str(), 0755) == 0 && ::chown(store.c_str(), 65534, 65534) == 0;
       },
       "a directory of another user (uid 65534) is refused"},
  };
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.historyType = 1;
  const unsigned req = h.Open(spec);
  const char* unfaked = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string store = dir.path() + "/agent";
    const std::string elsewhere = dir.path() + "/elsewhere";
    if (!c.make(store, elsewhere)) {
      ASSERT_NE(::geteuid(), 0u) << "root can make the directory";
      unfaked = c.name;
      continue;
    }
    ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
    h.Sample(req);
    ::unsetenv("QVN_FW_HISTORY_DIR");
    EXPECT_FALSE(std::filesystem::exists(store + "/QVNDUMMY.hist"));
    EXPECT_TRUE(std::filesystem::is_empty(store)) << "nothing written in it";
    EXPECT_TRUE(h.WaitForLog("history store directory " + store + " refused: " + c.reason,
                             std::chrono::seconds(5)));
  }
  if (unfaked != nullptr) GTEST_SKIP() << unfaked << " cannot be faked by this user";
}

// The history directory itself: where anyone may write to it without the
// sticky bit, anyone could put another directory in place of a store's, so
// nothing is written under it; a sticky one (as the system's temporary
// directory) or one closed to others is used.
TEST_F(CoreTest, AHistoryDirectoryAnyoneMayWriteToIsRefusedUnlessSticky) {
  struct Case {
    mode_t mode;
    bool used;
  } cases[] = {{0777, false}, {01777, true}, {0755, true}};
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.historyType = 1;
  const unsigned req = h.Open(spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
    h.Sample(req);
    ::unsetenv("QVN_FW_HISTORY_DIR");
    EXPECT_EQ(std::filesystem::exists(dir.path() + "/agent/QVNDUMMY.hist"), c.used);
    if (c.used) continue;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/agent")) << "nothing made in it";
    EXPECT_TRUE(h.WaitForLog("history store directory " + dir.path() +
                                 " refused: a directory anyone may write to without the sticky "
                                 "bit is refused",
                             std::chrono::seconds(0)));
  }
}

// Someone who may rename what is in the history directory swaps a store's
// directory with a link to a directory of their choosing, over and over,
// while the store is written and trimmed: what the agent writes goes into
// the directory it checked or nowhere, never through the link.
TEST_F(CoreTest, AStoreDirectorySwappedWithALinkIsNeverWrittenThrough) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_ROWS", "4", 1), 0);  // trimmed every other sample or so
  const std::string victim = dir.path() + "/victim";
  const std::string victimStore = victim + "/QVNDUMMY.hist";
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  std::ofstream(victimStore) << "kept\n";
  ASSERT_EQ(::chmod(victimStore.c_str(), 0600), 0);
  const std::string store = dir.path() + "/agent", swapped = dir.path() + "/swapped";
  ASSERT_EQ(::mkdir(store.c_str(), 0750), 0);
  ASSERT_EQ(::symlink(victim.c_str(), swapped.c_str()), 0);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.subnodes = {"SAP-A"};  // one row a sample
  spec.historyType = 1;
  const unsigned req = h.Open(spec);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, store.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE) != 0) {
        ADD_FAILURE() << "renameat2: " << std::strerror(errno);
        return;
      }
      ++swaps;
    }
  });
  // Samples go on until the swapper has swapped many times (at most a
  // bounded number of samples).
  for (int i = 0; i < 20000 && (i < 300 || swaps.load() < 100); ++i) h.Sample(req);
  stop = true;
  swapper.join();
  ::unsetenv("QVN_FW_HISTORY_ROWS");
  ::unsetenv("QVN_FW_HISTORY_DIR");
  EXPECT_GE(swaps.load(), 100);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(victim))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"QVNDUMMY.hist"}) << "nothing made in it";
  std::ifstream in(victimStore);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept\n");
  struct stat st {};
  ASSERT_EQ(::lstat(victimStore.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store refused at every sample is said at once, then once a minute with
// how often it was refused meanwhile; each store and reason on its own.
TEST_F(CoreTest, ARefusedHistoryStoreIsLoggedOnceAMinuteWithTheCount) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  for (const char* sub : {"/agent", "/central"})
    ASSERT_EQ(::symlink(elsewhere.c_str(), (dir.path() + sub).c_str()), 0);
  h.FreezeClock(qvn::fw::FwClock::now());
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.historyType = 1;
  const unsigned local = h.Open(spec);
  spec.historyType = 2;
  const unsigned central = h.Open(spec);
  auto logged = [&](const char* sub) {
    std::vector<std::string> texts;
    for (const auto& e : h.LogLines())
      if (e.id == "FWK1012E" && e.text.find(dir.path() + sub + " ") != std::string::npos)
        texts.push_back(e.text);
    return texts;
  };
  const std::string refused = "history store directory " + dir.path() +
                              "/agent refused: not a directory (a symbolic link is refused)";
  for (int i = 0; i < 3; ++i) h.Sample(local);
  EXPECT_EQ(logged("/agent"), std::vector<std::string>{refused});
  h.Sample(central);  // another store: said at once
  EXPECT_EQ(logged("/central").size(), 1u);
  h.AdvanceClock(std::chrono::seconds(59));
  h.Sample(local);
  EXPECT_EQ(logged("/agent").size(), 1u);
  h.AdvanceClock(std::chrono::seconds(2));
  h.Sample(local);
  ::unsetenv("QVN_FW_HISTORY_DIR");
  EXPECT_EQ(logged("/agent"),
            (std::vector<std::string>{refused, refused + " (3 more in the last 61 seconds)"}));
  EXPECT_EQ(logged("/central").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(CoreTest, UadvisorSituationsCollectHistoryAtTheAgentUnlessTold) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  spec.samptype = 1;
  spec.sitname = "UADVISOR_QVN_QVNDUMMY";
  const unsigned a = h.Open(spec);
  spec.historyType = 2;
  const unsigned b = h.Open(spec);
  spec.sitname = "Plain_Situation";
  spec.historyType = 0;
  const unsigned c = h.Open(spec);
  EXPECT_EQ(h.Object(a)->IsHistoryRequest(), 1);
  EXPECT_EQ(h.Object(b)->IsHistoryRequest(), 2);
  EXPECT_EQ(h.Object(c)->IsHistoryRequest(), 0);
  EXPECT_STREQ(h.Object(c)->sitname, "Plain_Situation");
  EXPECT_EQ(h.Object(c)->samptype, 1);
  ::unsetenv("QVN_FW_HISTORY_DIR");
}

// hist= in a request or a schedule line is kept as given, 0 too; without it
// a "UADVISOR_" situation collects history at the agent.
TEST_F(CoreTest, AnExplicitHistoryTypeOfAUadvisorSituationIsKept) {
  ScratchDir dir;
  ASSERT_EQ(::setenv("QVN_FW_HISTORY_DIR", dir.path().c_str(), 1), 0);
  const struct {
    const char* line;
    int history;
  } cases[] = {
      {"table=QVNDUMMY sit=UADVISOR_QVN_QVNDUMMY hist=0", 0},
      {"table=QVNDUMMY sit=UADVISOR_QVN_QVNDUMMY", 1},
      {"table=QVNDUMMY sit=UADVISOR_QVN_QVNDUMMY hist=2", 2},
      {"table=QVNDUMMY type=situation sit=UADVISOR_QVN_QVNDUMMY hist=0", 0},
  };
  for (const auto& c : cases) {
    // As a client's request.
    std::vector<std::string> tokens;
    std::string error;
    qvn::fwcore::ParsedRequest req;
    ASSERT_TRUE(qvn::fwcore::SplitTokens(c.line, &tokens, &error) &&
                qvn::fwcore::ParseRequestTokens(tokens, {}, &req, &error))
        << c.line << ": " << error;
    EXPECT_EQ(h.Object(h.Open(req.spec))->IsHistoryRequest(), c.history) << c.line;
    // As a line of the schedule file.
    std::vector<qvn::fwcore::ScheduleEntry> entries;
    std::vector<std::string> errors;
    qvn::fwcore::ParseSchedule(std::string(c.line) + "\n", &entries, &errors);
    ASSERT_EQ(entries.size(), 1u) << c.line;
    EXPECT_EQ(h.Object(h.Open(entries[0].spec))->IsHistoryRequest(), c.history) << c.line;
  }
  ::unsetenv("QVN_FW_HISTORY_DIR");
}

TEST_F(CoreTest, OpenRefusesWhatCannotBeARequest) {
  auto spec = [](const std::string& table, auto change) {
    RequestSpec s;
    s.table = table;
    change(s);
    return s;
  };
  auto same = [](RequestSpec&) {};
  struct {
    RequestSpec spec;
    const char* mentions;
  } cases[] = {
      {spec("QVNNOPE", same), "QVNNOPE"},
      {spec("", same), "table"},
      {spec("QVNDUMMY", [](RequestSpec& s) { s.subnodes = {std::string(64, 'N')}; }), "63"},
      {spec("QVNDUMMY", [](RequestSpec& s) { s.subnodes = {""}; }), "empty"},
      {spec("QVNDUMMY", [](RequestSpec& s) { s.samptype = 2; }), "sample type"},
      {spec("QVNDUMMY", [](RequestSpec& s) { s.historyType = 3; }), "history type"},
      {spec("QVNDUMMY", [](RequestSpec& s) { s.interval = -1; }), "interval"},
  };
  for (auto& c : cases) {
    std::string error;
    EXPECT_EQ(h.TryOpen(c.spec, &error), 0u) << c.mentions;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
  }
  RequestSpec ok;
  ok.table = "QVNDUMMY";
  ok.subnodes = {std::string(63, 'N')};
  EXPECT_NE(h.TryOpen(ok, nullptr), 0u);
}

TEST_F(CoreTest, CloseDestroysTheRequestAndTakesItOffTheManagersList) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned a = h.Open(spec);
  const unsigned b = h.Open(spec);
  EXPECT_NE(a, b);
  EXPECT_EQ(manager.alive.load(), 2);
  EXPECT_EQ(manager.ploskList.Count(), 2);
  EXPECT_TRUE(h.Close(a));
  EXPECT_FALSE(h.Close(a));
  EXPECT_EQ(manager.alive.load(), 1);
  EXPECT_EQ(manager.ploskList.Count(), 1);
  EXPECT_THROW(h.Sample(a), std::runtime_error);
  dummy_data_t push = DummyRow("PUSH", 1);
  manager.AddDataToEvent(&push, 1);
  EXPECT_EQ(h.Pushes(b).size(), 1u);
  EXPECT_TRUE(h.Pushes(a).empty());
}

TEST_F(CoreTest, APushReachesEveryOpenRequestAndOnlyItsOwnRows) {
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned a = h.Open(spec);
  spec.samptype = 1;
  spec.sitname = "Push_Sit";
  spec.thresholds = {{"VALUE", GT, "100"}};
  const unsigned s = h.Open(spec);
  h.Sample(a);  // three rows stay in a's array
  dummy_data_t push[2] = {DummyRow("P1", 500), DummyRow("P2", 1)};
  std::memcpy(push[0].originnode, "SAP-Z", 5);
  EXPECT_EQ(manager.AddDataToEvent(push, 2), 0u);
  const auto pa = h.Pushes(a);
  ASSERT_EQ(pa.size(), 2u);
  EXPECT_EQ(Field(pa[0], "name"), "P1");
  EXPECT_EQ(h.Object(a)->count, 0);
  const auto ps = h.Pushes(s);  // the situation's threshold applies to pushes too
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(Field(ps[0], "name"), "P1");
  const auto sits = Framework::instance().situations();
  ASSERT_FALSE(sits.empty());
  EXPECT_EQ(sits.back().kind, qvn::fwcore::DeliveryKind::Push);
  EXPECT_EQ(sits.back().raisedNodes, (std::vector<std::string>{"SAP-Z"}));
}

TEST(FrameworkTest, RegisteringATableTwiceOrANullManagerIsRefused) {
  Harness h;
  DummyManager a, b;
  EXPECT_EQ(TableManager::RegisterWithManager(&a), 0u);
  EXPECT_EQ(TableManager::RegisterWithManager(&b), PLOSK_E_DUPTABLE);
  EXPECT_EQ(TableManager::RegisterWithManager(nullptr), PLOSK_E_NULLMANAGER);
  EXPECT_TRUE(h.WaitForLog("registered already", std::chrono::milliseconds(0)));
}

TEST(FrameworkTest, NamesAndSubnodeRegistrationCheckWhatTheyAreGiven) {
  Harness h;
  EXPECT_EQ(OSK_SetHostname("myhost"), 0);
  EXPECT_EQ(OSK_SetSubsystemId("SAP-dbhost"), 0);
  EXPECT_EQ(OSK_SetSeparator(":"), 0);
  EXPECT_EQ(OSK_SetNodeType("Kelto"), 0);
  EXPECT_EQ(Framework::instance().names().nodeName(), "SAP-dbhost:myhost:Kelto");
  EXPECT_STREQ(OSK_GetHostname(), "myhost");
  EXPECT_NE(OSK_SetSeparator("::"), 0);
  EXPECT_NE(OSK_SetHostname(""), 0);
  EXPECT_NE(OSK_SetHostname(nullptr), 0);
  EXPECT_NE(OSK_SetNodeType(std::string(64, 'k').c_str()), 0);
  EXPECT_NE(OSK_Subnode_Register_nAff("", "ST", "620", 0), 0);
  EXPECT_NE(OSK_Subnode_Register_nAff(std::string(64, 'x').c_str(), "ST", "620", 0), 0);
  EXPECT_NE(OSK_Subnode_Register_nAff("bad\nname", "ST", "620", 0), 0);
  EXPECT_NE(OSK_Subnode_Register_nAff("SAP-X", "ST", "620", 17), 0);
  EXPECT_EQ(OSK_Subnode_Register_nAff("SAP-X:Grp", "ST", "620", 2, "AFF_SAP_R3", "AFF_V7"), 0);
  EXPECT_TRUE(Framework::instance().subnodes(true).empty());
  EXPECT_EQ(OSK_Subnode_SendRequest(), 0);
  const auto nodes = Framework::instance().subnodes(true);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "SAP-X:Grp");
  EXPECT_EQ(nodes[0].affinities, (std::vector<std::string>{"AFF_SAP_R3", "AFF_V7"}));
  char buf[9];
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(OSK_SetVersionUsingProduct("VN", buf, 9), 0);
  EXPECT_EQ(std::strlen(buf), 8u);
  EXPECT_EQ(OSK_SetAffinity("AFF_SAP_AGENT"), 0);
  EXPECT_EQ(Framework::instance().names().product, "VN");
}

TEST(FrameworkTest, TheDefaultHostNameComesFromPloskHostnameUpToItsFirstDotInLowerCase) {
  Harness h;
  ASSERT_EQ(::setenv("PLOSK_HOSTNAME", "MyHost.Example.COM", 1), 0);
  EXPECT_STREQ(OSK_GetHostname(), "myhost");
  ::unsetenv("PLOSK_HOSTNAME");
}

TEST(LinkedListTest, IteratorRemoveUnlinksTheLastReturnedElementAndGoesOn) {
  static int freed = 0;
  freed = 0;
  int a = 1, b = 2, c = 3, d = 4;
  {
    LinkedList list([](void*) { ++freed; });
    EXPECT_NE(list.AddEntry(nullptr), 0);
    for (int* p : {&a, &b, &c, &d}) EXPECT_EQ(list.AddEntry(p), 0);
    LinkedListIter it(list);
    std::vector<int> seen;
    while (void* e = it.Next()) {
      seen.push_back(*static_cast<int*>(e));
      if (*static_cast<int*>(e) % 2 == 0) it.Remove();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list.Count(), 2);
    LinkedListIter again(&list);
    EXPECT_EQ(again.Next(), &a);
    again.Remove();
    EXPECT_EQ(again.Next(), &c);
    EXPECT_EQ(again.Next(), nullptr);
    EXPECT_EQ(again.Next(), nullptr);
    EXPECT_EQ(list.Count(), 1);
  }
  EXPECT_EQ(freed, 1);  // only c was still in the list
}

TEST(RequestTextTest, ALineBecomesARequest) {
  std::vector<std::string> tokens;
  std::string error;
  ASSERT_TRUE(
      qvn::fwcore::SplitTokens("table=QVNDUMMY sit=\"My \\\"Sit\\\"\" interval=30 "
                               "subnodes=SAP-A,SAP-B:Grp filter=PERIODEND:ge:1240101000000000 "
                               "filter=NAME:EQ:a:b threshold=VALUE:5:3 hist=2 samples=3",
                               &tokens, &error))
      << error;
  qvn::fwcore::ParsedRequest req;
  ASSERT_TRUE(qvn::fwcore::ParseRequestTokens(tokens, {"samples"}, &req, &error)) << error;
  EXPECT_EQ(req.spec.table, "QVNDUMMY");
  EXPECT_EQ(req.spec.samptype, 1);
  EXPECT_EQ(req.spec.sitname, "My \"Sit\"");
  EXPECT_EQ(req.spec.interval, 30);
  EXPECT_EQ(req.spec.historyType, 2);
  EXPECT_EQ(req.spec.subnodes, (std::vector<std::string>{"SAP-A", "SAP-B:Grp"}));
  ASSERT_EQ(req.spec.filters.size(), 2u);
  EXPECT_EQ(req.spec.filters[0].oper, GE);
  EXPECT_EQ(req.spec.filters[0].value, "1240101000000000");
  EXPECT_EQ(req.spec.filters[1].value, "a:b");
  ASSERT_EQ(req.spec.thresholds.size(), 1u);
  EXPECT_EQ(req.spec.thresholds[0].oper, LE);
  ASSERT_EQ(req.extra.size(), 1u);
  EXPECT_EQ(req.extra[0].second, "3");
}

TEST(RequestTextTest, MalformedLinesSayWhatIsWrong) {
  struct {
    const char* line;
    const char* mentions;
  } cases[] = {
      {"interval=5", "table"},
      {"table=T filter=VALUE:XX:1", "operator"},
      {"table=T filter=VALUE", "COLUMN:OP:VALUE"},
      {"table=T filter=:EQ:1", "no column"},
      {"table=T hist=3", "hist=3"},
      {"table=T interval=-4", "interval"},
      {"table=T interval=soon", "interval"},
      {"table=T type=weekly", "type=weekly"},
      {"table=T color=red", "color"},
      {"table=T subnodes=A,,B", "empty subnode"},
      {"table=T type=history hist=0", "hist=0"},
      {"table=T type=report sit=X", "sit="},
      {"table=T loose", "loose"},
      {"table=\"T", "quote"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tokens;
    std::string error;
    qvn::fwcore::ParsedRequest req;
    const bool ok = qvn::fwcore::SplitTokens(c.line, &tokens, &error) &&
                    qvn::fwcore::ParseRequestTokens(tokens, {}, &req, &error);
    EXPECT_FALSE(ok) << c.line;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.line << " -> " << error;
  }
}

TEST(RequestTextTest, TheScheduleKeepsTheGoodEntriesAndNamesTheBadOnes) {
  const std::string text =
      "# requests of the test agent\n"
      "\n"
      "name=rep table=QVNDUMMY interval=60\n"
      "name=bad table=QVNDUMMY filter=VALUE:XX:1\n"
      "table=QVNDUMMY type=history\n"
      "table=QVNDUMMY frequency=5\n";
  std::vector<qvn::fwcore::ScheduleEntry> entries;
  std::vector<std::string> errors;
  qvn::fwcore::ParseSchedule(text, &entries, &errors);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].spec.name, "rep");
  EXPECT_EQ(entries[0].line, 3);
  EXPECT_EQ(entries[1].spec.name, "line 5");
  EXPECT_EQ(entries[1].spec.historyType, 1);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("line 4 (entry \"bad\")"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("line 6 (entry \"line 6\")"), std::string::npos) << errors[1];
  EXPECT_NE(errors[1].find("frequency"), std::string::npos) << errors[1];
}

}  // namespace

namespace {

TEST_F(CoreTest, TheHarnessSeesTraceLinesMessagesAndControlsTheClock) {
  h.SetTraceFlags("qvnframework", 0x01);
  const auto frozen = qvn::fw::FwClock::now() - std::chrono::hours(24 * 400);
  h.FreezeClock(frozen);
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned req = h.Open(spec);
  EXPECT_TRUE(h.WaitForTrace("opened request " + std::to_string(req) + " on QVNDUMMY",
                             std::chrono::milliseconds(0)));
  h.Sample(req);
  const auto deliveries = h.Deliveries(req);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].timestamp, qvn::fw::FormatTimeStamp(frozen));
  h.AdvanceClock(std::chrono::seconds(90));
  h.Sample(req);
  EXPECT_EQ(h.Deliveries(req)[1].timestamp,
            qvn::fw::FormatTimeStamp(frozen + std::chrono::seconds(90)));
  tunmswm("QVN0099  ", 1, "harness");
  EXPECT_TRUE(h.WaitForMessage("QVN0099", std::chrono::milliseconds(0)));
}

}  // namespace

namespace {

using qvn::fwcore::Delivery;
using qvn::fwcore::DeliveryQueue;
using qvn::fwcore::SharedRows;

// A delivery of sample `no` holding `bytes` bytes of rows of its own.
Delivery RowsOfSample(long no, size_t bytes, SharedRows* keep) {
  Delivery d;
  d.sampleNo = no;
  d.rowSize = 1;
  d.rowCount = static_cast<int>(bytes);
  EXPECT_TRUE(d.data.resize(0, bytes));
  d.first = d.data.data();
  *keep = d.data;
  return d;
}

struct QueueCase {
  const char* name;
  size_t maxCount, maxBytes;
  std::vector<size_t> sizes;   // bytes of the deliveries pushed, samples 1, 2, ...
  std::vector<long> kept;      // samples left, oldest first
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class DeliveryQueueTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(DeliveryQueueTest, KeepsTheNewestWithinItsBoundsAndLetsGoOfTheRest) {
  const QueueCase& c = GetParam();
  DeliveryQueue q(c.maxCount, c.maxBytes);
  std::vector<SharedRows> ours(c.sizes.size());
  for (size_t i = 0; i < c.sizes.size(); ++i)
    q.Push(RowsOfSample(static_cast<long>(i + 1), c.sizes[i], &ours[i]));
  EXPECT_EQ(q.dropped(), c.sizes.size() - c.kept.size());
  EXPECT_TRUE(q.size() == 1 || q.bytes() <= c.maxBytes) << q.bytes();
  // A dropped delivery's rows are let go of: only the test's share is left.
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    const bool kept = std::find(c.kept.begin(), c.kept.end(), static_cast<long>(i + 1)) !=
                      c.kept.end();
    EXPECT_EQ(ours[i].shared(), kept) << "sample " << i + 1;
  }
  std::vector<long> left;
  Delivery d;
  while (q.Pop(&d)) left.push_back(d.sampleNo);
  EXPECT_EQ(left, c.kept);
  EXPECT_EQ(q.bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, DeliveryQueueTest,
    ::testing::Values(
        QueueCase{"WithinBothBounds", 10, 1000, {100, 200, 300}, {1, 2, 3}},
        // A watcher that falls behind by more row memory than the bound
        // loses the oldest samples, not the newest.
        QueueCase{"PastTheByteBoundTheOldestGo", 10, 1000, {400, 400, 400, 400}, {3, 4}},
        // A sample larger than the bound still reaches the client.
        QueueCase{"TheNewestStaysHoweverLarge", 10, 1000, {300, 5000}, {2}},
        QueueCase{"SmallAfterLargeKeepsTheSmall", 10, 1000, {5000, 300, 300}, {2, 3}},
        QueueCase{"PastTheCountTheOldestGo", 2, 1000000, {1, 1, 1, 1}, {3, 4}}),
    [](const ::testing::TestParamInfo<QueueCase>& info) { return info.param.name; });

}  // namespace

namespace {

// Rows leave as hex, eight bytes at a time where the compiler can and byte
// by byte for the rest: every byte value at every place of such a step.
TEST(HexTest, EveryByteValueAtEveryPlaceEncodesAndDecodesBack) {
  EXPECT_EQ(qvn::fwcore::HexEncode("\x00\x9f\xff\x0a", 4), "009fff0a");
  for (size_t len = 0; len <= 300; ++len) {
    std::string in(len, '\0');
    for (size_t i = 0; i < len; ++i) in[i] = static_cast<char>(i * 131 + len);
    const std::string hex = qvn::fwcore::HexEncode(in.data(), len);
    ASSERT_EQ(hex.size(), 2 * len);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    std::vector<char> back;
    ASSERT_TRUE(qvn::fwcore::HexDecode(hex, &back));
    ASSERT_EQ(std::string(back.begin(), back.end()), in) << "length " << len;
  }
}

}  // namespace
