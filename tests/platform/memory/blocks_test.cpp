// Memory blocks of large results: kept for the next allocation while keeping
// is on, handed back when told or when keeping is off (and reused while
// their mapping waits), grown with their contents.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "qvn_blocks.h"

using qvn::mem::allocBlock;
using qvn::mem::Block;
using qvn::mem::kMappedBlock;

namespace {

class BlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvn::mem::keepFreedBlocks(true);
    qvn::mem::unmapKeptBlocks();
  }
  void TearDown() override {
    qvn::mem::unmapKeptBlocks();
    qvn::mem::keepFreedBlocks(true);
  }
};

// Four threads take `rounds` blocks each, of one to three huge pages, and
// free them; each writes and checks a pattern of its own in every page of
// every block it takes. The pages that did not hold the pattern.
int TakeAndFreeOnThreads(int rounds) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, rounds, &bad] {
      for (int i = 0; i < rounds; ++i) {
        const size_t n = kMappedBlock * static_cast<size_t>(1 + (t + i) % 3);
        Block b = allocBlock(n);
        if (!b) continue;
        const char mark = static_cast<char>('A' + t);
        std::memset(b.get(), mark, n);
        for (size_t at = 0; at < n; at += 4096)
          if (b[at] != mark) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  return bad.load();
}

#ifndef _WIN32

TEST_F(BlocksTest, ALargeBlockFreedWhileKeepingServesTheNextThatFits) {
  Block a = allocBlock(2 * kMappedBlock + 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get_deleter().mapped, 3 * kMappedBlock) << "whole huge pages";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.get()) % kMappedBlock, 0u) << "starts on a huge page";
  std::memset(a.get(), 'a', 2 * kMappedBlock + 1);
  char* const at = a.get();
  a.reset();
  EXPECT_EQ(qvn::mem::keptBytes(), 3 * kMappedBlock);
  // Too large for the kept one: a fresh block, the kept one stays.
  Block b = allocBlock(5 * kMappedBlock);
  ASSERT_TRUE(b);
  EXPECT_NE(b.get(), at);
  EXPECT_EQ(qvn::mem::keptBytes(), 3 * kMappedBlock);
  // One that fits takes it, its bytes as they were (not zero-filled).
  Block c = allocBlock(3 * kMappedBlock);
  EXPECT_EQ(c.get(), at);
  EXPECT_EQ(c[0], 'a');
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
}

TEST_F(BlocksTest, KeptBlocksGoBackWhenReleasedAndFreedOnesAtOnceWhileKeepingIsOff) {
  allocBlock(kMappedBlock).reset();
  allocBlock(2 * kMappedBlock).reset();
  allocBlock(3 * kMappedBlock).reset();
  EXPECT_EQ(qvn::mem::keptBytes(), 2 * kMappedBlock + 3 * kMappedBlock) << "the last two are kept";
  qvn::mem::releaseKeptBlocks();
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
  qvn::mem::keepFreedBlocks(false);
  allocBlock(kMappedBlock).reset();
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
}

// A block handed back keeps its mapping for the next allocation that fits
// (its pages are the kernel's to take meanwhile), and a far larger one gives
// up what the allocation does not need.
TEST_F(BlocksTest, HandedBackBlocksServeTheNextAllocationThatFits) {
  Block a = allocBlock(3 * kMappedBlock);
  ASSERT_TRUE(a);
  std::memset(a.get(), 'a', 3 * kMappedBlock);
  char* const at = a.get();
  a.reset();
  qvn::mem::releaseKeptBlocks();
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
  EXPECT_EQ(qvn::mem::handedBackBytes(), 3 * kMappedBlock);
  Block b = allocBlock(3 * kMappedBlock);
  EXPECT_EQ(b.get(), at);
  EXPECT_EQ(qvn::mem::handedBackBytes(), 0u);
  std::memset(b.get(), 'b', 3 * kMappedBlock);  // writable throughout
  EXPECT_EQ(b[3 * kMappedBlock - 1], 'b');

  // Freed while keeping is off: handed back at once, and reused.
  qvn::mem::keepFreedBlocks(false);
  b.reset();
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
  EXPECT_EQ(qvn::mem::handedBackBytes(), 3 * kMappedBlock);
  Block c = allocBlock(2 * kMappedBlock);
  EXPECT_EQ(c.get(), at) << "a block not far larger than asked for serves as it is";
  EXPECT_EQ(c.get_deleter().mapped, 3 * kMappedBlock);
  c.reset();

  qvn::mem::unmapKeptBlocks();
  Block big = allocBlock(8 * kMappedBlock);
  ASSERT_TRUE(big);
  char* const bigAt = big.get();
  big.reset();
  EXPECT_EQ(qvn::mem::handedBackBytes(), 8 * kMappedBlock);
  Block d = allocBlock(2 * kMappedBlock);
  EXPECT_EQ(d.get(), bigAt);
  EXPECT_EQ(d.get_deleter().mapped, 2 * kMappedBlock) << "the far larger block gave up its tail";
  std::memset(d.get(), 'd', 2 * kMappedBlock);
  EXPECT_EQ(qvn::mem::handedBackBytes(), 0u);
}

