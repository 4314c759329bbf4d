// The framework's pool of sampling threads: tasks run at a due time on one of
// a fixed number of workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qvn::fwcore {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Scheduler(int threads);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `run` on a worker once `due` has come. When the scheduler stops before
  // the task ran, `cancel` (if any) is called instead, on the stopping thread.
  // false (and neither is called) once stop() has begun.
  bool post(std::function<void()> run, std::function<void()> cancel = nullptr,
            Clock::time_point due = Clock::now());
  // Takes no new tasks, lets running ones finish, cancels the queued ones and
  // joins the workers. Idempotent.
  void stop();
  int threads() const { return static_cast<int>(workers_.size()); }

 private:
  struct Task {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void()> run;
    std::function<void()> cancel;
  };
  static bool Later(const Task& a, const Task& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> heap_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Samples request `handle` at `due` and then every `interval` seconds while it
// stays open; with interval 0 one sample, after which the request is closed
// when closeAfter is set.
void SchedulePeriodic(Scheduler& scheduler, unsigned handle, int interval,
                      Scheduler::Clock::time_point due, bool closeAfter);

// What the client port asks of the system for each connection, replaceable
// by tests that make it fail: taking a connection off the listening socket
// (-1 with the socket error of sock::lastError() on failure: errno, as
// accept4), starting the thread of a session (throws std::system_error on
// failure, as std::thread does), and a session's write to its client (as
// sock::sendSome). Each may also throw, as anything the port does may
// (std::bad_alloc): the connection at hand ends, or the accept thread pauses,
// and the port goes on. A connection has tokenWait to send its
// token; at most maxWaiting connections wait at once (on Windows at most 62),
// the oldest dropped for a new one. Refused connections are logged once and
// then counted: the count is logged every refusalLogInterval.
struct ServerSeams {
  std::function<int(int listenFd)> accept;
  std::function<std::thread(std::function<void()> session)> startThread;
  using Send = std::function<long(int fd, const void* data, size_t size, int flags)>;
  Send send;
  std::chrono::milliseconds tokenWait = std::chrono::seconds(5);
  size_t maxWaiting = 128;
  std::chrono::milliseconds refusalLogInterval = std::chrono::minutes(1);
};

// The client port (server.cpp, which names the files of its parts).
class Server {
 public:
  using Seams = ServerSeams;
  explicit Server(Scheduler* scheduler, Seams seams = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Binds 127.0.0.1:<QVN_FW_PORT> (default 17831; 0 picks a free port; "off"
  // disables the port) and starts serving. When QVN_FW_PORTFILE is set, the port
  // number is written there once the port listens. false with *error when the
  // port cannot be opened (the framework runs on without it).
  bool start(std::string* error);
  // Stops accepting, ends every connection's command and joins their threads.
  void stop();
  int port() const { return port_; }

 private:
  struct Impl;
  Impl* impl_;
  int port_ = 0;
};

inline constexpr int kDefaultClientPort = 17831;

}  // namespace qvn::fwcore
