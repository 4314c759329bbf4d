#include "service_core.h"

#include <cstdlib>
#include <utility>

namespace qvn::win {

ServiceCore::ServiceCore(ServiceSystem& system, AgentHooks agent, ServiceLog& log,
                         std::mutex& statusLock, ServiceTiming timing)
    : system_(system),
      agent_(std::move(agent)),
      log_(log),
      statusLock_(statusLock),
      timing_(timing) {}

ServiceStatusRecord ServiceCore::Status() {
  std::lock_guard<std::mutex> hold(statusLock_);
  return status_;
}

std::string ServiceCore::MessageFromSystem(std::uint32_t number) {
  log_.Trace(0x40, "MessageFromSystem: entry, error number " + std::to_string(number));
  std::string text;
  std::uint32_t failure = 0;
  if (system_.SystemText(number, &text, &failure)) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  } else {
    // The number of FormatMessage's own failure: the caller's line
    // already gives the number that was asked about.
    log_.Error("MessageFromSystem: FormatMessage Result:" + std::to_string(failure));
    text.clear();
  }
  log_.Trace(0x40, "MessageFromSystem: exit");
  return text;
}

void ServiceCore::ErrorHandler(const std::string& text, std::uint32_t number) {
  log_.Error("ErrorHandler: " + text);
  const std::string systemText = MessageFromSystem(number);
  log_.Error("ErrorHandler: Error Number: " + std::to_string(number) + ":" + systemText);
  system_.ExitProcess(number);
  std::abort();  // ExitProcess does not return
}

void ServiceCore::SendStatusToSCM(std::uint32_t state, std::uint32_t win32ExitCode,
                                  std::uint32_t specificCode, std::uint32_t checkPoint,
                                  std::uint32_t waitHint) {
  log_.Trace(0x40, "SendStatusToSCM: entry, state " + std::to_string(state));
  std::uint32_t failure;
  {
    std::lock_guard<std::mutex> hold(statusLock_);
    ServiceStatusRecord status = status_;
    status.serviceType = kServiceWin32OwnProcess;
    status.currentState = state;
    status.controlsAccepted = state == kServiceRunning ? kAcceptStopAndShutdown : 0;
    status.win32ExitCode = specificCode != 0 ? kErrorServiceSpecific : win32ExitCode;
    status.serviceSpecificExitCode = specificCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    status_ = status;
    // The service's own record of what it reports, written first: the
    // process may end as soon as STOPPED is reported.
    log_.Trace(0x01, "Status reported: state " + std::to_string(state) + ", win32 exit code " +
                         std::to_string(status.win32ExitCode) + ", specific code " +
                         std::to_string(specificCode) + ", checkpoint " +
                         std::to_string(checkPoint) + ", wait hint " + std::to_string(waitHint));
    failure = system_.SetStatus(status);
  }
  if (failure != 0) ErrorHandler("SetServiceStatus", failure);
  log_.Trace(0x40, "SendStatusToSCM: exit");
}

void ServiceCore::TerminateService(std::uint32_t win32ExitCode, std::uint32_t specificCode) {
  log_.Trace(0x40, "TerminateService: entry, win32 exit code " + std::to_string(win32ExitCode));
  if (eventCreated_) {
    system_.CloseStopEvent();
    eventCreated_ = false;
  }
  if (registered_) SendStatusToSCM(kServiceStopped, win32ExitCode, specificCode, 0, 0);
  if (agentThread_ != nullptr) {
    system_.CloseThread(agentThread_);
    agentThread_ = nullptr;
  }
  log_.Trace(0x40, "TerminateService: exit");
}

void ServiceCore::FailStep(const char* label, std::uint32_t number) {
  log_.Trace(0x80, label);
  log_.Trace(0x80, "Error number " + std::to_string(number) + " : " + MessageFromSystem(number));
  TerminateService(number);
}

