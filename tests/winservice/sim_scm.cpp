/*
 * Plays the control manager in memory: it records status reports, keeps the stop event as two
 * flags and runs service threads as real threads. One mutex guards this state, and one condition
 * variable wakes those waiting for a report, the event or the end of a thread, each testing its
 * own condition. A step whose error field is not 0 returns that number and changes none of the
 * guarded state.
 */
#include "sim_scm.h"

namespace qvn::win::testing {

SimulatedScm::~SimulatedScm() { JoinAll(); }

// Joins without holding mutex_, which each thread needs at its end to set `done`; holding it here
// would deadlock.
void SimulatedScm::JoinAll() {
  for (Thread& t : threads_)
    if (t.thread.joinable()) t.thread.join();
}

std::vector<ServiceStatusRecord> SimulatedScm::Reports() {
  std::lock_guard<std::mutex> hold(mutex_);
  return reports_;
}

bool SimulatedScm::WaitForState(std::uint32_t state) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::seconds(10), [&] {
    // Searches the whole history, so a state that has already passed counts as well.
    for (const auto& r : reports_)
      if (r.currentState == state) return true;
    return false;
  });
}

int SimulatedScm::OpenThreadHandles() {
  std::lock_guard<std::mutex> hold(mutex_);
  int open = 0;
  for (const Thread& t : threads_) open += t.handleOpen ? 1 : 0;
  return open;
}

bool SimulatedScm::EventOpen() {
  std::lock_guard<std::mutex> hold(mutex_);
  return eventCreated_;
}

std::uint32_t SimulatedScm::RegisterHandler(const char* serviceName) {
  registeredName = serviceName;
  return registerError;
}

std::uint32_t SimulatedScm::SetStatus(const ServiceStatusRecord& status) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (statusError != 0) return statusError;
  reports_.push_back(status);
  changed_.notify_all();
  return 0;
}

std::uint32_t SimulatedScm::CreateStopEvent() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (eventError != 0) return eventError;
  eventCreated_ = true;
  eventSet_ = false;
  return 0;
}

void SimulatedScm::SetStopEvent() {
  std::lock_guard<std::mutex> hold(mutex_);
  eventSet_ = true;
  changed_.notify_all();
}

void SimulatedScm::WaitStopEvent() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The event stays set after a wait, so later waits return at once until CreateStopEvent clears
  // it.
  changed_.wait(hold, [&] { return eventSet_; });
}

void SimulatedScm::CloseStopEvent() {
  std::lock_guard<std::mutex> hold(mutex_);
  eventCreated_ = false;
}

std::uint32_t SimulatedScm::StartThread(std::function<void()> body, ThreadHandle* handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (threadError != 0) return threadError;
  threads_.emplace_back();
  // The handle is the address of the list element. A std::list keeps it valid when more threads
  // are added.
  Thread* t = &threads_.back();
  t->thread = std::thread([this, t, body = std::move(body)] {
    // The body must not let an exception out, ProcessExit included, as that would end the test
    // program.
    body();
    std::lock_guard<std::mutex> done(mutex_);
    t->done = true;
    changed_.notify_all();
  });
  *handle = t;
  return 0;
}

bool SimulatedScm::WaitThread(ThreadHandle handle, std::uint32_t milliseconds) {
  Thread* t = static_cast<Thread*>(handle);
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return t->done; });
}

void SimulatedScm::CloseThread(ThreadHandle handle) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Only marks the handle as closed. The thread runs on and is still joined by JoinAll.
  static_cast<Thread*>(handle)->handleOpen = false;
}

bool SimulatedScm::SystemText(std::uint32_t number, std::string* text, std::uint32_t* failure) {
  if (!haveSystemText) {
    *failure = systemTextError;
    return false;
  }
  *text = "system text of " + std::to_string(number) + "\r\n";
  return true;
}

void SimulatedScm::ExitProcess(std::uint32_t code) { throw ProcessExit{code}; }

}  // namespace qvn::win::testing
