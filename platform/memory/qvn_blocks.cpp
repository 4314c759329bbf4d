#include "qvn_blocks.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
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
};

// Blocks freed and kept for the next allocation that fits. Never destroyed:
// blocks may be freed while the process ends.
struct Keep {
  std::mutex mu;
  Kept blocks[kKeptBlocks];
  size_t count = 0;
  bool keeping = true;

  // Takes out the block at i (under mu).
  Kept remove(size_t i) {
    Kept k = blocks[i];
    blocks[i] = blocks[--count];
    return k;
  }
};

Keep& keep() {
  static Keep* k = new Keep;
  return *k;
}

void unmapAll(const Kept* blocks, size_t n) {
  for (size_t i = 0; i < n; ++i) ::munmap(blocks[i].p, blocks[i].mapped);
}
#endif

}  // namespace

void BlockFree::operator()(char* p) const {
#ifndef _WIN32
  if (mapped) {
    Kept drop[1];
    size_t n = 0;
    {
      Keep& k = keep();
      const auto now = Clock::now();
      std::lock_guard<std::mutex> lk(k.mu);
      if (!k.keeping) {
        drop[n++] = {p, mapped, now};
      } else {
        if (k.count == kKeptBlocks) {
          size_t oldest = 0;
          for (size_t i = 1; i < k.count; ++i)
            if (k.blocks[i].since < k.blocks[oldest].since) oldest = i;
          drop[n++] = k.remove(oldest);
        }
        k.blocks[k.count++] = {p, mapped, now};
      }
    }
    unmapAll(drop, n);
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
      size_t best = k.count;
      for (size_t i = 0; i < k.count; ++i)
        if (k.blocks[i].mapped >= mapped &&
            (best == k.count || k.blocks[i].mapped < k.blocks[best].mapped))
          best = i;
      if (best < k.count) found = k.remove(best);
    }
    if (found.p != nullptr) return Block(found.p, BlockFree{found.mapped});
    char* p = mapFresh(mapped);
    return p != nullptr ? Block(p, BlockFree{mapped}) : Block();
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
      b = Block(static_cast<char*>(q), BlockFree{grown});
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
  Kept drop[kKeptBlocks];
  size_t n = 0;
  {
    Keep& k = keep();
    std::lock_guard<std::mutex> lk(k.mu);
    while (k.count > 0) drop[n++] = k.remove(k.count - 1);
  }
  unmapAll(drop, n);
#endif
}

size_t keptBytes() {
  size_t bytes = 0;
#ifndef _WIN32
  Keep& k = keep();
  std::lock_guard<std::mutex> lk(k.mu);
  for (size_t i = 0; i < k.count; ++i) bytes += k.blocks[i].mapped;
#endif
  return bytes;
}

}  // namespace qvn::mem
