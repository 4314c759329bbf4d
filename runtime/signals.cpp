// Signals and the stop.
//
// The handlers run on whatever thread the system picks, possibly in the middle
// of a function-module call or while that thread holds a lock of the trace
// service. So they touch no shared state of the agent: CleanUp asks the
// framework to stop (OSK_Shutdown is async-signal-safe) and both pass the
// signal number through a pipe to the reporter thread, which writes the trace
// line. The connection is closed on PlMain's thread once the framework loop
// has returned, under the SAP-call lock.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "osk.h"
#include "qvnruntime.h"
#include "sapaccess.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trcSignals{"qvnmain", "PlMain"};
TRC1_BLOCK trcReporter{"qvnmain", "SignalReporter"};

// The pipe from the handlers to the reporter thread; -1 while there is none.
// Written once before any handler is installed.
int reportPipe[2] = {-1, -1};
std::thread reporterThread;
std::mutex reporterMutex;  // guards reporterThread

// A byte of 0 ends the reporter; a signal number is 1..64; kFlushReporter
// asks the reporter to confirm that it has written everything before it.
constexpr unsigned char kStopReporter = 0;
constexpr unsigned char kFlushReporter = 255;

std::mutex flushMutex;
std::condition_variable flushDone;
unsigned long flushesAnswered = 0;  // under flushMutex

void Notify(int signal) {
  if (reportPipe[1] < 0) return;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: when the reporter is gone and the pipe is full the byte is
  // dropped; the handler never waits.
  ssize_t written;
  do {
    written = write(reportPipe[1], &byte, 1);
  } while (written < 0 && errno == EINTR);
}

// Formats "\t**** Signal (<n>) Detected in qvnagent ****\n" in the handler's
// own buffer, without the stdio library.
size_t FormatSignalLine(int signal, char* out, size_t size) {
  static const char kHead[] = "\t**** Signal (";
  static const char kTail[] = ") Detected in qvnagent ****\n";
  char digits[12];
  size_t count = 0;
  unsigned value = signal < 0 ? static_cast<unsigned>(-signal) : static_cast<unsigned>(signal);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < sizeof digits);
  size_t length = 0;
  auto put = [&](char c) {
    if (length < size) out[length++] = c;
  };
  for (const char* p = kHead; *p; ++p) put(*p);
  if (signal < 0) put('-');
  while (count > 0) put(digits[--count]);
  for (const char* p = kTail; *p; ++p) put(*p);
  return length;
}

void ReporterLoop(int readEnd) {
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = read(readEnd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStopReporter) return;
    if (byte == kFlushReporter) {
      {
        std::lock_guard<std::mutex> hold(flushMutex);
        ++flushesAnswered;
      }
      flushDone.notify_all();
      continue;
    }
    if (TRC1_Flags(&trcReporter) & 0x01)
      TRC1_Printf(&trcReporter, TRC1_POS, "Signal %d captured", byte);
  }
}

bool OpenReportPipe() {
  if (reportPipe[0] >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The write end must never block a handler.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  reportPipe[0] = fds[0];
  reportPipe[1] = fds[1];
  return true;
}

}  // namespace

void CleanUp(int signal) {
  const int savedErrno = errno;
  Notify(signal);
  OSK_Shutdown(1);
  errno = savedErrno;
}

void stacktrace_handler(int signal, siginfo_t*, void*) {
  const int savedErrno = errno;
  Notify(signal);
  char line[64];
  const size_t length = FormatSignalLine(signal, line, sizeof line);
  ssize_t written;
  do {
    written = write(2, line, length);
  } while (written < 0 && errno == EINTR);
  errno = savedErrno;
}

void InstallSignalHandlers() {
  const unsigned flags = TRC1_Flags(&trcSignals);
  {
    std::lock_guard<std::mutex> hold(reporterMutex);
    if (OpenReportPipe() && !reporterThread.joinable()) {
      try {
        reporterThread = std::thread(ReporterLoop, reportPipe[0]);
      } catch (const std::system_error&) {
        // Signals are still handled; only their trace lines are lost.
      }
    }
  }

  if (flags & 0x01) TRC1_Printf(&trcSignals, TRC1_POS, "Setting signal mask.");
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

  static const struct {
    int number;
    const char* text;
  } kStops[] = {{SIGINT, "initializing signal handler for SIGINT"},
                {SIGTERM, "initializing signal handler for SIGTERM"},
                {SIGABRT, "initializing signal handler for SIGABRT"}};
  for (const auto& stop : kStops) {
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    sigaction(stop.number, nullptr, &current);
    // A signal the agent was started with ignored stays ignored (as a
    // background process can be started).
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    if (flags & 0x01) TRC1_Printf(&trcSignals, TRC1_POS, "%s", stop.text);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = CleanUp;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(stop.number, &action, nullptr);
  }

  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  pthread_sigmask(SIG_UNBLOCK, &hangup, nullptr);
  if (flags & 0x01) TRC1_Printf(&trcSignals, TRC1_POS, "initializing signal handler for SIGHUP");
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = stacktrace_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGHUP, &action, nullptr);
}

void FlushSignalReports() {
  std::lock_guard<std::mutex> hold(reporterMutex);
  if (!reporterThread.joinable()) return;
  std::unique_lock<std::mutex> wait(flushMutex);
  const unsigned long target = flushesAnswered + 1;
  const unsigned char flush = kFlushReporter;
  ssize_t written;
  do {
    written = write(reportPipe[1], &flush, 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) return;
  // Bounded: a reporter stuck in the trace service must not hold up the stop.
  flushDone.wait_for(wait, std::chrono::seconds(5), [target] { return flushesAnswered >= target; });
}

void StopSignalReporter() {
  std::thread running;
  {
    std::lock_guard<std::mutex> hold(reporterMutex);
    running = std::move(reporterThread);
  }
  if (!running.joinable()) return;
  // Signal numbers already in the pipe come first, so their lines are
  // written before the reporter ends. The write end stays open: a handler
  // may still run.
  const unsigned char stop = kStopReporter;
  ssize_t written;
  do {
    written = write(reportPipe[1], &stop, 1);
  } while (written < 0 && errno == EINTR);
  running.join();
}
