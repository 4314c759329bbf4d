// A server of one connection for tests of answers the simulator never sends:
// it accepts the open, reads the call and hands the connection to `answer`,
// then waits until the client goes.
#pragma once

#include "wire.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace qvn::testing {

class FakeRfcServer {
 public:
  explicit FakeRfcServer(std::function<void(int fd)> answer) {
    std::string err;
    lfd_ = wire::listenTcp("127.0.0.1", 0, err);
    EXPECT_GE(lfd_, 0) << err;
    if (lfd_ < 0) return;
    port_ = wire::localPort(lfd_);
    thread_ = std::thread([this, answer = std::move(answer)] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      wire::setNonBlocking(fd);
      wire::Frame f;
      wire::readFrame(fd, f, wire::deadlineIn(10));  // open
      wire::Writer w;
      w.u8(0).str("").str("").u32(0).u32(0);
      wire::writeFrame(fd, wire::Msg::OpenReply, w.data(), wire::deadlineIn(10));
      wire::readFrame(fd, f, wire::deadlineIn(10));  // call
      answer(fd);
      wire::readFrame(fd, f, wire::deadlineIn(10));  // until the client goes
      ::close(fd);
    });
  }
  ~FakeRfcServer() {
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
  }
  FakeRfcServer(const FakeRfcServer&) = delete;
  FakeRfcServer& operator=(const FakeRfcServer&) = delete;

  bool listening() const { return lfd_ >= 0; }
  int port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qvn::testing
