// ServiceSystem over the Win32 service control manager, events and threads.
#pragma once

#include "service_core.h"

namespace qvn::win {

class Win32ServiceSystem : public ServiceSystem {
 public:
  // The core whose Control the registered handler calls (one per process).
  void SetControlTarget(ServiceCore* core);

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

 private:
  void* statusHandle_ = nullptr;
  void* stopEvent_ = nullptr;
};

// Runs the dispatcher for the one service `name` whose entry is `serviceMain`.
// Returns 0 when the dispatcher returned, else the Windows error number.
std::uint32_t RunServiceDispatcher(const char* name, void (*serviceMain)());

}  // namespace qvn::win
