// Test seam of the framework's clock (library qvn_clock_testing): a test
// program linking it reads qvn::fw::Now() from here, where the test can freeze
// or shift it. Thread-safe.
#pragma once

#include <chrono>

#include "osk_time.h"

namespace qvn::fw {

// Freezes the clock at `t` (until ResetClock).
void SetTestClock(FwClock::time_point t);
// Moves the frozen clock (or the offset, when not frozen) by `d`.
void AdvanceTestClock(std::chrono::milliseconds d);
// Runs the clock at real time shifted by `offset` (unfreezes it).
void SetClockOffset(std::chrono::milliseconds offset);
// Back to real time, no offset.
void ResetClock();
// True while the clock is frozen or shifted.
bool IsTestClock();

}  // namespace qvn::fw
