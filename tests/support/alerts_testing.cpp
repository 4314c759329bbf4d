// The alert collector's thread and pause in a test program: in place of
// tables/collect's qvn02agt_thread.cpp, which the program then leaves out.
// The pause ends when a test asks for a refresh or for the stop.
#include "alerts_testing.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/alert_state.h"

namespace {

// Hands refreshes from a test to the collector thread through three counters under one lock.
// RefreshNow raises asked, PauseCollector copies asked into taken as it lets the body go on, and
// the next pause or the thread's end copies taken into ended. So ended <= taken <= asked holds,
// and a caller waits until ended reaches its own number. ResetAlertsForTests first stops the
// thread and waits for it, then clears the counters and the alert state.
struct Control {
  std::mutex lock;
  std::condition_variable cv;
  int running = 0;
  bool stop = false;
  std::uint64_t asked = 0;  // refreshes asked for
  std::uint64_t taken = 0;  // of those, taken by the collector
  std::uint64_t ended = 0;  // of those, whose refresh has ended
};

Control& control() {
  // Never deleted, so a detached thread still running at program exit finds the mutex and
  // condition variable alive.
  static Control* c = new Control;
  return *c;
}

}  // namespace

namespace qvn::alerts::detail {

void StartCollectorThread(void (*body)()) {
  Control& c = control();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    // Counted before the thread exists, so RefreshNow right after the start already sees a
    // collector. The catch below takes the count back when no thread could be made.
    ++c.running;
  }
  try {
    std::thread([body] {
      body();
      Control& c = control();
      {
        std::lock_guard<std::mutex> guard(c.lock);
        --c.running;
        // A body that returns without another pause ends its last refresh here, which wakes the
        // RefreshNow waiting for it.
        c.ended = c.taken;
      }
      c.cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(c.lock);
    --c.running;
  }
}

bool PauseCollector(int seconds) {
  Control& c = control();
  std::unique_lock<std::mutex> lock(c.lock);
  c.ended = c.taken;  // the refresh taken last has ended
  c.cv.notify_all();
  // A request made during a refresh leaves asked above taken, so this wait ends at once. Requests
  // merge: with asked 5 and taken 3, one refresh sets taken to 5 and answers both callers.
  c.cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return c.asked != c.taken || c.stop; });
  if (c.stop) return false;
  c.taken = c.asked;
  return true;
}

}  // namespace qvn::alerts::detail

namespace qvn::alerts {

bool RefreshNow(std::chrono::milliseconds timeout) {
  Control& c = control();
  std::unique_lock<std::mutex> lock(c.lock);
  if (c.running == 0) return false;
  const std::uint64_t want = ++c.asked;
  c.cv.notify_all();
  return c.cv.wait_for(lock, timeout, [&] { return c.ended >= want; });
}

bool CollectorRunning() {
  Control& c = control();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.running > 0;
}

bool WaitCollectorStopped(std::chrono::milliseconds timeout) {
  Control& c = control();
  std::unique_lock<std::mutex> lock(c.lock);
  return c.cv.wait_for(lock, timeout, [&] { return c.running == 0; });
}

void ResetAlertsForTests() {
  Control& c = control();
  {
    std::unique_lock<std::mutex> lock(c.lock);
    c.stop = true;
    c.cv.notify_all();
    // No timeout here: the body must return once PauseCollector gives false. Clearing stop before
    // running is 0 could let the collector miss it.
    c.cv.wait(lock, [&] { return c.running == 0; });
    c.stop = false;
    c.asked = c.taken = c.ended = 0;
  }
  using detail::kTextSize;
  detail::AlertState& s = detail::state();
  {
    std::lock_guard<std::mutex> refresh(s.refreshLock);
    std::memset(&s.qvnalertsData_Sit, 0, sizeof s.qvnalertsData_Sit);
    s.newDown = 0;
    s.newRestart = 0;
    s.lastOrigin[0] = s.lastInstance[0] = s.lastSysid[0] = '\0';
  }
  {
    std::lock_guard<std::mutex> guard(s.cacheLock);
    s.qvnalertsList.clear();
  }
  {
    std::lock_guard<std::mutex> guard(s.textLock);
    s.alrseverity = 2;
    std::snprintf(s.alrclass, kTextSize, "%s", "System");
    std::snprintf(s.message, kTextSize, "%s", "Lost connection to R/3 system");
    std::snprintf(s.message_restart, kTextSize, "%s", "Reconnect to R/3 system");
  }
  s.sleeptime.store(180);
  s.data_collected_flag.store(0);
  s.thread_shutdown_flag.store(0);
  s.initConstructor.store(0);
}

}  // namespace qvn::alerts
