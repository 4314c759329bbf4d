// A test agent with the dummy table under wexmain: the loader, scheduled
// report, situation and history requests, a push, the stop from a real
// SIGTERM handler.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "dummy_table.h"
#include "framework.h"
#include "harness.h"
#include "osk.h"
#include "test_env.h"

using qvn::fwcore::Delivery;
using qvn::fwcore::DeliveryKind;
using qvn::fwcore::Framework;
using qvn::fwtest::Harness;
using namespace std::chrono_literals;

namespace {

// The loader is a plain function without a context argument, so SetUp hands it the current test's
// manager through this pointer before a loop starts.
DummyManager* g_manager = nullptr;
// Atomic because the loader and the hook that reads it may run on other threads than the test.
// SetUp sets it back to 0, so a test counts only its own loader calls.
std::atomic<int> g_loaderCalls{0};

unsigned TestLoader() {
  ++g_loaderCalls;
  TableManager::RegisterWithManager(g_manager);
  return 0;
}

// Only passes the stop on; C linkage suits its use as sa_handler.
extern "C" void OnTerm(int) { OSK_Shutdown(1); }

// Adds up rowCount instead of counting deliveries, so the result does not depend on how a sample's
// rows are split: one row of SAP-A and two of SAP-B give 3 either way.
size_t RowsOf(const std::vector<Delivery>& all, const std::string& request, DeliveryKind kind) {
  size_t n = 0;
  for (const Delivery& d : all)
    if (d.requestName == request && d.kind == kind) n += static_cast<size_t>(d.rowCount);
  return n;
}

// Returns 0 when no open request has the name. The tests read that both as "closed after its
// sample" and as "never accepted from the schedule".
unsigned HandleOf(const std::string& name) {
  for (const auto& r : Framework::instance().requests())
    if (r.spec.name == name) return r.handle;
  return 0;
}

// Waits, at most `timeout`, for state the framework records just after it
// has delivered a sample's rows (a situation's result, a one-shot close).
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Checked only after the condition has failed, so a condition that already holds succeeds even
    // with a timeout of zero.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file that cannot be opened gives an empty vector, so a size check on it fails in the ordinary
// way.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class WexmainTest : public ::testing::Test {
 protected:
  // All of this has to be in place before a test starts the loop. History and schedule point into
  // the scratch directory; a test writes its schedule itself.
  void SetUp() override {
    g_manager = &manager;
    g_loaderCalls = 0;
    ::setenv("QVN_FW_PORT", "off", 1);
    ::setenv("QVN_FW_HISTORY_DIR", (dir.path() + "/hist").c_str(), 1);
    ::setenv("QVN_FW_SCHEDULE", (dir.path() + "/schedule").c_str(), 1);
    ::setenv("QVN_FW_THREADS", "2", 1);
    // Three rows in all, and only BETA with 50 lies above the threshold of 10 used below, which is
    // why SAP-B alone is expected to be raised.
    manager.SetRows("SAP-A", {DummyRow("ALPHA", 5)});
    manager.SetRows("SAP-B", {DummyRow("BETA", 50), DummyRow("GAMMA", 1)});
    h.AddSubnode("SAP-A");
    h.AddSubnode("SAP-B");
  }
  // An ASSERT that fails leaves the test body early with the loop still running, so the loop is
  // stopped here before its settings and the loader are taken away.
  void TearDown() override {
    if (h.LoopRunning()) h.StopLoop();
    for (const char* v : {"QVN_FW_PORT", "QVN_FW_HISTORY_DIR", "QVN_FW_SCHEDULE", "QVN_FW_THREADS"})
      ::unsetenv(v);
    OSK_RegisterAgentLoader(nullptr);
  }
  void WriteSchedule(const std::string& text) { std::ofstream(dir.path() + "/schedule") << text; }

  // Destroyed in reverse order: the harness goes first, then the manager, and the directory last.
  ScratchDir dir;
  DummyManager manager;
  Harness h;
};

