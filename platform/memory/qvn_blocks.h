// Memory blocks for large results (answers of the RFC layer, a request's row
// array).
//
// A block of kMappedBlock bytes or more is mapped on its own, aligned to and
// rounded up to whole huge pages, with transparent huge pages asked for:
// faulting in fresh memory 4 KiB at a time costs more than receiving rows
// into it. Such a block can grow in place (growBlock) instead of being
// copied. When it is freed it is kept (the last kKeptBlocks of them) for the
// next allocation that fits. While keeping is on (keepFreedBlocks) a kept
// block stays as it is until it is handed back: by releaseKeptBlocks, or,
// once handBackUnused has timed it, when nothing took it within the pause;
// while keeping is off a freed block is handed back at once. A block handed
// back keeps its mapping, but its pages are the kernel's to take whenever it
// needs memory (they count as available memory, though still as this
// process's resident memory until taken); the next allocation that fits
// reuses whatever pages the kernel left. Timed, a block handed back and not
// taken again is unmapped after a while. So samples that follow each other
// closely reuse their memory as it is, an agent that samples now and then
// does not hold its largest result between samples yet need not fault it all
// in again at the next, and one that took a single large result comes back
// to its idle size whether or not anything samples after it.
//
// Smaller blocks come from new[]: the C library keeps them for the next call.
// Without memory mappings (Windows) every block comes from new[].
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace qvn::mem {

inline constexpr size_t kMappedBlock = size_t{2} << 20;
inline constexpr size_t kKeptBlocks = 2;

struct BlockFree {
  size_t mapped = 0;  // bytes mapped; 0: allocated with new[]
  void operator()(char* p) const;
};
using Block = std::unique_ptr<char[], BlockFree>;

// A block of n bytes (not zero-filled); empty when memory cannot be had.
Block allocBlock(size_t n);
// The bytes a block has room for: its mapping, or `asked` for one of new[].
inline size_t blockCapacity(const Block& b, size_t asked) {
  return b.get_deleter().mapped > asked ? b.get_deleter().mapped : asked;
}
// Makes `b` (room for `capacity` bytes, of which the first `used` matter)
// room for at least n bytes: a mapped block grows in place or moves without
// a copy, any other is copied into a new block. The new capacity, or 0 when
// memory cannot be had (`b` is then as it was).
size_t growBlock(Block& b, size_t capacity, size_t used, size_t n);

// Whether freed mapped blocks are kept for the next allocation (the default)
// or handed back at once.
void keepFreedBlocks(bool keep);
// Hands back every kept block.
void releaseKeptBlocks();
// From now on a thread of this layer hands back each kept block that no
// allocation took within `pause` after it was freed, and unmaps each block
// handed back that none took within `unmapAfter`; a later call changes the
// times. The first call starts the thread; without one (none can be had)
// blocks are handed back only as before.
void handBackUnused(std::chrono::milliseconds pause, std::chrono::milliseconds unmapAfter);
// Unmaps every kept block, handed back or not.
void unmapKeptBlocks();
// Unmaps the blocks handed back longer than `age` ago that nothing took
// since: an agent that made one large result keeps no mapping of it for
// good, nor the resident pages the kernel did not need meanwhile.
void unmapBlocksHandedBackBefore(std::chrono::steady_clock::duration age);
// Bytes of the blocks kept now and not handed back (those being handed back
// count until they are).
size_t keptBytes();
// Bytes of the mapped blocks in use (allocated and not freed).
size_t inUseBytes();
// Bytes of the blocks handed back whose mappings wait for the next
// allocation (the kernel may have taken some of their pages).
size_t handedBackBytes();

}  // namespace qvn::mem
