// The framework's clock (see osk_time.h). Nothing else belongs in this unit: a
// test program that links its own clock (tests/support/clock_testing.cpp)
// leaves it out.
#include "osk_time.h"

namespace qvn::fw {

FwClock::time_point Now() { return FwClock::now(); }

}  // namespace qvn::fw
