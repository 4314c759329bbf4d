// The SAP-call lock under several threads: a second caller waits for the set
// in progress, a slow call holds the lock, the stop path closes the
// connection only between sets, and nothing deadlocks.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sim_support.h"

using namespace sapaccess_test;
using namespace std::chrono_literals;

namespace {

class SapCallLock : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    jobs.install(sap);
    int rc;
    readHosts(&rc);
    ASSERT_EQ(rc, 1);
  }
  // Index of the first trace line equal to `text` at or after `from`; -1 if none.
  static int indexOf(const std::vector<std::string>& t, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(t.size()); ++i)
      if (t[i] == text) return i;
    return -1;
  }
  JobsModule jobs;
};

TEST_F(SapCallLock, ASecondCallerOfTheSameModuleWaitsForTheSetInProgress) {
  Capture cap;
  qvn_qvnjobs_data_t r;
  // This thread opens a set and holds it after its first row.
  ASSERT_EQ(orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " A", "", "", ""), 0);
  std::promise<std::vector<std::string>> done;
  auto result = done.get_future();
  std::thread b([&] {
    int rc;
    auto names = readJobs(&rc, " B");
    EXPECT_EQ(rc, 1);
    done.set_value(names);
  });
  const std::string waiting = "QVN0000  orq_data: Waiting for lock for function /VANTOR/ORQ_JOBS ";
  ASSERT_TRUE(simt::waitUntil([&] {
    auto t = cap.trace();
    return std::count(t.begin(), t.end(), waiting) >= 2;
  }));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout)
      << "B must wait while A's set is open";
  int rc;
  int rows = 1;
  while ((rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " A", "", "", "")) == 0)
    ++rows;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(rows, 3);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get().size(), 3u);
  b.join();

  auto t = cap.trace();
  const std::string obtained =
      "QVN0000  orq_data: Obtained the lock for function /VANTOR/ORQ_JOBS ";
  const std::string finished = "QVN0000  orq_data: Finished with function /VANTOR/ORQ_JOBS ";
  int firstObtained = indexOf(t, obtained);
  int firstFinished = indexOf(t, finished, firstObtained);
  int secondObtained = indexOf(t, obtained, firstObtained + 1);
  ASSERT_GE(firstObtained, 0);
  ASSERT_GE(firstFinished, 0);
  EXPECT_GT(secondObtained, firstFinished) << "B starts only after A's set has ended";
  auto calls = jobs.callCount();
  EXPECT_EQ(calls, 2u);
}

TEST_F(SapCallLock, ASlowCallHoldsTheLockAndTheStopPathClosesOnlyAfterTheSet) {
  sap.control("slow /VANTOR/ORQ_JOBS 300 times=1");
  Capture cap;
  std::atomic<bool> closed{false};
  std::atomic<int> rowsBeforeClose{0};
  std::thread a([&] {
    int rc;
    qvn_qvnjobs_data_t r;
    while ((rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " A", "", "", "")) == 0)
      if (!closed.load()) rowsBeforeClose.fetch_add(1);
    EXPECT_EQ(rc, 1);
  });
  // A is inside its call (the lock is taken before the call starts).
  ASSERT_TRUE(simt::waitUntil([&] {
    return cap.traced("QVN0000  orq_data: Obtained the lock for function /VANTOR/ORQ_JOBS ");
  }));
  std::thread c([&] {
    RFC_HANDLE h = orq_close_connection();
    EXPECT_NE(h, 0u);
    closed.store(true);
  });
  a.join();
  c.join();
  EXPECT_EQ(rowsBeforeClose.load(), 3) << "the connection was closed while a set was open";
  EXPECT_EQ(Rfchandle, 0u);
  // The next set opens a new connection.
  int rc;
  EXPECT_EQ(readJobs(&rc).size(), 3u);
}

