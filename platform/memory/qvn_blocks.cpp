#include "qvn_blocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#ifndef _WIN32
#include <sys/mman.h>
#endif

namespace qvn::mem {

namespace {

using Clock = std::chrono::steady_clock;

#ifndef _WIN32
constexpr size_t kHugePage = size_t{2} << 20;

size_t roundUp(size_t n) { return (n + kHugePage - 1) / kHugePage * kHugePage; }

// A fresh mapping of `mapped` bytes (whole huge pages) that starts on a huge
// page: the kernel backs only aligned 2 MiB ranges with huge pages, and not
// every kernel aligns large mappings by itself.
char* mapFresh(size_t mapped) {
  void* p = MAP_FAILED;
  if (mapped <= SIZE_MAX - kHugePage)
    p = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
               0);
  if (p != MAP_FAILED) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > at) ::munmap(p, aligned - at);
    if (const size_t tail = at + kHugePage - aligned)
      ::munmap(reinterpret_cast<char*>(aligned) + mapped, tail);
    p = reinterpret_cast<void*>(aligned);
  } else {
    p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  ::madvise(p, mapped, MADV_HUGEPAGE);  // a hint: without it the block still works
  return static_cast<char*>(p);
}

struct Kept {
  char* p = nullptr;
  size_t mapped = 0;
  Clock::time_point since;
  bool lazy = false;  // handed back: its pages are the kernel's to take
};

// Hands a block's pages back to the kernel, which takes them when it needs
// memory; until then the next block that fits reuses them as they are.
// Unmapping instead would make that block fault in every page afresh, and
// on a virtual machine whose host takes freed memory back, that costs far
// more than the pages' first touch on bare metal.
void handBack(Kept& k) {
  if (k.lazy) return;
#ifdef MADV_FREE
  if (::madvise(k.p, k.mapped, MADV_FREE) != 0)
#endif
    ::madvise(k.p, k.mapped, MADV_DONTNEED);
  k.lazy = true;
  k.since = Clock::now();
}

// Blocks freed and kept for the next allocation that fits. Never destroyed:
// blocks may be freed while the process ends.
struct Keep {
  std::mutex mu;
  Kept blocks[kKeptBlocks];
  size_t count = 0;
  bool keeping = true;
  // Timed hand-back (handBackUnused): its times, its thread's wake-up, and
  // whether that thread runs.
  bool timed = false;
  Clock::duration pause{}, unmapAfter{};
  Clock::time_point wakeAt = Clock::time_point::max();
  bool tending = false;
  std::condition_variable wake;
  // Bytes of the blocks taken out to be handed back with the lock let go:
  // still kept until they are back in, handed back.
  size_t handingBack = 0;

  // Takes out the block at i (under mu).
  Kept remove(size_t i) {
    Kept k = blocks[i];
    blocks[i] = blocks[--count];
    return k;
  }
  // Adds k, and returns the oldest block it replaces (p null: none; under mu).
  Kept add(const Kept& k) {
    Kept out;
    if (count == kKeptBlocks) {
      size_t oldest = 0;
      for (size_t i = 1; i < count; ++i)
        if (blocks[i].since < blocks[oldest].since) oldest = i;
      out = remove(oldest);
    }
    blocks[count++] = k;
    return out;
  }
};

Keep& keep() {
  static Keep* k = new Keep;
  return *k;
}

// Bytes of the mapped blocks handed out and not freed yet.
std::atomic<size_t> g_inUse{0};

Block handOut(char* p, size_t mapped) {
  g_inUse.fetch_add(mapped, std::memory_order_relaxed);
  return Block(p, BlockFree{mapped});
}