TEST_F(WexmainTest, AnswersReportSituationAndHistoryReceivesAPushAndStopsOnSigterm) {
  WriteSchedule(
      "# test agent\n"
      "name=rep table=QVNDUMMY subnodes=SAP-A,SAP-B\n"
      "name=sit table=QVNDUMMY sit=Dummy_High threshold=VALUE:GT:10 interval=1\n"
      "name=h1 table=QVNDUMMY type=history hist=1 interval=1\n"
      "name=h2 table=QVNDUMMY type=history hist=2 interval=1\n"
      "name=bad table=QVNDUMMY threshold=VALUE:GT:ten interval=1\n"
      "name=worse table=QVNDUMMY filter=VALUE:XX:1\n");
  std::atomic<bool> createdBeforeLoader{false};
  // Sets a flag instead of failing on the spot, since requests may be created on another thread;
  // the test looks at it once samples have arrived.
  manager.onCreate = [&](DummyRequest*) {
    if (g_loaderCalls.load() != 1) createdBeforeLoader = true;
  };
  h.StartLoop(TestLoader);

  // Every scheduled request has delivered its first sample.
  ASSERT_TRUE(h.WaitForDeliveries(
      [](const std::vector<Delivery>& all) {
        // Lower bounds, because entries with interval=1 may have sampled more than once by the
        // time this is checked.
        return RowsOf(all, "rep", DeliveryKind::Sample) >= 3 &&
               RowsOf(all, "sit", DeliveryKind::Sample) >= 1 &&
               RowsOf(all, "h1", DeliveryKind::Sample) >= 3 &&
               RowsOf(all, "h2", DeliveryKind::Sample) >= 3;
      },
      20s));
  EXPECT_EQ(g_loaderCalls.load(), 1);
  EXPECT_FALSE(createdBeforeLoader.load());
  EXPECT_TRUE(Eventually(
      [] { return HandleOf("rep") == 0u; }));  // a one-shot entry is closed after its sample
  const unsigned sit = HandleOf("sit");
  ASSERT_NE(sit, 0u);
  ASSERT_TRUE(Eventually([&] { return h.LastSituation(sit).has_value(); }));
  EXPECT_EQ(h.RaisedNodes(sit), (std::vector<std::string>{"SAP-B"}));
  EXPECT_EQ(h.LastSituation(sit)->sitname, "Dummy_High");
  // Between them the hist=1 and hist=2 entries fill both files; later samples may already have
  // added lines.
  EXPECT_GE(Lines(dir.path() + "/hist/agent/QVNDUMMY.hist").size(), 3u);
  EXPECT_GE(Lines(dir.path() + "/hist/central/QVNDUMMY.hist").size(), 3u);
  // No waiting is needed: the deliveries above show that the schedule has been read.
  EXPECT_TRUE(h.WaitForLog("schedule line 6 (entry \"bad\")", 0ms));
  EXPECT_TRUE(h.WaitForLog("schedule line 7 (entry \"worse\")", 0ms));
  EXPECT_EQ(HandleOf("bad"), 0u);

  // Periodic requests keep sampling.
  ASSERT_TRUE(h.WaitForDeliveries(
      [](const std::vector<Delivery>& all) {
        for (const Delivery& d : all)
          if (d.requestName == "h1" && d.sampleNo >= 2) return true;
        return false;
      },
      20s));

  // A push from another thread reaches the open requests while they sample.
  dummy_data_t row = DummyRow("PUSHED", 99);
  // Copies five characters without a terminator; the rest of the field keeps what DummyRow put
  // there. SAP-P is neither of the two subnodes added in SetUp.
  std::memcpy(row.originnode, "SAP-P", 5);
  manager.AddDataToEvent(&row, 1);
  EXPECT_TRUE(h.WaitForPushes(HandleOf("h1"), 1, 10s));
  EXPECT_TRUE(h.WaitForPushes(sit, 1, 10s));

  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &old), 0);
  // Sent only once the handler is in place, since the default action of SIGTERM would end the
  // whole test program.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Kept in a variable so that the old handler is back before the ASSERT below can leave the test.
  const bool ended = h.WaitForLoopEnd(20s);
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(ended);
  EXPECT_EQ(h.StopLoop(), 0);  // a second stop request changes nothing
  EXPECT_EQ(manager.alive.load(), 0);
  EXPECT_EQ(manager.shutdowns.load(), 1);
  EXPECT_TRUE(Framework::instance().requests().empty());
  EXPECT_TRUE(h.WaitForLog("Framework main loop ended.", 0ms));
  // The hook refers to a local of this test, while the manager lives on in the fixture.
  manager.onCreate = nullptr;
}

