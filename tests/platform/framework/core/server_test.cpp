// The client port when the system refuses it a connection or a thread: the
// port's seams stand in for accept and for the start of a session's thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "plosk_log.h"
#include "raw_conn.h"
#include "scheduler.h"
#include "test_env.h"

namespace {

using qvn::fwcore::Scheduler;
using qvn::fwcore::Server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PortSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QVN_FW_PORT", "0", 1);
    ::setenv("QVN_FW_TOKENFILE", (dir.path() + "/token").c_str(), 1);
    ::unsetenv("QVN_FW_PORTFILE");
    ::unsetenv("QVN_FW_MAX_SESSIONS");
    logMark = LastLogSeq();
  }
  void TearDown() override {
    if (server) server->stop();
    scheduler.stop();
    for (const char* v : {"QVN_FW_PORT", "QVN_FW_TOKENFILE", "QVN_FW_MAX_SESSIONS"}) ::unsetenv(v);
  }
  void Start(Server::Seams seams) {
    server = std::make_unique<Server>(&scheduler, std::move(seams));
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    ASSERT_TRUE(qvn::fwcore::ReadTokenFile(dir.path() + "/token", &token, &error)) << error;
  }
  // A session that proves itself and asks for the agent's name.
  void SendPing(RawConn& c) { ASSERT_TRUE(c.Send("AUTH " + token + "\nping\n")); }
  static std::uint64_t LastLogSeq() {
    const auto entries = qvn::fw::RecentLog(0, 1000);
    return entries.empty() ? 0 : entries.back().seq;
  }
  // Log entries of `id` since the test began whose text holds `part`.
  size_t Logged(const std::string& id, const std::string& part) {
    size_t n = 0;
    for (const auto& e : qvn::fw::RecentLog(logMark, 1000))
      if (e.id == id && e.text.find(part) != std::string::npos) ++n;
    return n;
  }

  ScratchDir dir;
  Scheduler scheduler{2};
  std::unique_ptr<Server> server;
  std::string token;
  std::uint64_t logMark = 0;
};

TEST_F(PortSeamTest, AcceptOutOfDescriptorsBacksOffInsteadOfSpinning) {
  constexpr size_t kFailures = 4;
  std::mutex mu;
  std::vector<Clock::time_point> calls;
  Server::Seams seams;
  seams.accept = [&](int listenFd) {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(Clock::now());
      n = calls.size();
    }
    if (n <= kFailures) {
      errno = EMFILE;
      return -1;
    }
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  Start(std::move(seams));

  // The connection stays waiting in the backlog through every failure, so the
  // listening socket stays readable: without the back-off the loop would call
  // accept again at once, over and over.
  RawConn c(server->port());
  ASSERT_TRUE(c.ok());
  SendPing(c);
  // Once accept works again the waiting connection is served.
  EXPECT_EQ(c.Line().rfind("TEXT agent", 0), 0u);

  std::lock_guard<std::mutex> lk(mu);
  // One call per failure and one that took the connection: no more.
  ASSERT_EQ(calls.size(), kFailures + 1);
  // Each wait after a failure is at least 50 ms, doubled each time (a poll
  // never ends before its timeout; 5 ms of slack for the clock's rounding).
  for (size_t k = 1; k <= kFailures; ++k) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[k] - calls[k - 1]);
    EXPECT_GE(gap.count(), (50 << (k - 1)) - 5) << "wait after failure " << k;
  }
  // A run of failures is told of once, not once per attempt.
  EXPECT_EQ(Logged("FWK1023E", "cannot accept: Too many open files"), 1u);
}

TEST_F(PortSeamTest, ASessionWhoseThreadCannotStartIsRefusedAndThePortGoesOn) {
  // One session at a time: a refused session that kept its place would keep
  // every later client out.
  ::setenv("QVN_FW_MAX_SESSIONS", "1", 1);
  std::mutex mu;
  int starts = 0;
  Server::Seams seams;
  seams.startThread = [&](std::function<void()> session) {
    std::lock_guard<std::mutex> lk(mu);
    if (++starts == 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    return std::thread(std::move(session));
  };
  Start(std::move(seams));

  RawConn refused(server->port());
  ASSERT_TRUE(refused.ok());
  SendPing(refused);
  const std::string answer = refused.Line();
  EXPECT_EQ(answer, "ERR the agent cannot start a session now; try again later");
  EXPECT_EQ(refused.Line(), "");  // and the connection is closed
  EXPECT_EQ(Logged("FWK1023E", "client session not started"), 1u);

  for (int i = 0; i < 2; ++i) {
    RawConn next(server->port());
    SendPing(next);
    EXPECT_EQ(next.Line().rfind("TEXT agent", 0), 0u) << "session " << i;
    EXPECT_EQ(next.Line(), "END");
  }
  server->stop();
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(starts, 3);
}

}  // namespace
