// The Windows service "qvnagent": its start, its control handler and the
// reports of its state to the service control manager. The Win32 calls go
// through ServiceSystem (service_win32.cpp on Windows, a simulated control
// manager in the tests), the agent through AgentHooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace qvn::win {

inline constexpr char kServiceName[] = "qvnagent";

// Service states, controls and the codes of the status record.
enum : std::uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};
enum : std::uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
};
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kAcceptStopAndShutdown = 0x5;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;

// The system's SERVICE_STATUS.
struct ServiceStatusRecord {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  bool operator==(const ServiceStatusRecord&) const = default;
};

using ThreadHandle = void*;

// The Win32 calls of the service, each returning 0 or the Windows error number.
class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  // RegisterServiceCtrlHandlerA: afterwards the system calls the core's
  // Control for each control.
  virtual std::uint32_t RegisterHandler(const char* serviceName) = 0;
  virtual std::uint32_t SetStatus(const ServiceStatusRecord& status) = 0;
  // The stop event: manual reset, created not signalled.
  virtual std::uint32_t CreateStopEvent() = 0;
  virtual void SetStopEvent() = 0;
  virtual void WaitStopEvent() = 0;
  virtual void CloseStopEvent() = 0;
  virtual std::uint32_t StartThread(std::function<void()> body, ThreadHandle* handle) = 0;
  // True when the thread has ended within `milliseconds`.
  virtual bool WaitThread(ThreadHandle handle, std::uint32_t milliseconds) = 0;
  virtual void CloseThread(ThreadHandle handle) = 0;
  // The system's text of an error number; false when it has none, with
  // the number of that failure (FormatMessage's GetLastError) in *failure.
  virtual bool SystemText(std::uint32_t number, std::string* text, std::uint32_t* failure) = 0;
  [[noreturn]] virtual void ExitProcess(std::uint32_t code) = 0;
};

// The agent as the service runs and stops it.
struct AgentHooks {
  // PlMain(1, {"qvnagent", ""}); its result.
  std::function<int()> run;
  // Shutdown_Flag := 1, the connection closed under the SAP-call lock (with
  // its trace lines), then the framework asked to stop.
  std::function<void()> stop;
};

// Operator messages and trace lines of the service.
class ServiceLog {
 public:
  virtual ~ServiceLog() = default;
  // An error line (message "000", kind "E").
  virtual void Error(const std::string& text) = 0;
  virtual void Trace(unsigned flag, const std::string& text) = 0;
};

struct ServiceTiming {
  // How long a stop waits for the agent thread, and how often it reports
  // STOP_PENDING with the next checkpoint meanwhile.
  std::uint32_t stopWaitMs = 30000;
  std::uint32_t stopStepMs = 1000;
};

class ServiceCore {
 public:
  // `statusLock` is the service lock (ServiceStatusLock): it guards the
  // status record.
  ServiceCore(ServiceSystem& system, AgentHooks agent, ServiceLog& log, std::mutex& statusLock,
              ServiceTiming timing = {});

  // The service entry that the dispatcher calls.
  void ServiceMain();
  // The control handler.
  void Control(std::uint32_t control);

  // Reports one state; ends the process through ErrorHandler when the
  // report fails.
  void SendStatusToSCM(std::uint32_t state, std::uint32_t win32ExitCode, std::uint32_t specificCode,
                       std::uint32_t checkPoint, std::uint32_t waitHint);
  void TerminateService(std::uint32_t win32ExitCode, std::uint32_t specificCode = 0);
  [[noreturn]] void ErrorHandler(const std::string& text, std::uint32_t number);
  // The system text of an error number ("" when it has none, with an error line).
  std::string MessageFromSystem(std::uint32_t number);

  ServiceStatusRecord Status();

 private:
  void RunService();
  // Starts the agent thread; 0 or the Windows error number.
  std::uint32_t InitService();
  void AgentThread();
  void FailStep(const char* label, std::uint32_t number);

  ServiceSystem& system_;
  AgentHooks agent_;
  ServiceLog& log_;
  std::mutex& statusLock_;
  ServiceTiming timing_;
  ServiceStatusRecord status_;  // under statusLock_
  bool registered_ = false;     // the status handle exists
  bool eventCreated_ = false;
  ThreadHandle agentThread_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> agentEnded_{false};
  std::atomic<int> agentResult_{0};
};

}  // namespace qvn::win
