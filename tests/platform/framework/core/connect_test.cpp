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

// The agent's waiting room is full (another user's flood): it turns the
// owner's connection away before its proof, either once the client's proof
// line came (as the agent makes room) or as soon as it greeted it. A fresh
// connection is tried after a short pause, and the one let through is
// served; one turned away at every try is told of only at the timeout, with
// the refusal.
struct CrowdCase {
  const char* name;
  int turnedAway;  // connections turned away before one is let through
  bool atOnce;     // the refusal follows the greeting before the proof line came
};
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class CrowdedOutTest : public ::testing::TestWithParam<CrowdCase> {};

constexpr char kCrowdedOut[] = "ERR too many connections wait for their token; try again later\n";

TEST_P(CrowdedOutTest, AFreshConnectionIsTriedUntilTheTimeout) {
  const CrowdCase& cc = GetParam();
  const std::string nonce(64, 'e');
  int turnedAway = 0;
  std::string command;
  Stranger agent([&](int first) {
    for (int c = first; c >= 0; c = agent.AcceptNext()) {
      if (turnedAway == cc.turnedAway) {
        if (Stranger::ActAsAgent(c, kToken, agent.port(), nonce)) {
          command = Stranger::Read(c, 1);
          Stranger::Send(c, "END\n");
        }
        ::close(c);
        return;
      }
      ++turnedAway;
      if (cc.atOnce) {
        Stranger::Send(c, "NONCE " + nonce + "\n" + kCrowdedOut);
      } else {
        Stranger::Send(c, "NONCE " + nonce + "\n");
        Stranger::ReadAuth(c);
        Stranger::Send(c, kCrowdedOut);
      }
      ::close(c);
    }
  });
  ASSERT_GT(agent.port(), 0);
  FailingConnect seam{0, 0};
  const auto timeout =
      cc.turnedAway < 0 ? std::chrono::milliseconds(600) : std::chrono::seconds(20);
  std::ostringstream err;
  int fd = -1;
  std::string rest;
  const auto began = std::chrono::steady_clock::now();
  const bool connected = ConnectToAgent(Options(agent.port(), &seam, timeout), &fd, &rest, err);
  const auto took = std::chrono::steady_clock::now() - began;
  if (cc.turnedAway >= 0) {
    ASSERT_TRUE(connected) << err.str();
    EXPECT_EQ(err.str(), "");
    ASSERT_TRUE(qvn::fwclient::SendAll(fd, "ping\n"));
    agent.Join();
    EXPECT_EQ(turnedAway, cc.turnedAway);
    EXPECT_EQ(command, "ping\n");
    ::close(fd);
  } else {
    agent.Join();
    EXPECT_FALSE(connected);
    EXPECT_EQ(fd, -1);
    EXPECT_GT(turnedAway, 1) << "tried again";
    EXPECT_GE(took, timeout);
    EXPECT_EQ(err.str(), "qvnclient: no connection let through by the agent at 127.0.0.1:" +
                             std::to_string(agent.port()) +
                             " within 0.6 seconds (QVN_FW_CONNECT_TIMEOUT); each was turned away "
                             "before its proof (\"ERR too many connections wait for their token; "
                             "try again later\"); the command was not sent\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, CrowdedOutTest,
                         ::testing::Values(CrowdCase{"ThriceAfterTheProofLine", 3, false},
                                           CrowdCase{"ThriceAsSoonAsGreeted", 3, true},
                                           CrowdCase{"AlwaysAfterTheProofLine", -1, false},
                                           CrowdCase{"AlwaysAsSoonAsGreeted", -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