// Each sample waits inside the hook for the other. Were the two run one after the other, the first
// would wait out its 10 seconds and clear `together`.
TEST_F(WexmainTest, TwoSamplingThreadsSampleTwoRequestsOfOneTableAtOnce) {
  WriteSchedule("name=one table=QVNDUMMY\nname=two table=QVNDUMMY\n");
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool together = true;
  manager.onSample = [&](DummyRequest*) {
    std::unique_lock<std::mutex> lk(mu);
    // Never counted down, so a sample that wakes late still sees 2.
    ++inside;
    cv.notify_all();
    if (!cv.wait_for(lk, 10s, [&] { return inside >= 2; })) together = false;
  };
  h.StartLoop(TestLoader);
  ASSERT_TRUE(h.WaitForDeliveries(
      [](const std::vector<Delivery>& all) {
        // No subnodes are named, so each request covers both: 1 + 2 = 3 rows, and exactly 3
        // because without an interval it samples once.
        return RowsOf(all, "one", DeliveryKind::Sample) == 3 &&
               RowsOf(all, "two", DeliveryKind::Sample) == 3;
      },
      20s));
  EXPECT_EQ(h.StopLoop(), 0);
  manager.onSample = nullptr;
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(together);
}

// The hook holds the sample until the stop has been requested, which fixes the order: sample
// entered, stop, sample released.
TEST_F(WexmainTest, ASampleThatRunsWhenTheStopComesFinishesFirst) {
  WriteSchedule("name=slow table=QVNDUMMY interval=1\n");
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  manager.onSample = [&](DummyRequest*) {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    // Bounded, so that a test that fails before the release does not hold up the sampling thread
    // for good.
    cv.wait_for(lk, 10s, [&] { return release; });
  };
  h.StartLoop(TestLoader);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return entered; }));
  }
  OSK_Shutdown(1);
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(h.WaitForLoopEnd(20s));
  // Exactly one full sample: its rows are still delivered after the stop, and interval=1 brings no
  // second one.
  EXPECT_EQ(RowsOf(h.TableDeliveries("QVNDUMMY"), "slow", DeliveryKind::Sample), 3u);
  EXPECT_EQ(manager.alive.load(), 0);
  manager.onSample = nullptr;
}

// Calls wexmain on the test's own thread, so the loader is registered by hand. If the earlier stop
// were forgotten, the call would run on with nothing to end it.
TEST_F(WexmainTest, AStopRequestedBeforeTheLoopEndsItAtOnceWithoutTheLoader) {
  WriteSchedule("name=rep table=QVNDUMMY\n");
  OSK_RegisterAgentLoader(TestLoader);
  OSK_Shutdown(1);
  OSK_Shutdown(1);
  EXPECT_EQ(wexmain(1, nullptr), 0);
  EXPECT_EQ(g_loaderCalls.load(), 0);
  EXPECT_EQ(manager.alive.load(), 0);
}

// The path is replaced after SetUp but before the loop starts. The log must name the file, and the
// loader still runs once.
TEST_F(WexmainTest, AMissingScheduleFileIsReportedAndTheLoopRunsOn) {
  ::setenv("QVN_FW_SCHEDULE", (dir.path() + "/nothing-here").c_str(), 1);
  h.StartLoop(TestLoader);
  EXPECT_TRUE(h.WaitForLog("nothing-here", 10s));
  EXPECT_TRUE(h.LoopRunning());
  EXPECT_EQ(h.StopLoop(), 0);
  EXPECT_EQ(g_loaderCalls.load(), 1);
}

}  // namespace
