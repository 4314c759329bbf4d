// A flood of connections as another local user could open them against the
// client port: non-blocking connects as fast as they go, at most HELD open at
// once (the oldest closed for a new one).
//
//   fwcore_port_flood [--half-line] [--reopen] PORT SECONDS [UID|- [COUNT]]
//
// Its connections send nothing; with --half-line each sends the start of a
// proof line ("AUTH 0") and never ends it. With --reopen it keeps HELD open
// and opens a new one for each the agent closes, instead of closing the
// oldest. Run as root with UID, it floods as that user. With COUNT it stops
// opening after that many and holds what it has. Ends after SECONDS, or on
// SIGTERM, printing how many connections it opened.
//
// Every connection is closed with a reset (SO_LINGER 0), also when the process
// ends: a flood of thousands of connections closed the usual way would hold as
// many of the machine's loopback ports in TIME-WAIT for a minute, and other
// programs on the machine could then find no free port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) { g_stop = 1; }

constexpr size_t kHeld = 512;
constexpr std::string_view kHalfLine = "AUTH 0";

// A connection held open, and whether its half line is still to be sent
// (its connect had not completed when it was opened).
struct Held {
  int fd;
  bool unsent;
};

// Sends the half line; false while the connection is not ready for it.
bool SendHalfLine(int fd) {
  return ::send(fd, kHalfLine.data(), kHalfLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
         static_cast<ssize_t>(kHalfLine.size());
}

// Closes (with a reset) the held connections the agent has closed, waiting
// a little for one.
void DropClosed(std::deque<Held>& held, size_t& unsent) {
  std::vector<pollfd> p;
  p.reserve(held.size());
  for (const Held& h : held) p.push_back({h.fd, POLLRDHUP, 0});
  if (::poll(p.data(), p.size(), 100) <= 0) return;
  size_t i = 0;
  std::erase_if(held, [&](const Held& h) {
    if (p[i++].revents == 0) return false;
    unsent -= h.unsent ? 1 : 0;
    ::close(h.fd);
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  bool halfLine = false, reopen = false;
  for (; argc > 1 && std::string_view(argv[1]).starts_with("--"); --argc, ++argv) {
    if (std::string_view(argv[1]) == "--half-line") {
      halfLine = true;
    } else if (std::string_view(argv[1]) == "--reopen") {
      reopen = true;
    } else {
      argc = 0;
      break;
    }
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: fwcore_port_flood [--half-line] [--reopen] PORT SECONDS [UID|- [COUNT]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  const unsigned long count = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0;
  if (argc > 3 && std::string_view(argv[3]) != "-") {
    const auto uid = static_cast<uid_t>(std::atoi(argv[3]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      std::perror("fwcore_port_flood: cannot become the other user");
      return 1;
    }
  }
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGALRM, OnSignal);
  ::alarm(static_cast<unsigned>(std::atoi(argv[2])));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const linger reset{1, 0};
  std::deque<Held> held;
  size_t unsent = 0;  // of the held connections
  unsigned long opened = 0, failed = 0;
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    // Half lines whose connect has completed since, looked for now and then
    // so that connects still pending do not slow the flood.
    const bool holding = count != 0 && opened >= count;
    const bool full = reopen && held.size() >= kHeld;
    if (unsent != 0 && (holding || full || opened % 64 == 0)) {
      for (Held& h : held)
        if (h.unsent && SendHalfLine(h.fd)) {
          h.unsent = false;
          --unsent;
        }
    }
    if (full) {
      DropClosed(held, unsent);
      continue;
    }
    if (holding) {
      // Holds what it has until SIGTERM or SECONDS' alarm.
      if (unsent == 0)
        ::pause();
      else
        ::poll(nullptr, 0, 10);
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      continue;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++failed;
      continue;
    }
    ++opened;
    held.push_back({fd, halfLine && !SendHalfLine(fd)});
    unsent += held.back().unsent ? 1 : 0;
    if (held.size() > kHeld) {
      unsent -= held.front().unsent ? 1 : 0;
      ::close(held.front().fd);
      held.pop_front();
    }
  }
  for (const Held& h : held) ::close(h.fd);
  std::printf("%lu opened, %lu failed\n", opened, failed);
  return 0;
}
