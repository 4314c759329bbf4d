// Internal tables behind ITAB_H (library-internal view).
#pragma once

#include "layout.h"
#include "saprfc.h"
#include "wire.h"

#include <cstddef>
#include <memory>
#include <string>

// The rows of a table lie in one block, row i (from 0) at i * leng: a result
// of many rows costs one allocation instead of one per row. A row pointer
// handed out stays valid until the table next grows, shrinks or is freed.
//
// A large result may instead stay in the answer it arrived in (packed rows
// of the wire): ItCpyLine converts a row straight into the caller's buffer,
// so the rows are not first copied into a block of their own. Any other
// access to the rows makes the block first (makeBlock).
struct qvn_itab {
  std::string name;
  unsigned leng = 0;
  char* block = nullptr;  // malloc'ed; capacity rows of stride()
  size_t count = 0;
  size_t capacity = 0;
  // Row number whose copy (ItCpyLine) raises RfcLibraryException; 0 = none.
  unsigned throwAtRow = 0;
  // The answer holding the rows while they are packed (count rows of
  // packedWidth bytes from packedRows), with the structure that converts
  // them (none: the bytes are copied, cut or zero-filled to leng).
  qvn::wire::Block answer;
  const char* packedRows = nullptr;
  size_t packedWidth = 0;
  std::shared_ptr<const qvn::rfc::StructLayout> layout;

  size_t stride() const { return leng ? leng : 1; }
  char* row(size_t index) const { return block + index * stride(); }
  bool packed() const { return packedRows != nullptr; }
  ~qvn_itab();
};

namespace qvn::rfc {
// Hands the table `count` packed rows of `width` bytes at `rows`, which lie
// in `answer`; the table keeps the answer until its rows are freed.
void keepAnswerRows(ITAB_H t, qvn::wire::Block answer, const char* rows, size_t count, size_t width,
                    std::shared_ptr<const StructLayout> layout);
// Rows kept in their answer move into a block of their own; false when
// memory cannot be had (the rows are then left as they were).
bool makeBlock(ITAB_H t);
// Converts one packed row of the wire into a row of `leng` bytes of the
// caller's layout.
void convertRow(const StructLayout* layout, const char* packed, size_t width, char* dest,
                size_t leng);
// Appends one zero-filled row; nullptr when memory cannot be had.
char* appendRow(ITAB_H t);
// Makes room for `rows` rows in all (no fill); false when memory cannot be had.
bool reserveRows(ITAB_H t, size_t rows);
// Appends `rows` rows whose bytes the caller writes at once (not filled);
// the first of them, or nullptr when memory cannot be had.
char* appendRowsUninitialised(ITAB_H t, size_t rows);
}  // namespace qvn::rfc
