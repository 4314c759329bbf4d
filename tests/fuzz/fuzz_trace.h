// For the fuzz targets whose readers write trace lines.
#pragma once

#include <string>

#include "trc1.h"

namespace qvn::fuzz {

// The framework keeps its recent trace lines in a ring of 2000 whose slots are
// reused in place once it is full. Filled with long lines before the first
// input, the slots own their buffers: the lines traced while fuzzing reuse
// them, so an input's allocations and frees pair up and libFuzzer's leak check
// (run after every input where they do not) stays off.
inline void FillTraceRing() {
  static TRC1_BLOCK block{"fuzz", "FillTraceRing"};
  const std::string line(512, '.');
  for (int i = 0; i < 2000; ++i) TRC1_Printf(&block, TRC1_POS, "%s", line.c_str());
}

}  // namespace qvn::fuzz
