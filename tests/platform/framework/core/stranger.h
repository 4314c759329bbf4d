// A listener on 127.0.0.1 that is not the agent, for tests of what qvnclient
// tells it and believes of it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "client_auth.h"

// A listener on 127.0.0.1 that is not the agent: another user's, on the port
// a planted port file sent the owner's client to. `serve` has its first
// connection.
class Stranger {
 public:
  explicit Stranger(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~Stranger() {
    Join();
    ::close(fd_);
  }
  // Waits for `serve` to end (at once when no client came).
  void Join() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  // The next connection, for `serve` to take (bounded wait); -1 when none came.
  int AcceptNext() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

  // What the client sent, up to `lines` lines or its end (bounded wait).
  static std::string Read(int c, size_t lines) {
    std::string got;
    char buf[512];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{c, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  static void Send(int c, const std::string& text) {
    (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The client's "AUTH <proof> <client nonce>" line, split.
  struct Auth {
    std::string line, proof, clientNonce;
  };
  static Auth ReadAuth(int c) {
    Auth a;
    a.line = Read(c, 1);
    const size_t sp = a.line.find(' ', 5), nl = a.line.find('\n');
    if (a.line.rfind("AUTH ", 0) != 0 || sp == std::string::npos || nl == std::string::npos)
      return a;
    a.proof = a.line.substr(5, sp - 5);
    a.clientNonce = a.line.substr(sp + 1, nl - sp - 1);
    return a;
  }
  // Plays the agent's part of the handshake with `token` on `port`: greets
  // with `nonce` and, when the client's proof holds, proves the token in turn.
  // Whether it did.
  static bool ActAsAgent(int c, const std::string& token, int port, const std::string& nonce) {
    Send(c, "NONCE " + nonce + "\n");
    const Auth a = ReadAuth(c);
    if (a.proof != qvn::fwcore::ClientProof(token, nonce, a.clientNonce, port)) return false;
    Send(c, "PROOF " + qvn::fwcore::AgentProof(token, nonce, a.clientNonce, port) + "\n");
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};
