/*
 * Keeps a table's rows in one of two states: packed inside the answer they came in, or converted
 * in a malloc'ed block of the table's own. ItCpyLine reads from either; whatever appends,
 * overwrites or hands out a row pointer calls makeBlock first, and the table then stays unpacked
 * until keepAnswerRows fills it again. The It functions count lines from 1, the row helpers from
 * 0. Nothing here locks, and even ItGetLine can replace the storage.
 */
#include "itab.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

qvn_itab::~qvn_itab() { std::free(block); }

namespace qvn::rfc {

void convertRow(const StructLayout* layout, const char* packed, size_t width, char* dest,
                size_t leng) {
  if (layout) {
    unpackRow(*layout, packed, width, dest, leng);
    return;
  }
  // Width 10 into leng 12 copies 10 bytes and zeroes 2; width 12 into leng 10 drops the last 2.
  const size_t n = width < leng ? width : leng;
  std::memcpy(dest, packed, n);
  std::memset(dest + n, 0, leng - n);
}

void keepAnswerRows(ITAB_H t, qvn::wire::Block answer, const char* rows, size_t count, size_t width,
                    std::shared_ptr<const StructLayout> layout) {
  // Drops the old rows and also resets throwAtRow; name and leng stay.
  ItFree(t);
  t->answer = std::move(answer);
  t->packedRows = rows;
  t->packedWidth = width;
  t->layout = std::move(layout);
  t->count = count;
}

bool makeBlock(ITAB_H t) {
  if (!t->packed()) return true;
  const size_t count = t->count;
  char* block = nullptr;
  if (count > 0) {
    // Guards the multiplication below; stride() is at least 1, so the division is valid even for
    // leng 0.
    if (count > SIZE_MAX / t->stride()) return false;
    block = static_cast<char*>(std::malloc(count * t->stride()));
    if (!block) return false;
    for (size_t i = 0; i < count; ++i)
      convertRow(t->layout.get(), t->packedRows + i * t->packedWidth, t->packedWidth,
                 block + i * t->stride(), t->stride());
  }
  // The answer may go only now, since packedRows points into it; until here both copies of the
  // rows exist, and a failure above leaves the table packed.
  t->answer.reset();
  t->packedRows = nullptr;
  t->packedWidth = 0;
  t->layout.reset();
  std::free(t->block);
  t->block = block;
  t->capacity = count;
  return true;
}

bool reserveRows(ITAB_H t, size_t rows) {
  if (!makeBlock(t)) return false;
  if (rows <= t->capacity) return true;
  if (rows > SIZE_MAX / t->stride()) return false;
  // When realloc fails the old block remains valid, so the table is unchanged.
  void* p = std::realloc(t->block, rows * t->stride());
  if (!p) return false;
  t->block = static_cast<char*>(p);
  t->capacity = rows;
  return true;
}

char* appendRowsUninitialised(ITAB_H t, size_t rows) {
  if (!makeBlock(t)) return nullptr;
  if (rows > SIZE_MAX - t->count) return nullptr;
  size_t need = t->count + rows;
  if (need > t->capacity) {
    // Grow geometrically so appending row by row stays linear.
    size_t grown = t->capacity < 8 ? 8 : t->capacity + t->capacity / 2;
    // A full table of 8 rows grows to 12, then 18, then 27. If that much cannot be had, the exact
    // need is tried before giving up.
    if (!reserveRows(t, need > grown ? need : grown) && !reserveRows(t, need)) return nullptr;
  }
  char* first = t->row(t->count);
  t->count = need;
  return first;
}

char* appendRow(ITAB_H t) {
  char* row = appendRowsUninitialised(t, 1);
  if (row) std::memset(row, 0, t->stride());
  return row;
}

}  // namespace qvn::rfc

extern "C" {

ITAB_H ItCreate(const char* name, unsigned leng, unsigned, unsigned) {
  auto* t = new (std::nothrow) qvn_itab;
  if (!t) return nullptr;
  t->name = name ? name : "";
  t->leng = leng;
  return t;
}

unsigned ItFill(ITAB_H t) { return t ? static_cast<unsigned>(t->count) : 0; }

unsigned ItLeng(ITAB_H t) { return t ? t->leng : 0; }

int ItCpyLine(ITAB_H t, unsigned line, void* dest) {
  if (!t || !dest || line == 0 || line > t->count) return -1;
  if (t->throwAtRow && line == t->throwAtRow)
    throw RfcLibraryException("internal table " + t->name + ": copy of row " +
                              std::to_string(line) + " failed");
  if (!t->leng) return 0;
  // Copying does not unpack the table, so reading all lines this way needs no second block.
  if (t->packed()) {
    convertRow(t->layout.get(), t->packedRows + (line - 1) * t->packedWidth, t->packedWidth,
               static_cast<char*>(dest), t->leng);
  } else {
    std::memcpy(dest, t->row(line - 1), t->leng);
  }
  return 0;
}

void* ItAppLine(ITAB_H t) {
  if (!t) return nullptr;
  return qvn::rfc::appendRow(t);
}

void* ItInsLine(ITAB_H t, unsigned line) {
  if (!t || line == 0 || line > t->count + 1) return nullptr;
  if (!qvn::rfc::appendRowsUninitialised(t, 1)) return nullptr;
  // Taken after the append, which may have moved the block.
  char* at = t->row(line - 1);
  std::memmove(at + t->stride(), at, (t->count - line) * t->stride());
  std::memset(at, 0, t->stride());
  return at;
}

void* ItGetLine(ITAB_H t, unsigned line) {
  // makeBlock comes last, so a bad line number converts nothing.
  if (!t || line == 0 || line > t->count || !qvn::rfc::makeBlock(t)) return nullptr;
  return t->row(line - 1);
}

int ItPutLine(ITAB_H t, unsigned line, const void* src) {
  if (!t || !src || line == 0 || line > t->count || !qvn::rfc::makeBlock(t)) return -1;
  if (t->leng) std::memcpy(t->row(line - 1), src, t->leng);
  return 0;
}

int ItFree(ITAB_H t) {
  if (!t) return -1;
  // The rows' memory goes back at once: a table that held a large result
  // must not keep it between samples.
  std::free(t->block);
  t->block = nullptr;
  t->count = 0;
  t->capacity = 0;
  t->throwAtRow = 0;
  t->answer.reset();
  t->packedRows = nullptr;
  t->packedWidth = 0;
  t->layout.reset();
  return 0;
}

int ItDelete(ITAB_H t) {
  if (!t) return -1;
  delete t;
  return 0;
}

}  // extern "C"
