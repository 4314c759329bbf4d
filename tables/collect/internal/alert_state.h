// The alert cache of QVNALERTS and what its collector thread shares, kept by
// qvn02agt.cpp; and the collector thread's start and its pause between two
// refreshes, defined alone in qvn02agt_thread.cpp so that a test program can
// link its own in their place. Outside the tables' public headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>

#include "qvn_records.h"

namespace qvn::alerts::detail {

constexpr size_t kTextSize = 255;  // the texts hold at most 254 characters

// Everything the cache shares between threads. Made once and never freed, so
// that a collector still running while the process ends finds it intact.
struct AlertState {
  // Guarded by cacheLock: the cache itself.
  std::mutex cacheLock;
  std::list<qvn_qvnalerts_data_t> qvnalertsList;

  // One refresh at a time; the refresh's own data below is used only under it.
  std::mutex refreshLock;
  qvn_qvnalerts_data_t qvnalertsData_Sit{};
  int newDown = 0;
  int newRestart = 0;
  char lastOrigin[65] = {};
  char lastInstance[21] = {};
  char lastSysid[4] = {};

  // Texts of the synthetic alerts: written by the first request's set-up
  // before the collector starts, read by refreshes.
  std::mutex textLock;
  int alrseverity = 2;
  char alrclass[kTextSize] = "System";
  char message[kTextSize] = "Lost connection to R/3 system";
  char message_restart[kTextSize] = "Reconnect to R/3 system";

  std::atomic<int> sleeptime{180};
  std::atomic<int> data_collected_flag{0};
  std::atomic<int> thread_shutdown_flag{0};
  std::atomic<int> initConstructor{0};
};

AlertState& state();

// Runs `body` on a thread of its own that is never joined; a thread that
// cannot be started is not reported.
void StartCollectorThread(void (*body)());
// The collector's wait between two refreshes: `seconds` seconds. The
// collector ends when it returns false.
bool PauseCollector(int seconds);

}  // namespace qvn::alerts::detail
