// The framework's clock in a test program: in place of the framework
// services' osk_clock.cpp, which the program then leaves out.
#include "clock_testing.h"

#include <mutex>

namespace qvn::fw {
namespace {

// Answers Now() from one mutex-guarded state with two modes: the fixed frozenAt while frozen,
// otherwise real time plus offset. The setters choose the mode, and AdvanceTestClock moves
// whichever value is in use.
struct ClockState {
  std::mutex mu;
  bool frozen = false;
  FwClock::time_point frozenAt{};
  std::chrono::milliseconds offset{0};
};

ClockState& State() {
  static ClockState s;
  return s;
}

}  // namespace

FwClock::time_point Now() {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.frozen) return s.frozenAt;
  return FwClock::now() + s.offset;
}

void SetTestClock(FwClock::time_point t) {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  s.frozen = true;
  s.frozenAt = t;
}

void AdvanceTestClock(std::chrono::milliseconds d) {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  // Unfrozen with an offset of 200 ms, an advance of 300 ms gives 500 ms, and real time keeps
  // running on top.
  if (s.frozen)
    s.frozenAt += d;
  else
    s.offset += d;
}

void SetClockOffset(std::chrono::milliseconds offset) {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  s.frozen = false;
  s.offset = offset;
}

void ResetClock() {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  s.frozen = false;
  s.offset = std::chrono::milliseconds{0};
}

bool IsTestClock() {
  auto& s = State();
  std::lock_guard<std::mutex> lk(s.mu);
  // An offset moved back to exactly zero counts as real time again.
  return s.frozen || s.offset.count() != 0;
}

}  // namespace qvn::fw
