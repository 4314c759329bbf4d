// qvnclient's way to the agent, with connection attempts the system refuses
// put in through its connect().
#include "connect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "stranger.h"

namespace {

using qvn::fwclient::ConnectOptions;
using qvn::fwclient::ConnectToAgent;

const std::string kToken(64, 'a');

// The system's connect(), failing with `error` the first `failures` times.
struct FailingConnect {
  int error;
  int failures;
  std::atomic<int> calls{0};
  int operator()(int fd, const sockaddr* addr, socklen_t size) {
    if (calls++ < failures) {
      errno = error;
      return -1;
    }
    return ::connect(fd, addr, size);
  }
};

ConnectOptions Options(int port, FailingConnect* seam, std::chrono::milliseconds timeout) {
  ConnectOptions o;
  o.port = port;
  o.token = kToken;
  o.timeout = timeout;
  o.connect = [seam](int fd, const sockaddr* addr, socklen_t size) {
    return (*seam)(fd, addr, size);
  };
  return o;
}

// Every loopback port of the machine held by a flood: the attempts the system
// had no port for are tried again within the timeout, as ports come free.
TEST(ConnectTest, NoLocalPortFreeIsTriedAgainWithinTheTimeout) {
  std::string command;
  Stranger agent([&](int c) {
    if (!Stranger::ActAsAgent(c, kToken, agent.port(), std::string(64, 'e'))) return;
    command = Stranger::Read(c, 1);
    Stranger::Send(c, "END\n");
  });
  ASSERT_GT(agent.port(), 0);
  FailingConnect seam{EADDRNOTAVAIL, 3};
  std::ostringstream err;
  int fd = -1;
  std::string rest;
  ASSERT_TRUE(
      ConnectToAgent(Options(agent.port(), &seam, std::chrono::seconds(20)), &fd, &rest, err))
      << err.str();
  EXPECT_EQ(seam.calls.load(), 4);
  ASSERT_TRUE(qvn::fwclient::SendAll(fd, "ping\n"));
  agent.Join();
  EXPECT_EQ(command, "ping\n");
  ::close(fd);
}

TEST(ConnectTest, NoLocalPortFreeUntilTheTimeoutIsSaid) {
  FailingConnect seam{EADDRNOTAVAIL, 1 << 30};
  std::ostringstream err;
  int fd = -1;
  std::string rest;
  EXPECT_FALSE(ConnectToAgent(Options(1, &seam, std::chrono::milliseconds(300)), &fd, &rest, err));
  EXPECT_EQ(fd, -1);
  EXPECT_GT(seam.calls.load(), 1);
  EXPECT_EQ(err.str(),
            "qvnclient: no connection to the agent at 127.0.0.1:1 within 0.3 seconds "
            "(QVN_FW_CONNECT_TIMEOUT); the system had no local port free for one (" +
                std::string(std::strerror(EADDRNOTAVAIL)) + ")\n");
}

// Nothing listens: said at once, not tried again.
TEST(ConnectTest, ARefusedConnectionEndsAtOnce) {
  FailingConnect seam{ECONNREFUSED, 1 << 30};
  std::ostringstream err;
  int fd = -1;
  std::string rest;
  EXPECT_FALSE(ConnectToAgent(Options(1, &seam, std::chrono::seconds(20)), &fd, &rest, err));
  EXPECT_EQ(seam.calls.load(), 1);
  EXPECT_EQ(err.str(), "qvnclient: no agent at 127.0.0.1:1: " +
                           std::string(std::strerror(ECONNREFUSED)) + "\n");
}

}  // namespace
