// A raw connection to the client port, as any local program could open one.
// The agent's greeting ("NONCE <hex>") is kept apart: Line() returns what
// follows it, Nonce() the nonce, and SendAuthed goes through the handshake as
// qvnclient does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client_auth.h"

class RawConn {
 public:
  explicit RawConn(int port, int rcvbuf = 0) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The nonce of the agent's greeting, "" when the first line was another.
  std::string Nonce() {
    Greet();
    return nonce_;
  }
  // The first line that proves `token` for this connection's greeting, with a
  // fresh nonce of the client's own.
  std::string AuthLine(const std::string& token) {
    std::string error;
    clientNonce_.clear();
    qvn::fwcore::NewToken(&clientNonce_, &error);
    return "AUTH " + qvn::fwcore::ClientProof(token, Nonce(), clientNonce_, port_) + " " +
           clientNonce_ + "\n";
  }
  // The agent's proof for the last AuthLine.
  std::string AgentProofLine(const std::string& token) {
    return "PROOF " + qvn::fwcore::AgentProof(token, Nonce(), clientNonce_, port_);
  }
  // The proof of `token`, then, once the agent has proved it in turn, `text`.
  // False, with nothing more sent and the agent's line left for Line(), when
  // the next line is not the agent's proof.
  bool SendAuthed(const std::string& token, const std::string& text) {
    if (!Send(AuthLine(token)) || !Buffered()) return false;
    const size_t nl = buf_.find('\n');
    if (buf_.substr(0, nl) != AgentProofLine(token)) return false;
    buf_.erase(0, nl + 1);
    return text.empty() || Send(text);
  }
  // The next line after the greeting, "" when the connection ends or 20 s pass.
  std::string Line() {
    Greet();
    if (!Buffered()) return "";
    const size_t nl = buf_.find('\n');
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }

 private:
  // Waits until a whole line is buffered; false when the connection ends or
  // 20 s pass.
  bool Buffered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (buf_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  void Greet() {
    if (greeted_) return;
    greeted_ = true;
    if (!Buffered() || buf_.rfind("NONCE ", 0) != 0) return;
    const size_t nl = buf_.find('\n');
    nonce_ = buf_.substr(6, nl - 6);
    buf_.erase(0, nl + 1);
  }

  int fd_ = -1;
  int port_;
  bool greeted_ = false;
  std::string nonce_;
  std::string clientNonce_;
  std::string buf_;
};
