/*
 * Implements the service's system calls on Win32 and adapts its C callbacks to C++ objects. The
 * dispatcher stores the entry function and hands control to Windows, which calls back into it;
 * registering the handler then routes controls to the chosen core. That target must be set before
 * controls arrive, since without one they are dropped.
 */
#include "service_win32.h"

#include <windows.h>

#include <memory>

namespace qvn::win {
namespace {

// Neither callback signature used here has a context argument, so the targets live in globals, one
// per process.
ServiceCore* controlTarget = nullptr;
void (*dispatchedMain)() = nullptr;

void WINAPI ControlHandler(DWORD control) {
  if (controlTarget != nullptr) controlTarget->Control(control);
}

void WINAPI DispatchedServiceMain(DWORD, LPSTR*) { dispatchedMain(); }

DWORD WINAPI ThreadBody(LPVOID argument) {
  // Takes ownership of the heap copy made by StartThread and frees it when the body ends.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return 0;
}

}  // namespace

void Win32ServiceSystem::SetControlTarget(ServiceCore* core) { controlTarget = core; }

std::uint32_t Win32ServiceSystem::RegisterHandler(const char* serviceName) {
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA(serviceName, ControlHandler);
  if (handle == nullptr) return GetLastError();
  statusHandle_ = reinterpret_cast<void*>(handle);
  return 0;
}

std::uint32_t Win32ServiceSystem::SetStatus(const ServiceStatusRecord& s) {
  SERVICE_STATUS status{
      s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode,
      s.checkPoint,  s.waitHint};
  if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(statusHandle_), &status))
    return GetLastError();
  return 0;
}

std::uint32_t Win32ServiceSystem::CreateStopEvent() {
  // Manual reset keeps the event signalled, so a stop set before the wait begins is not lost.
  stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return stopEvent_ == nullptr ? GetLastError() : 0;
}

void Win32ServiceSystem::SetStopEvent() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
}

void Win32ServiceSystem::WaitStopEvent() { WaitForSingleObject(stopEvent_, INFINITE); }

void Win32ServiceSystem::CloseStopEvent() {
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  // Once cleared, later SetStopEvent calls do nothing.
  stopEvent_ = nullptr;
}

std::uint32_t Win32ServiceSystem::StartThread(std::function<void()> body, ThreadHandle* handle) {
  auto* owned = new std::function<void()>(std::move(body));
  HANDLE thread = CreateThread(nullptr, 0, ThreadBody, owned, 0, nullptr);
  if (thread == nullptr) {
    // Saved before the delete, which could change the last error. The thread never started, so the
    // body must be freed here.
    const DWORD error = GetLastError();
    delete owned;
    return error;
  }
  *handle = thread;
  return 0;
}

bool Win32ServiceSystem::WaitThread(ThreadHandle handle, std::uint32_t milliseconds) {
  // A timeout and a failed wait both give false.
  return WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0;
}

void Win32ServiceSystem::CloseThread(ThreadHandle handle) { CloseHandle(handle); }

bool Win32ServiceSystem::SystemText(std::uint32_t number, std::string* text,
                                    std::uint32_t* failure) {
  char buffer[1024] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
  if (length == 0) {
    *failure = GetLastError();
    return false;
  }
  text->assign(buffer, length);
  return true;
}

// The leading :: selects the Win32 function; without it the method would call itself.
void Win32ServiceSystem::ExitProcess(std::uint32_t code) { ::ExitProcess(code); }

std::uint32_t RunServiceDispatcher(const char* name, void (*serviceMain)()) {
  dispatchedMain = serviceMain;
  char serviceName[64] = {};
  // Copies at most 63 characters plus the terminator into the writable buffer that the table
  // needs.
  lstrcpynA(serviceName, name, sizeof serviceName);
  SERVICE_TABLE_ENTRYA table[] = {{serviceName, DispatchedServiceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so a return of 0 comes only after its whole run.
  if (!StartServiceCtrlDispatcherA(table)) return GetLastError();
  return 0;
}

}  // namespace qvn::win
