// Test seam of the re-registration thread (library qvn_runtime_testing): its
// pace under the test's control.
#pragma once

#include <chrono>

// Runs the re-registration thread every `seconds` seconds instead of
// PLOSK_HEARTBEAT minutes; 0 goes back to PLOSK_HEARTBEAT. Takes effect when
// the thread starts.
void SetHeartbeatSecondsForTesting(int seconds);
// Passes the thread has finished (or skipped at the stop) so far.
long SubnodeRegisterPassCount();
// Waits until the thread has finished `count` passes in all; false when the
// timeout passed first.
bool WaitForSubnodeRegisterPasses(long count, std::chrono::milliseconds timeout);
