// One function-module call through the RFC layer with every row of its result
// table copied out, as the row cursor does: the unit both RFC benchmarks time.
#pragma once

#include "saprfc.h"

#include <cstring>
#include <string>

namespace qvn::bench {

// Calls `module` on `h`, its result table named `table` with rows of
// `row.size()` bytes, and copies each row into `row`. False when the call failed.
inline bool CallAndCopyRows(RFC_HANDLE h, const char* module, const char* table, std::string& row) {
  const unsigned leng = static_cast<unsigned>(row.size());
  RFC_TABLE t[2]{};
  t[0].name = table;
  t[0].nlen = static_cast<unsigned>(std::strlen(table));
  t[0].type = TYPC_CHAR;
  t[0].leng = leng;
  t[0].ithandle = ItCreate(table, leng, 0, 0);
  char* exc = nullptr;
  const bool ok = RfcCallReceive(h, module, nullptr, nullptr, t, &exc) == RFC_OK;
  if (ok) {
    const unsigned n = ItFill(t[0].ithandle);
    for (unsigned i = 1; i <= n; ++i) ItCpyLine(t[0].ithandle, i, row.data());
  }
  ItDelete(t[0].ithandle);
  return ok;
}

}  // namespace qvn::bench
