// A flood of connections that never send anything, as another local user
// could open them against the client port: non-blocking connects as fast as
// they go, at most HELD open at once (the oldest closed for a new one).
//
//   fwcore_port_flood PORT SECONDS [UID|- [COUNT]]
//
// Run as root with UID, it floods as that user. With COUNT it stops opening
// after that many and holds what it has. Ends after SECONDS, or on SIGTERM,
// printing how many connections it opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>

namespace {

volatile sig_atomic_t g_stop = 0;
extern "C" void OnSignal(int) { g_stop = 1; }

constexpr size_t kHeld = 512;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fwcore_port_flood PORT SECONDS [UID|- [COUNT]]\n");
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
  std::deque<int> held;
  unsigned long opened = 0, failed = 0;
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    if (count != 0 && opened >= count) {
      ::pause();  // holds what it has until SIGTERM or SECONDS' alarm
      continue;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      ++failed;
      continue;
    }
    ++opened;
    held.push_back(fd);
    if (held.size() > kHeld) {
      ::close(held.front());
      held.pop_front();
    }
  }
  for (int fd : held) ::close(fd);
  std::printf("%lu opened, %lu failed\n", opened, failed);
  return 0;
}