// The stop's close, while another thread is inside a set: afterwards no call
// of any thread reaches SAP again, and the SAP-call lock is free.
TEST_F(SapCallLock, AfterTheCloseForGoodNoCallReachesSapAndNothingStaysLocked) {
  qvn_qvnjobs_data_t r;
  std::promise<void> firstRow;
  std::promise<void> goOn;
  std::atomic<int> setRc{0};
  std::thread a([&] {
    EXPECT_EQ(orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " A", "", "", ""), 0);
    firstRow.set_value();
    goOn.get_future().wait();
    int rc;
    while ((rc = orq_data(kJobs, reinterpret_cast<char*>(&r), sizeof r, " A", "", "", "")) == 0) {
    }
    setRc.store(rc);
  });
  firstRow.get_future().wait();
  RFC_HANDLE handle = 0;
  std::thread c([&] { handle = orq_close_connection(OrqClose::ForGood); });
  goOn.set_value();
  a.join();
  c.join();
  EXPECT_EQ(setRc.load(), 1);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(Rfchandle, 0u);

  const uint64_t mark = sap.journal().lastSeq();
  const size_t callsBefore = jobs.callCount();
  // From any thread, a table module and the host list: refused at once.
  std::thread late([&] {
    int rc;
    EXPECT_TRUE(readJobs(&rc, " B").empty());
    EXPECT_EQ(rc, ORQ_NO_CONNECTION);
  });
  late.join();
  int rc;
  EXPECT_TRUE(readHosts(&rc).empty());
  EXPECT_EQ(rc, ORQ_NO_CONNECTION);
  EXPECT_EQ(jobs.callCount(), callsBefore);
  // The simulator may record the close of the connection just closed only
  // now, when it sees the socket end; anything else reached SAP too late.
  for (const auto& e : sap.journal().since(mark))
    EXPECT_EQ(e.kind, "close") << "reached SAP after the close for good: " << e.line();
  EXPECT_EQ(Rfchandle, 0u);

  std::unique_lock<std::mutex> lock(orq_sap_call_lock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the SAP-call lock stayed taken";
}

TEST_F(SapCallLock, ManyThreadsReadWholeSetsWithoutDeadlock) {
  constexpr int kThreads = 6, kSets = 10;
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int s = 0; s < kSets; ++s) {
        int rc;
        size_t n = (t + s) % 2 ? readJobs(&rc).size() : readHosts(&rc).size();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(n, (t + s) % 2 ? 3u : 5u);
        complete.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(simt::waitUntil([&] { return complete.load() == kThreads * kSets; }, 60s));
  for (auto& th : threads) th.join();
}

// The consecutive-failure count is shared by all callers: it is counted and
// judged under the SAP-call lock (ThreadSanitizer watches this test), so 40
// failing sets from four threads give exactly four messages 043.
TEST_F(SapCallLock, ConsecutiveFailuresAreCountedUnderTheLock) {
  Capture cap(0);  // trace off: no trace line orders the threads
  sap.control(std::string("fail ") + kJobs + " 3");
  constexpr int kThreads = 4, kSets = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int s = 0; s < kSets; ++s) {
        int rc;
        readJobs(&rc);
        EXPECT_EQ(rc, ORQ_CALL_FAILED);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap.messages("QVN0043").size(), 4u);
}

TEST_F(SapCallLock, ConcurrentFirstCallsInitialiseOnce) {
  qvn_sapaccess_reset_for_tests();
  agent_message.set(0, "QVN5000E", "pending once");
  Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      int rc;
      readHosts(&rc);
      EXPECT_EQ(rc, 1);
      readJobs(&rc);
      EXPECT_EQ(rc, 1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(entries("call").empty(), false);
  size_t funcParms = 0;
  for (auto& e : entries("call"))
    if (e.function == "/VANTOR/ORQ_FUNC_PARMS") ++funcParms;
  EXPECT_EQ(funcParms, 2u) << "one load in SetUp, one after the reset";
  int logged = 0;
  for (auto& l : cap.log())
    if (l.text == "pending once") ++logged;
  EXPECT_LE(logged, 1);
}

}  // namespace