void ServiceCore::AgentThread() {
  agentResult_.store(agent_.run());
  agentEnded_.store(true);
  // Wakes ServiceMain: a stop that it did not ask for ends the service.
  system_.SetStopEvent();
}

std::uint32_t ServiceCore::InitService() {
  log_.Trace(0x40, "InitService: entry");
  const std::uint32_t rc = system_.StartThread([this] { AgentThread(); }, &agentThread_);
  if (rc != 0) agentThread_ = nullptr;
  log_.Trace(0x40, "InitService: exit, result " + std::to_string(rc));
  return rc;
}

void ServiceCore::ServiceMain() {
  log_.Trace(0x40, "ServiceMain: entry");
  // Every way out of the service, a failed step too, writes the exit line.
  RunService();
  log_.Trace(0x40, "ServiceMain: exit");
}

void ServiceCore::RunService() {
  std::uint32_t rc = system_.RegisterHandler(kServiceName);
  if (rc != 0) return FailStep("RegisterServiceCtrlHandler:", rc);
  registered_ = true;
  SendStatusToSCM(kServiceStartPending, 0, 0, 1, 2000);
  rc = system_.CreateStopEvent();
  if (rc != 0) return FailStep("CreateEvent:", rc);
  eventCreated_ = true;
  SendStatusToSCM(kServiceStartPending, 0, 0, 2, 5000);
  rc = InitService();
  if (rc != 0) return FailStep("InitService:", rc);
  SendStatusToSCM(kServiceRunning, 0, 0, 0, 0);

  system_.WaitStopEvent();

  if (!stopRequested_.load() && agentEnded_.load()) {
    // The agent ended by itself: report it as the service's own error, so
    // that the control manager's recovery can start it again.
    log_.Trace(0x80, "ServiceMain: the agent ended without a stop request, result " +
                         std::to_string(agentResult_.load()));
    TerminateService(kErrorServiceSpecific, static_cast<std::uint32_t>(agentResult_.load()));
    return;
  }
  agent_.stop();
  // Bounded wait for the agent thread, with a rising checkpoint so that the
  // control manager sees progress.
  std::uint32_t checkPoint = 3;
  for (std::uint32_t waited = 0; waited < timing_.stopWaitMs; waited += timing_.stopStepMs) {
    if (system_.WaitThread(agentThread_, timing_.stopStepMs)) break;
    SendStatusToSCM(kServiceStopPending, 0, 0, checkPoint++, 2 * timing_.stopStepMs);
  }
  TerminateService(0);
}

void ServiceCore::Control(std::uint32_t control) {
  log_.Trace(0x40, "ServiceCtrlHandler: entry, control " + std::to_string(control));
  switch (control) {
    case kControlStop: {
      SendStatusToSCM(kServiceStopPending, 0, 0, 1, 1000);
      stopRequested_.store(true);
      // Both pending reports go out before ServiceMain is woken: once it
      // runs it may report STOPPED at once, and a STOP_PENDING after that
      // would tell the control manager the service is stopping again.
      SendStatusToSCM(kServiceStopPending, 0, 0, 2, 0);
      ThreadHandle stopThread = nullptr;
      if (system_.StartThread([this] { system_.SetStopEvent(); }, &stopThread) == 0)
        system_.CloseThread(stopThread);
      else
        system_.SetStopEvent();
      break;
    }
    case kControlShutdown:
      SendStatusToSCM(kServiceStopped, 0, 0, 0, 0);
      // The process ends here: the exit line goes first.
      log_.Trace(0x40, "ServiceCtrlHandler: exit");
      system_.ExitProcess(0);
      std::abort();  // ExitProcess does not return
    default: {
      std::uint32_t state;
      {
        std::lock_guard<std::mutex> hold(statusLock_);
        state = status_.currentState;
      }
      SendStatusToSCM(state, 0, 0, 0, 0);
      break;
    }
  }
  log_.Trace(0x40, "ServiceCtrlHandler: exit");
}

}  // namespace qvn::win
