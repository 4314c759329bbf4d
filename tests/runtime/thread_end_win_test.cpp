// Threads that sampled and pushed into requests and asked for the default
// password end without harm, one after the other, as the sampling threads
// do at the agent's stop: each such thread leaves per-thread lists and texts
// behind, which the Windows build must destroy safely at the thread's end.
// Runs under wine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dummy_table.h"
#include "harness.h"
#include "rfc_open.h"
#include "thread_slot.h"

using qvn::fwcore::RequestSpec;
using qvn::fwtest::Harness;

namespace {

// Many ends: a destructor run in freed memory does harm only once that
// memory was taken again, which a single thread's end seldom shows.
constexpr int kThreads = 300;

std::atomic<int> g_destroyed{0};

struct Counted {
  std::vector<int> held{1, 2, 3};
  ~Counted() { g_destroyed.fetch_add(1); }
};

thread_local qvn::fw::ThreadSlot<Counted> t_counted;
thread_local qvn::fw::ThreadSlot<std::string> t_text;

TEST(ThreadSlotWin, EachThreadHasItsOwnObjectDestroyedOnceAtItsEnd) {
  const int before = g_destroyed.load();
  // Two threads alive together, each with its object for its whole life.
  Counted* first[2] = {};
  Counted* again[2] = {};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 2; ++n) {
    threads.emplace_back([&, n] {
      first[n] = &t_counted.get();
      t_text.get() = "a text longer than the small buffer of a string";
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
      again[n] = &t_counted.get();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_NE(first[0], first[1]);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1], first[1]);
  EXPECT_EQ(g_destroyed.load(), before + 2);
  for (int i = 0; i < kThreads; ++i)
    std::thread([i] { t_counted.get().held.push_back(i); }).join();
  EXPECT_EQ(g_destroyed.load(), before + 2 + kThreads);
}

TEST(ThreadEndWin, SamplingAndPushingThreadsEndOneAfterTheOther) {
  DummyManager manager;  // outlives the harness, which closes its requests
  Harness harness;
  ASSERT_EQ(harness.Register(&manager), 0u);
  harness.AddSubnode("SAP-A");
  manager.SetRows("SAP-A", {DummyRow("S1", 1), DummyRow("S2", 2)});
  RequestSpec spec;
  spec.table = "QVNDUMMY";
  const unsigned handle = harness.Open(spec);
  ASSERT_NE(handle, 0u);
  std::atomic<int> sampled{0};
  for (int i = 0; i < kThreads; ++i) {
    std::thread t([&] {
      if (harness.Sample(handle).size() == 2) sampled.fetch_add(1);
      dummy_data_t row = DummyRow("PUSHED", i);
      manager.AddDataToEvent(&row, 1);
      (void)rfc_default_password();
    });
    t.join();
  }
  EXPECT_EQ(sampled.load(), kThreads);
  EXPECT_EQ(harness.Pushes(handle).size(), static_cast<size_t>(kThreads));
}

}  // namespace