// Hands back the kept blocks that `which` picks (called with the keep's
// lock held by `lk`): they are taken out of the keep first and handed back
// with the lock let go, since handing back walks a block's pages and an
// allocation that waited for it would wait for nothing it needs; then they
// go back into the keep, handed back. A block the keep has no room for by
// then is unmapped. The keep may have changed when this returns.
template <class Which>
void handBackKept(std::unique_lock<std::mutex>& lk, Which which) {
  Keep& k = keep();
  Kept out[kKeptBlocks];
  size_t n = 0;
  for (size_t i = 0; i < k.count;) {
    if (!k.blocks[i].lazy && which(k.blocks[i])) {
      out[n++] = k.remove(i);
    } else {
      ++i;
    }
  }
  if (n == 0) return;
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += out[i].mapped;
  k.handingBack += bytes;
  lk.unlock();
  for (size_t i = 0; i < n; ++i) handBack(out[i]);
  lk.lock();
  k.handingBack -= bytes;
  size_t dropped = 0;
  for (size_t i = 0; i < n; ++i)
    if (const Kept displaced = k.add(out[i]); displaced.p != nullptr) out[dropped++] = displaced;
  if (dropped == 0) return;
  lk.unlock();
  for (size_t i = 0; i < dropped; ++i) ::munmap(out[i].p, out[i].mapped);
  lk.lock();
}

// The timed hand-back's thread: hands back the blocks kept unused for the
// pause and unmaps those handed back for unmapAfter, then sleeps until the
// next of them is due (or a freed block comes due sooner). Detached: it
// sleeps on the keep, which lives as long as the process.
void tend() {
  Keep& k = keep();
  std::unique_lock<std::mutex> lk(k.mu);
  for (;;) {
    const auto now = Clock::now();
    Kept drop[kKeptBlocks];
    size_t n = 0, due = 0;
    auto next = Clock::time_point::max();
    for (size_t i = 0; i < k.count;) {
      const Kept& b = k.blocks[i];
      if (b.lazy && now - b.since >= k.unmapAfter) {
        drop[n++] = k.remove(i);
        continue;
      }
      if (!b.lazy && now - b.since >= k.pause) ++due;
      next = std::min(next, b.since + (b.lazy ? k.unmapAfter : k.pause));
      ++i;
    }
    if (n > 0) {
      lk.unlock();
      for (size_t i = 0; i < n; ++i) ::munmap(drop[i].p, drop[i].mapped);
      lk.lock();
    }
    if (due > 0) handBackKept(lk, [&](const Kept& b) { return now - b.since >= k.pause; });
    if (n > 0 || due > 0) continue;  // the keep may have changed meanwhile
    k.wakeAt = next;
    if (next == Clock::time_point::max()) {
      k.wake.wait(lk);
    } else {
      k.wake.wait_until(lk, next);
    }
  }
}

