// The server side of the RFC wire protocol: the input is what a peer sends
// the simulated SAP system, on an application server's port or (first byte
// odd) on the message server's. The simulator must answer or disconnect,
// never crash.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz_util.h"
#include "sapsim.h"
#include "wire.h"

namespace {

qvn::sapsim::SapSim& Sim() {
  static qvn::sapsim::SapSim* sim = [] {
    qvn::sapsim::Options opts;
    opts.ephemeral = true;
    opts.controlPort = -1;
    auto* s = new qvn::sapsim::SapSim(opts);
    std::string error;
    if (!s->start(error)) {
      std::fprintf(stderr, "sapsim: %s\n", error.c_str());
      std::abort();
    }
    return s;
  }();
  return *sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qvn::sapsim::SapSim& sim = Sim();
  int port = 0;
  std::string host = "127.0.0.1";
  if (data[0] & 1) {
    port = sim.messageServerPort();
  } else {
    for (const auto& l : sim.listeners())
      if (l.name != "msgserver" && l.name != "control") {
        port = l.port;
        host = l.host;
        break;
      }
  }
  std::string err;
  const int fd = qvn::wire::connectTcp(host, port, qvn::wire::deadlineIn(5), err);
  if (fd < 0) {
    std::fprintf(stderr, "connect: %s\n", err.c_str());
    std::abort();
  }
  // Send all, then read whatever comes back until the simulator closes (or
  // a short time passes: it may wait for the rest of a frame).
  const auto deadline = qvn::wire::deadlineIn(2);
  size_t sent = 1;
  bool shut = false;
  char buf[65536];
  for (;;) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - qvn::wire::Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // The simulator's journal keeps every event of the run; emptied after each
  // input, it holds nothing from one input to the next (libFuzzer checks for
  // leaks after every input whose allocations and frees do not pair up).
  sim.journal().clear();
  return 0;
}
