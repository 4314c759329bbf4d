// A simulated service control manager behind ServiceSystem: records every
// status report, runs threads for real, and lets a test make any step fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_core.h"

namespace qvn::win::testing {

// ExitProcess of the simulation: thrown, so that the test sees the code.
struct ProcessExit {
  std::uint32_t code;
};

class SimulatedScm : public ServiceSystem {
 public:
  // Failures to simulate (0: the call works).
  std::uint32_t registerError = 0, eventError = 0, threadError = 0, statusError = 0;
  bool haveSystemText = true;
  // What FormatMessage's failure reports when there is no system text.
  std::uint32_t systemTextError = 317;

  ~SimulatedScm() override;

  std::vector<ServiceStatusRecord> Reports();
  // Waits (at most 10 s) until a report of `state` was made.
  bool WaitForState(std::uint32_t state);
  int OpenThreadHandles();
  // Waits for every thread that was started to end.
  void JoinAll();
  bool EventOpen();

  std::uint32_t RegisterHandler(const char* serviceName) override;
  std::uint32_t SetStatus(const ServiceStatusRecord& status) override;
  std::uint32_t CreateStopEvent() override;
  void SetStopEvent() override;
  void WaitStopEvent() override;
  void CloseStopEvent() override;
  std::uint32_t StartThread(std::function<void()> body, ThreadHandle* handle) override;
  bool WaitThread(ThreadHandle handle, std::uint32_t milliseconds) override;
  void CloseThread(ThreadHandle handle) override;
  bool SystemText(std::uint32_t number, std::string* text, std::uint32_t* failure) override;
  [[noreturn]] void ExitProcess(std::uint32_t code) override;

  std::string registeredName;

 private:
  struct Thread {
    std::thread thread;
    bool done = false;
    bool handleOpen = true;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceStatusRecord> reports_;
  bool eventCreated_ = false, eventSet_ = false;
  std::list<Thread> threads_;
};

}  // namespace qvn::win::testing
