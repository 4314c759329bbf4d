// The client side of the RFC wire protocol: the input is what an application
// server answers the RFC library (the answer to the open, then the answer to
// a call). The library must fail the open or the call, never crash.
//
// The peer never sends a FIN and ends each connection with a reset
// (CloseWithReset): the library sends each request before it reads its
// answer, so once it has sent more whole requests than the input holds whole
// answers it waits for one that is not coming, and the reset ends that wait
// as the end of the stream would, without leaving the connection in
// TIME-WAIT.
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fuzz_util.h"
#include "fuzz_wire.h"
#include "saprfc.h"
#include "wire.h"

namespace {

// A peer on a loopback port that answers each connection with the current
// input.
struct Peer {
  std::mutex m;
  std::condition_variable cv;
  std::string answer;
  int served = 0;
  int port = 0;
  int listenFd = -1;

  Peer() {
    std::string err;
    listenFd = qvn::wire::listenTcp("127.0.0.1", 0, err);
    if (listenFd < 0) {
      std::fprintf(stderr, "listen: %s\n", err.c_str());
      std::abort();
    }
    port = qvn::wire::localPort(listenFd);
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    for (;;) {
      pollfd lp{listenFd, POLLIN, 0};
      if (::poll(&lp, 1, -1) <= 0) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string out;
      {
        std::lock_guard lk(m);
        out = answer;
      }
      // Whatever the library asks, it gets the input, at once; it is read
      // until the library hangs up or waits for an answer past the input's.
      const size_t answers = qvn::fuzz::WholeMessages(out);
      std::string asked;
      qvn::fuzz::Exchange(fd, out, &asked, qvn::wire::deadlineIn(5), [&](std::string_view got) {
        return qvn::fuzz::WholeMessages(got) > answers;
      });
      qvn::fuzz::CloseWithReset(fd);
      std::lock_guard lk(m);
      ++served;
      cv.notify_all();
    }
  }
};

Peer& ThePeer() {
  static Peer* peer = [] {
    setenv("QVN_RFC_TIMEOUT", "2", 1);
    return new Peer;
  }();
  return *peer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peer& peer = ThePeer();
  int before;
  {
    std::lock_guard lk(peer.m);
    peer.answer.assign(reinterpret_cast<const char*>(data), size);
    before = peer.served;
  }
  const std::string connect = "ASHOST=127.0.0.1 GWSERV=" + std::to_string(peer.port);
  try {
    RFC_ERROR_INFO_EX info{};
    RFC_HANDLE h = RfcOpenEx(connect.c_str(), &info);
    if (h != RFC_HANDLE_NULL) {
      int number = 0;
      char text[40] = {0};
      RFC_PARAMETER importing[] = {{"NUMBER", 6, TYPC_INT, sizeof number, &number},
                                   {"TEXT", 4, TYPC_CHAR, sizeof text, text},
                                   {nullptr, 0, 0, 0, nullptr}};
      RFC_TABLE tables[] = {
          {"ROWS", 4, 0, 24, ItCreate("ROWS", 24, 0, 0), RFC_ITMODE_BYREFERENCE, 0},
          {nullptr, 0, 0, 0, nullptr, 0, 0}};
      char* exception = nullptr;
      try {
        RfcCallReceive(h, "/VANTOR/FUZZ", nullptr, importing, tables, &exception);
      } catch (...) {
      }
      ItDelete(tables[0].ithandle);
      RfcClose(h);
    }
  } catch (...) {
  }
  // The peer is done with this input before the next one replaces it.
  std::unique_lock lk(peer.m);
  peer.cv.wait_for(lk, std::chrono::seconds(10), [&] { return peer.served > before; });
  return 0;
}