// Takes the kept blocks that `which` picks out of the keep and unmaps them
// (outside the lock).
template <class Which>
void unmapKept(Which which) {
  Kept drop[kKeptBlocks];
  size_t n = 0;
  {
    Keep& k = keep();
    std::lock_guard<std::mutex> lk(k.mu);
    for (size_t i = 0; i < k.count;) {
      if (which(k.blocks[i])) {
        drop[n++] = k.remove(i);
      } else {
        ++i;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) ::munmap(drop[i].p, drop[i].mapped);
}
#endif

}  // namespace

void BlockFree::operator()(char* p) const {
#ifndef _WIN32
  if (mapped) {
    g_inUse.fetch_sub(mapped, std::memory_order_relaxed);
    Kept freed{p, mapped, Clock::now()};
    Keep& k = keep();
    std::unique_lock<std::mutex> lk(k.mu);
    if (!k.keeping) {
      lk.unlock();
      handBack(freed);  // outside the lock: it walks the block's pages
      lk.lock();
    }
    const Kept drop = k.add(freed);
    // The timed hand-back wakes for it unless it wakes sooner anyway.
    const bool wake = k.timed && freed.since + (freed.lazy ? k.unmapAfter : k.pause) < k.wakeAt;
    if (wake) k.wakeAt = Clock::time_point::min();
    lk.unlock();
    if (wake) k.wake.notify_one();
    if (drop.p != nullptr) ::munmap(drop.p, drop.mapped);
    return;
  }
#endif
  delete[] p;
}

Block allocBlock(size_t n) {
#ifndef _WIN32
  if (n >= kMappedBlock && n <= SIZE_MAX - 2 * kHugePage) {
    const size_t mapped = roundUp(n);
    Kept found;
    {
      Keep& k = keep();
      std::lock_guard<std::mutex> lk(k.mu);
      // The smallest that fits; of two alike, one not handed back.
      size_t best = k.count;
      for (size_t i = 0; i < k.count; ++i) {
        const Kept& b = k.blocks[i];
        if (b.mapped < mapped) continue;
        if (best == k.count || b.mapped < k.blocks[best].mapped ||
            (b.mapped == k.blocks[best].mapped && k.blocks[best].lazy && !b.lazy))
          best = i;
      }
      if (best < k.count) found = k.remove(best);
    }
    if (found.p != nullptr) {
      // A block far larger than asked for gives up its tail: a handed-back
      // one would otherwise hold on to pages that nothing will touch again.
      if (found.mapped > 2 * mapped) {
        ::munmap(found.p + mapped, found.mapped - mapped);
        found.mapped = mapped;
      }
      return handOut(found.p, found.mapped);
    }
    char* p = mapFresh(mapped);
    return p != nullptr ? handOut(p, mapped) : Block();
  }
#endif
  return Block(new (std::nothrow) char[n > 0 ? n : 1]);
}

size_t growBlock(Block& b, size_t capacity, size_t used, size_t n) {
  if (n <= capacity && b) return capacity;
  if (used > capacity) used = capacity;
#if !defined(_WIN32) && defined(MREMAP_MAYMOVE)
  if (const size_t mapped = b.get_deleter().mapped; mapped && n <= SIZE_MAX - 2 * kHugePage) {
    const size_t grown = roundUp(n);
    void* q = ::mremap(b.get(), mapped, grown, MREMAP_MAYMOVE);
    if (q != MAP_FAILED) {
      ::madvise(q, grown, MADV_HUGEPAGE);
      (void)b.release();
      g_inUse.fetch_sub(mapped, std::memory_order_relaxed);
      b = handOut(static_cast<char*>(q), grown);
      return grown;
    }
  }
#endif
  Block bigger = allocBlock(n);
  if (!bigger) return 0;
  if (used > 0) std::memcpy(bigger.get(), b.get(), used);
  b = std::move(bigger);
  return blockCapacity(b, n);
}

void keepFreedBlocks(bool on) {
#ifndef _WIN32
  Keep& k = keep();
  std::lock_guard<std::mutex> lk(k.mu);
  k.keeping = on;
#else
  (void)on;
#endif
}

void releaseKeptBlocks() {
#ifndef _WIN32
  std::unique_lock<std::mutex> lk(keep().mu);
  handBackKept(lk, [](const Kept&) { return true; });
#endif
}

void handBackUnused([[maybe_unused]] std::chrono::milliseconds pause,
                    [[maybe_unused]] std::chrono::milliseconds unmapAfter) {
#ifndef _WIN32
  Keep& k = keep();
  std::unique_lock<std::mutex> lk(k.mu);
  if (!k.tending) {
    try {
      std::thread(tend).detach();
    } catch (const std::system_error&) {
      return;  // blocks are still reused, only not handed back on time
    }
    k.tending = true;
  }
  k.timed = true;
  k.pause = pause;
  k.unmapAfter = unmapAfter;
  k.wakeAt = Clock::time_point::min();
  lk.unlock();
  k.wake.notify_one();
#endif
}

void unmapKeptBlocks() {
#ifndef _WIN32
  unmapKept([](const Kept&) { return true; });
#endif
}

void unmapBlocksHandedBackBefore([[maybe_unused]] std::chrono::steady_clock::duration age) {
#ifndef _WIN32
  const auto now = Clock::now();
  unmapKept([&](const Kept& b) { return b.lazy && now - b.since >= age; });
#endif
}

namespace {
size_t bytesKept([[maybe_unused]] bool lazy) {
  size_t bytes = 0;
#ifndef _WIN32
  Keep& k = keep();
  std::lock_guard<std::mutex> lk(k.mu);
  if (!lazy) bytes = k.handingBack;
  for (size_t i = 0; i < k.count; ++i)
    if (k.blocks[i].lazy == lazy) bytes += k.blocks[i].mapped;
#endif
  return bytes;
}
}  // namespace

size_t keptBytes() { return bytesKept(false); }
size_t inUseBytes() {
#ifndef _WIN32
  return g_inUse.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}
size_t handedBackBytes() { return bytesKept(true); }

}  // namespace qvn::mem
