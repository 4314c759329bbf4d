// The services under several threads at once (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "osv1.h"
#include "plosk_log.h"
#include "trc1.h"
#include "tunms.h"
#include "test_util.h"

namespace {

using qvn::fwtest::ReadLines;
using qvn::fwtest::TempDir;
using qvn::fwtest::WriteFile;

// Eight writers of 300 rounds each give 2400 entries in the log test, and the trace test uses
// kThreads as the upper bound for a thread number read back from a line.
constexpr int kThreads = 8;
constexpr int kLines = 300;

TEST(Threaded, TraceLinesOfConcurrentWritersStayWhole) {
  TempDir dir;
  const std::string path = dir.file("agent.trc");
  qvn::fw::SetTraceFile(path);
  static TRC1_BLOCK block{"fwtest_threads", "Writer"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Rounds 0, 50, 100, 150, 200 and 250 dump and the other 294 print, so dumps of several
        // lines compete with single lines for the same file.
        if (i % 50 == 0)
          TRC1_Dump(&block, TRC1_POS, "0123456789abcdefXYZ", 19, "dump");
        else
          TRC1_Printf(&block, TRC1_POS, "thread %d line %d %s\n", t, i,
                      std::string(100, 'a' + t).c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  qvn::fw::SetTraceFile("");

  const auto lines = ReadLines(path);
  // Looking up a missing key yields 0, so a thread whose lines were all lost still fails the count
  // below.
  std::map<int, int> perThread;
  int dumpLines = 0;
  for (const auto& line : lines) {
    const auto text = qvn::fwtest::TraceText(line, "fwtest_threads.Writer");
    ASSERT_TRUE(text.has_value()) << "broken line: " << line;
    int t = -1;
    int i = -1;
    int used = 0;
    // sscanf does not count %n, so 2 means both numbers were read, while used > 0 shows the scan
    // also got past the text between them and the letters. used is then the index of the first
    // letter.
    if (std::sscanf(text->c_str(), "thread %d line %d %n", &t, &i, &used) == 2 && used > 0) {
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      // Thread 0 pads with 'a' and thread 7 with 'h', so a line pieced together from two writers
      // does not match its own number's letter.
      EXPECT_EQ(text->substr(static_cast<std::size_t>(used)),
                std::string(100, static_cast<char>('a' + t)))
          << line;
      ++perThread[t];
    } else {
      const bool dumpLine =
          *text == "dump" ||
          ((text->rfind("  +0000  ", 0) == 0 || text->rfind("  +0010  ", 0) == 0) &&
           text->back() == '|');
      ASSERT_TRUE(dumpLine) << "broken line: " << line;
      ++dumpLines;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kLines - kLines / 50) << t;
  // 19 bytes make a title line, a row of 16 and a row of 3, hence three lines a dump: 8 * 6 * 3 =
  // 144.
  EXPECT_EQ(dumpLines, kThreads * (kLines / 50) * 3);
}

TEST(Threaded, FlagChangesReachBlocksWhileTheyAreInUse) {
  static TRC1_BLOCK block{"fwtest_toggle"};
  qvn::fw::SetTraceFlags("fwtest_toggle", 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<unsigned> seen{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) seen.fetch_or(TRC1_Flags(&block));
    });
  }
  // The last round, i = 200, sets 0x01, and no round sets 0x80. Seeing 0x80 later therefore proves
  // that the final change arrived.
  for (unsigned i = 1; i <= 200; ++i) qvn::fw::SetTraceFlags("fwtest_toggle", i % 2 ? 0x40 : 0x01);
  qvn::fw::SetTraceFlags("fwtest_toggle", 0x80);
  // Each reader sees the final mask within a bounded time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a change that never arrives into a failed check below instead of a hang.
  while (TRC1_Flags(&block) != 0x80u && std::chrono::steady_clock::now() < deadline) {
  }
  // The readers loop until stop is set, so this has to come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(TRC1_Flags(&block), 0x80u);
  // The low 32 bits of state hold the cached mask and the high 32 the generation it belongs to.
  // Both must match, or the block would still count as stale.
  EXPECT_EQ(block.state.load() & 0xffffffffu, 0x80u);
  EXPECT_EQ(block.state.load() >> 32, TRC1_Generation());
}

TEST(Threaded, LogEntriesOfConcurrentWritersStayWholeAndObserved) {
  TempDir dir;
  const std::string path = dir.file("agent.log");
  qvn::fw::SetLogFile(path);
  std::mutex mu;
  std::map<std::uint64_t, std::string> observed;
  const int id = qvn::fw::AddLogObserver([&](const qvn::fw::LogEntry& e) {
    std::lock_guard<std::mutex> lk(mu);
    // Entries sharing a sequence number would overwrite each other here, so a final size of 2400
    // also shows that the numbers are distinct.
    observed[e.seq] = e.text;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        PLOSK_insert_log(
            "QVN5200I",
            (std::to_string(t) + ":" + std::to_string(i) + std::string(200, 'x')).c_str(),
            "Kelto-Agent");
    });
  }
  for (auto& th : threads) th.join();
  qvn::fw::RemoveLogObserver(id);
  qvn::fw::SetLogFile("");

  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const auto rest = qvn::fwtest::AfterTime(line);
    ASSERT_TRUE(rest.has_value()) << line;
    int t = -1;
    int i = -1;
    int used = 0;
    // In "3:17xxx" the second %d stops at the first x and %n stores that position, which leaves
    // exactly the 200 padding characters to compare.
    ASSERT_EQ(std::sscanf(rest->c_str(), "QVN5200I Kelto-Agent: %d:%d%n", &t, &i, &used), 2)
        << line;
    EXPECT_EQ(rest->substr(static_cast<std::size_t>(used)), std::string(200, 'x')) << line;
  }
  EXPECT_EQ(observed.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(Threaded, ObserverRemovalWaitsForARunningCall) {
  static TRC1_BLOCK block{"fwtest_removal"};
  qvn::fw::SetTraceFile("");
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  std::atomic<int> calls{0};
  const int id = qvn::fw::AddTraceObserver([&](const qvn::fw::TraceRecord& r) {
    // Records of other units leave before taking the lock, so unrelated trace lines cannot block
    // or be counted.
    if (r.unit != "fwtest_removal") return;
    std::unique_lock<std::mutex> lk(mu);
    inside = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the main thread look at removed and set release. calls goes
    // up after the wait, so it counts finished callbacks.
    cv.wait(lk, [&] { return release; });
    ++calls;
  });
  std::thread writer([] { TRC1_Printf(&block, 1, "hold"); });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    qvn::fw::RemoveTraceObserver(id);
    removed = true;
  });
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_FALSE(removed.load());  // still inside the callback
    // Changed under mu, so the callback cannot test the old value and then sleep through the
    // notification.
    release = true;
  }
  cv.notify_all();
  remover.join();
  writer.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(calls.load(), 1);
  TRC1_Printf(&block, 2, "after");  // the observer is gone
  EXPECT_EQ(calls.load(), 1);
}