// Only blocks handed back longer ago than asked are unmapped; kept ones stay.
TEST_F(BlocksTest, BlocksHandedBackLongAgoAreUnmapped) {
  allocBlock(kMappedBlock).reset();
  qvn::mem::releaseKeptBlocks();
  allocBlock(2 * kMappedBlock).reset();  // kept as it is
  qvn::mem::unmapBlocksHandedBackBefore(std::chrono::hours(1));
  EXPECT_EQ(qvn::mem::handedBackBytes(), kMappedBlock) << "handed back just now";
  qvn::mem::unmapBlocksHandedBackBefore(std::chrono::seconds(0));
  EXPECT_EQ(qvn::mem::handedBackBytes(), 0u);
  EXPECT_EQ(qvn::mem::keptBytes(), 2 * kMappedBlock);
}

// Whether `cond` holds within ten seconds (the blocks' own thread acts on
// its own time).
bool soon(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Timed, a kept block that nothing takes is handed back after the pause and
// unmapped after a while, with no call into this layer: an agent that took
// one large result and samples nothing more comes back to its idle size.
TEST_F(BlocksTest, TimedBlocksUntakenAreHandedBackAndThenUnmappedWithoutACall) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  qvn::mem::handBackUnused(hours(1), hours(1));
  Block a = allocBlock(3 * kMappedBlock);
  ASSERT_TRUE(a);
  char* const at = a.get();
  EXPECT_EQ(qvn::mem::inUseBytes(), 3 * kMappedBlock);
  a.reset();
  EXPECT_EQ(qvn::mem::inUseBytes(), 0u);
  EXPECT_EQ(qvn::mem::keptBytes(), 3 * kMappedBlock) << "within the pause it is kept as it is";

  // A block freed comes due on its own: the thread wakes for it.
  qvn::mem::handBackUnused(milliseconds(20), hours(1));
  Block b = allocBlock(3 * kMappedBlock);
  EXPECT_EQ(b.get(), at);
  b.reset();
  EXPECT_TRUE(soon([] { return qvn::mem::keptBytes() == 0; }));
  EXPECT_EQ(qvn::mem::handedBackBytes(), 3 * kMappedBlock);
  Block c = allocBlock(2 * kMappedBlock);
  EXPECT_EQ(c.get(), at) << "a block handed back serves the next that fits";
  std::memset(c.get(), 'c', 2 * kMappedBlock);

  qvn::mem::handBackUnused(milliseconds(20), milliseconds(30));
  c.reset();
  EXPECT_TRUE(soon([] { return qvn::mem::keptBytes() + qvn::mem::handedBackBytes() == 0; }))
      << "untaken, it is unmapped";
  qvn::mem::handBackUnused(hours(1), hours(1));
}

// The blocks' thread hands blocks back while other threads take and free
// them at once (a pause of nothing: every block freed is due): a block it
// takes out to hand back is nobody else's meanwhile, and one taken by a
// thread is never handed back under it.
TEST_F(BlocksTest, TheThreadHandsBackBlocksWhileOthersTakeAndFreeThem) {
  using std::chrono::hours;
  qvn::mem::handBackUnused(std::chrono::milliseconds(0), hours(1));
  EXPECT_EQ(TakeAndFreeOnThreads(50), 0);
  EXPECT_EQ(qvn::mem::inUseBytes(), 0u);
  EXPECT_TRUE(soon([] { return qvn::mem::keptBytes() == 0; })) << "every block freed goes back";
  qvn::mem::handBackUnused(hours(1), hours(1));
}

TEST_F(BlocksTest, SmallBlocksComeFromTheHeapAndAreNeverKept) {
  Block s = allocBlock(kMappedBlock - 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s.get_deleter().mapped, 0u);
  s.reset();
  EXPECT_EQ(qvn::mem::keptBytes(), 0u);
}

#endif

// Growth keeps the bytes that matter, across the step from the heap to a
// mapping and from one mapping to a larger one.
TEST_F(BlocksTest, GrowingKeepsTheUsedBytes) {
  size_t capacity = 1000;
  Block b = allocBlock(capacity);
  ASSERT_TRUE(b);
  std::memset(b.get(), 'x', capacity);
  for (size_t want : {kMappedBlock + 10, 3 * kMappedBlock, 10 * kMappedBlock}) {
    const size_t used = capacity;
    for (size_t i = 0; i < used; ++i) b[i] = static_cast<char>('a' + i % 26);
    capacity = qvn::mem::growBlock(b, capacity, used, want);
    ASSERT_GE(capacity, want);
    for (size_t i = 0; i < used; ++i)
      ASSERT_EQ(b[i], static_cast<char>('a' + i % 26)) << "byte " << i << " of " << want;
    std::memset(b.get() + used, 'y', capacity - used);  // the new room is writable
  }
  EXPECT_EQ(qvn::mem::growBlock(b, capacity, capacity, capacity - 1), capacity)
      << "room enough: unchanged";
}

// Blocks freed and taken on several threads at once: every block taken is
// its taker's alone.
TEST_F(BlocksTest, ThreadsTakeAndFreeBlocksWithoutSharingOne) {
  EXPECT_EQ(TakeAndFreeOnThreads(20), 0);
}

}  // namespace
