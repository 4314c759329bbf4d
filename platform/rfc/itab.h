// Internal tables behind ITAB_H (library-internal view).
#pragma once

#include "saprfc.h"

#include <memory>
#include <string>
#include <vector>

struct qvn_itab {
  std::string name;
  unsigned leng = 0;
  std::vector<std::unique_ptr<char[]>> rows;
  // Row number whose copy (ItCpyLine) raises RfcLibraryException; 0 = none.
  unsigned throwAtRow = 0;
};

namespace qvn::rfc {
// Appends one row: `n` bytes of `data`, cut or zero-filled to the row length.
char* appendRow(ITAB_H t);
}  // namespace qvn::rfc