TEST(Threaded, EachThreadShowsThroughTheCatalogItOpened) {
  TempDir dir;
  qvn::fw::SetMessageFile(std::string());
  std::vector<std::string> paths;
  for (int t = 0; t < 4; ++t) {
    paths.push_back(dir.file("cat" + std::to_string(t) + ".msg"));
    WriteFile(paths.back(), "QVN0001 catalog " + std::to_string(t) + " says %1\n");
  }
  std::mutex mu;
  std::vector<qvn::fw::OperatorMessage> shown;
  const int id = qvn::fw::AddMessageObserver([&](const qvn::fw::OperatorMessage& m) {
    std::lock_guard<std::mutex> lk(mu);
    shown.push_back(m);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. paths is complete by
    // now and is only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        TUNMS_HANDLE h;
        ASSERT_EQ(tunmsom(paths[t].c_str(), static_cast<int>(paths[t].size()), &h), TUNMS_OK);
        // No handle is passed, so the catalog used has to follow from what the calling thread
        // opened.
        tunmswm("QVN0001  ", 1, std::to_string(t).c_str());
        tunmscm(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  qvn::fw::RemoveMessageObserver(id);
  ASSERT_EQ(shown.size(), 200u);
  // Thread 2 must produce "catalog 2 says 2"; "catalog 1 says 2" would mean its insert was shown
  // through another thread's catalog.
  for (const auto& m : shown)
    EXPECT_EQ(m.text, "catalog " + m.inserts.at(0) + " says " + m.inserts.at(0));
}

TEST(Threaded, LockExcludesOtherThreads) {
  OSV1_LOCK lock = nullptr;
  ASSERT_EQ(OSV1_CreateLock(&lock), OSV1_OK);
  long counter = 0;  // guarded by the lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        OSV1_GetLock(lock);
        OSV1_GetLock(lock);  // recursive
        // A plain long: if two threads got in together, updates could be lost and the total fall
        // short of 16000.
        ++counter;
        OSV1_ReleaseLock(lock);
        // The lock was taken twice, so it takes this second release to let another thread in.
        OSV1_ReleaseLock(lock);
      }
    });
  }
  // This thread never took the lock, so its release must be refused even while the workers are
  // using it.
  std::thread stranger([&] { EXPECT_EQ(OSV1_ReleaseLock(lock), OSV1_E_ARG); });
  stranger.join();
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, kThreads * 2000L);
  OSV1_DestroyLock(&lock);
}

TEST(Threaded, EnvironmentPutAndGetFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string name = "QVN_T_THREAD" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        const std::string text = name + "=" + std::to_string(i);
        ASSERT_EQ(OSV1_PutEnv(text.c_str()), OSV1_OK);
        ASSERT_STREQ(OSV1_GetEnv(name.c_str()), std::to_string(i).c_str());
        // Thread 0 may be changing this value right now, so the result is not compared. A thread's
        // own variable has no other writer, which is why the check above can be exact.
        OSV1_GetEnv("QVN_T_THREAD0");
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
