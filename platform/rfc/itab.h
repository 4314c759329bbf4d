// Internal tables behind ITAB_H (library-internal view).
#pragma once

#include "saprfc.h"

#include <cstddef>
#include <string>

// The rows of a table lie in one block, row i (from 0) at i * leng: a result
// of many rows costs one allocation instead of one per row. A row pointer
// handed out stays valid until the table next grows, shrinks or is freed.
struct qvn_itab {
  std::string name;
  unsigned leng = 0;
  char* block = nullptr;  // malloc'ed; capacity rows of stride()
  size_t count = 0;
  size_t capacity = 0;
  // Row number whose copy (ItCpyLine) raises RfcLibraryException; 0 = none.
  unsigned throwAtRow = 0;

  size_t stride() const { return leng ? leng : 1; }
  char* row(size_t index) const { return block + index * stride(); }
  ~qvn_itab();
};

namespace qvn::rfc {
// Appends one zero-filled row; nullptr when memory cannot be had.
char* appendRow(ITAB_H t);
// Makes room for `rows` rows in all (no fill); false when memory cannot be had.
bool reserveRows(ITAB_H t, size_t rows);
// Appends `rows` rows whose bytes the caller writes at once (not filled);
// the first of them, or nullptr when memory cannot be had.
char* appendRowsUninitialised(ITAB_H t, size_t rows);
}  // namespace qvn::rfc
