// Test seam of the alert collector (library qvn_tables_testing): its thread
// and its pause between refreshes, under the test's control.
#pragma once

#include <chrono>

namespace qvn::alerts {

// Ends the collector's current pause, so that it refreshes now, and waits
// until that refresh has ended; false on timeout or when no collector runs.
bool RefreshNow(std::chrono::milliseconds timeout);
// Whether a collector thread runs; waits until none runs.
bool CollectorRunning();
bool WaitCollectorStopped(std::chrono::milliseconds timeout);
// Stops a running collector and puts the cache and every once-per-process
// state of QVNALERTS back to its start.
void ResetAlertsForTests();

}  // namespace qvn::alerts
