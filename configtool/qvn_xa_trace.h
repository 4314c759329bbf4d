// Trace helpers of vn_xa's source units.
#pragma once

#include "jfo_config.h"
#include "trc1.h"

namespace qvn_xa_detail {

// Entry and exit lines of an operation under flag 0x40; the exit line shows
// the result handed to result().
class Traced {
 public:
  explicit Traced(TRC1_BLOCK* block) : block_(block), flags_(TRC1_Flags(block)) {
    if (flags_ & 0x40) TRC1_Event(block_, TRC1_POS, TRC1_ENTRY);
  }
  ~Traced() {
    if (flags_ & 0x40) TRC1_Event(block_, TRC1_POS, TRC1_EXIT_RESULT, result_);
  }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;
  unsigned flags() const { return flags_; }
  template <class T>
  T result(T value) {
    result_ = static_cast<long>(value);
    return value;
  }

 private:
  TRC1_BLOCK* block_;
  unsigned flags_;
  long result_ = 0;
};

}  // namespace qvn_xa_detail
