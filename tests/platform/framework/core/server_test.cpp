// The client port when the system refuses it a connection or a thread: the
// port's seams stand in for accept and for the start of a session's thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "plosk_log.h"
#include "port_seams.h"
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
    for (const char* v :
         {"QVN_FW_PORT", "QVN_FW_TOKENFILE", "QVN_FW_MAX_SESSIONS", "QVN_FW_PORTFILE"})
      ::unsetenv(v);
  }
  void Start(Server::Seams seams = {}) {
    server = std::make_unique<Server>(&scheduler, std::move(seams));
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    ASSERT_TRUE(qvn::fwcore::ReadTokenFile(dir.path() + "/token", &token, &error)) << error;
  }
  // A session that proves itself and asks for the agent's name.
  void SendPing(RawConn& c) { ASSERT_TRUE(c.SendAuthed(token, "ping\n")); }
  static std::uint64_t LastLogSeq() {
    const auto entries = qvn::fw::RecentLog(0, 1000);
    return entries.empty() ? 0 : entries.back().seq;
  }
  // Log entries of `id` since the test began whose text holds `part`.
  size_t Logged(const std::string& id, const std::string& part) { return Texts(id, part).size(); }
  std::vector<std::string> Texts(const std::string& id, const std::string& part) {
    std::vector<std::string> texts;
    for (const auto& e : qvn::fw::RecentLog(logMark, 1000))
      if (e.id == id && e.text.find(part) != std::string::npos) texts.push_back(e.text);
    return texts;
  }
  // Refusals of `id` the log accounts for: one per line, plus the "N more" of
  // a counting line.
  size_t RefusalsLogged(const std::string& id) {
    size_t n = 0;
    for (const std::string& t : Texts(id, "")) {
      const size_t more = t.find(" more in the last ");
      if (more == std::string::npos) {
        ++n;
      } else {
        n += std::stoul(t.substr(t.rfind('(', more) + 1));
      }
    }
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
  // One call per failure, one that took the connection and one that found
  // the backlog empty: no more.
  ASSERT_EQ(calls.size(), kFailures + 2);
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
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread");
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

TEST_F(PortSeamTest, ASessionWhoseCommandThrowsEndsAloneAndThePortGoesOn) {
  // One session at a time: a session that kept its place after it threw
  // would keep every later client out.
  ::setenv("QVN_FW_MAX_SESSIONS", "1", 1);
  Server::Seams seams;
  seams.send = FirstWriteThrows();
  Start(std::move(seams));

  RawConn failed(server->port());
  SendPing(failed);
  // The ping's lines were lost with the write; the client is told why its
  // answer ends, and the connection is closed.
  EXPECT_EQ(failed.Line(), "ERR internal error: std::bad_alloc");
  EXPECT_EQ(failed.Line(), "");
  for (int i = 0; i < 2; ++i) {
    RawConn next(server->port());
    SendPing(next);
    EXPECT_EQ(next.Line().rfind("TEXT agent", 0), 0u) << "session " << i;
    EXPECT_EQ(next.Line(), "END");
  }
  EXPECT_EQ(Texts("FWK1027E", ""),
            std::vector<std::string>{"client session ended by an internal error: std::bad_alloc"});
  EXPECT_EQ(Logged("FWK1020E", ""), 0u);  // no refusal of the command: it was taken
}

TEST_F(PortSeamTest, AnAcceptThatThrowsPausesTheAcceptThreadAndItGoesOn) {
  constexpr int kThrows = 3;
  std::atomic<int> calls{0};
  Server::Seams seams;
  seams.accept = [&](int listenFd) {
    if (calls++ < kThrows) throw std::bad_alloc();
    return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  };
  Start(std::move(seams));

  // The connection stays in the backlog through every throw and is served
  // once accept works again.
  RawConn c(server->port());
  SendPing(c);
  EXPECT_EQ(c.Line().rfind("TEXT agent", 0), 0u);
  EXPECT_EQ(c.Line(), "END");
  RawConn next(server->port());
  SendPing(next);
  EXPECT_EQ(next.Line().rfind("TEXT agent", 0), 0u);
  // Errors that come back at once are logged once, then counted; the count
  // is logged when the port stops.
  EXPECT_EQ(Texts("FWK1027E", ""),
            std::vector<std::string>{"client port: internal error in its accept thread "
                                     "(std::bad_alloc); it takes connections again after a "
                                     "pause"});
  server->stop();
  EXPECT_EQ(RefusalsLogged("FWK1027E"), static_cast<size_t>(kThrows));
}

TEST_F(PortSeamTest, AClientThatHasReadTheLastLineFindsItsPlaceFree) {
  // One session at a time, clients one after the other as a script runs
  // them: each starts as soon as the one before has read its last line,
  // whether the answer ended with END or with ERR.
  ::setenv("QVN_FW_MAX_SESSIONS", "1", 1);
  Start();
  for (int i = 0; i < 200; ++i) {
    RawConn c(server->port());
    ASSERT_TRUE(c.ok());
    if (i % 2 == 0) {
      SendPing(c);
      ASSERT_EQ(c.Line().rfind("TEXT agent", 0), 0u) << "session " << i;
      ASSERT_EQ(c.Line(), "END") << "session " << i;
    } else {
      ASSERT_TRUE(c.SendAuthed(token, "nosuchcommand\n"));
      ASSERT_EQ(c.Line(), "ERR unknown command \"nosuchcommand\"") << "session " << i;
    }
  }
  EXPECT_EQ(Logged("FWK1024W", ""), 0u);
}

TEST_F(PortSeamTest, ATokenLineMayEndInCarriageReturnLineFeed) {
  Start();
  // Sent at once, without a wait for the agent's proof, as a client may.
  RawConn c(server->port());
  std::string auth = c.AuthLine(token);
  auth.insert(auth.size() - 1, "\r");
  ASSERT_TRUE(c.Send(auth + "ping\r\n"));
  EXPECT_EQ(c.Line(), c.AgentProofLine(token));
  EXPECT_EQ(c.Line().rfind("TEXT agent", 0), 0u);
  EXPECT_EQ(c.Line(), "END");
}

TEST_F(PortSeamTest, TokenlessConnectionsTakeNoSessionAndHalfLinesThenTheOldestSilentOnesMakeWay) {
  // Two places only, and more connections without a token than the port
  // holds while they wait (none of them runs out of time here): none of them
  // keeps the owner out.
  ::setenv("QVN_FW_MAX_SESSIONS", "2", 1);
  Server::Seams seams;
  seams.tokenWait = std::chrono::minutes(10);
  seams.maxWaiting = 8;
  Start(std::move(seams));
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<RawConn>(server->port()));
    ASSERT_TRUE(idle.back()->ok()) << i;
    // Taken and greeted before the next comes, so the order is known.
    ASSERT_FALSE(idle.back()->Nonce().empty()) << i;
    if (i % 3 == 0) {
      ASSERT_TRUE(idle.back()->Send("AUTH 0123"));  // a first line never finished
    }
  }
  for (int i = 0; i < 3; ++i) {
    RawConn own(server->port());
    SendPing(own);
    EXPECT_EQ(own.Line().rfind("TEXT agent", 0), 0u) << "owner's session " << i;
    EXPECT_EQ(own.Line(), "END");
  }
  // Those holding half a line were dropped first, oldest first, to make room
  // for the idle ones beyond 8; then the oldest silent one for the owner's
  // first (each of the owner's leaves as soon as its proof has come). Each
  // was told why.
  for (int i : {0, 3, 6, 9, 1}) {
    EXPECT_EQ(idle[i]->Line(), "ERR too many connections wait for their token; try again later")
        << i;
    EXPECT_EQ(idle[i]->Line(), "") << i;
  }
  EXPECT_EQ(Logged("FWK1024W", ""), 0u);
  EXPECT_EQ(Texts("FWK1026W", ""),
            std::vector<std::string>{
                "client connection closed before its token: 8 connections were waiting for "
                "theirs"});  // once, then counted
  server->stop();
  EXPECT_EQ(RefusalsLogged("FWK1026W"), 5u);
}

TEST_F(PortSeamTest, RefusalsAreLoggedOnceAndThenCounted) {
  Start();
  constexpr size_t kRefused = 40;
  for (size_t i = 0; i < kRefused; ++i) {
    RawConn c(server->port());
    ASSERT_TRUE(c.Send(i % 2 == 0 ? "ping\n" : "AUTH 00\r\n"));
    ASSERT_EQ(c.Line().rfind("ERR access denied", 0), 0u) << i;
  }
  // Within the minute: the first refusal only.
  EXPECT_EQ(Texts("FWK1021W", ""),
            std::vector<std::string>{"client refused: no or wrong client token"});
  // The rest are counted, and the count is not lost when the port stops.
  server->stop();
  const auto texts = Texts("FWK1021W", "");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].rfind("client refused: no or wrong client token (39 more in the last ", 0), 0u)
      << texts[1];
}

TEST_F(PortSeamTest, TheCountOfRefusalsIsLoggedEveryInterval) {
  Server::Seams seams;
  seams.refusalLogInterval = std::chrono::milliseconds(100);
  Start(std::move(seams));
  constexpr size_t kRefused = 30;
  for (size_t i = 0; i < kRefused; ++i) {
    RawConn c(server->port());
    ASSERT_TRUE(c.Send("ping\n"));
    ASSERT_EQ(c.Line().rfind("ERR access denied", 0), 0u) << i;
  }
  // Without a stop, every refusal is accounted for once its interval ends.
  const auto deadline = Clock::now() + 20s;
  while (RefusalsLogged("FWK1021W") < kRefused && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(RefusalsLogged("FWK1021W"), kRefused);
}

TEST_F(PortSeamTest, AFirstLineThatNeverEndsIsClosedAndLoggedOnce) {
  Start();
  RawConn partial1(server->port()), partial2(server->port()), silent(server->port());
  ASSERT_TRUE(partial1.Send("AUTH 0123"));
  ASSERT_TRUE(partial2.Send("AU"));
  for (RawConn* c : {&partial1, &partial2, &silent}) {
    EXPECT_EQ(c->Line(), "ERR no token within 5 seconds");
    EXPECT_EQ(c->Line(), "");
  }
  // Two partial lines, one log line; a connection that sent nothing is not
  // worth one.
  EXPECT_EQ(Texts("FWK1025W", ""),
            std::vector<std::string>{
                "client connection closed: no complete first line within 5 seconds"});
  server->stop();
  EXPECT_EQ(RefusalsLogged("FWK1025W"), 2u);
}

// The port file in a directory another user may write to.
class PortFileTest : public PortSeamTest {};

TEST_F(PortFileTest, IsWrittenThroughAUniqueNameAndFollowsNoPlantedLink) {
  const std::string portFile = dir.path() + "/port";
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  ::chmod(victim.c_str(), 0600);
  // Links where a fixed temporary name or the file itself would be.
  ASSERT_EQ(::symlink(victim.c_str(), (portFile + ".tmp").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), portFile.c_str()), 0);
  ::setenv("QVN_FW_PORTFILE", portFile.c_str(), 1);
  Start();
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me\n");
  // The link itself was replaced by the port file.
  struct stat st {};
  ASSERT_EQ(::lstat(portFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream pf(portFile);
  int port = 0;
  pf >> port;
  EXPECT_EQ(port, server->port());
  // Nothing left beside it: the token, the file, the two the test made.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);
}

TEST_F(PortFileTest, APortFileThatCannotBeWrittenKeepsThePortClosedNamingIt) {
  const std::string portFile = dir.path() + "/missing/port";
  ::setenv("QVN_FW_PORTFILE", portFile.c_str(), 1);
  server = std::make_unique<Server>(&scheduler);
  std::string error;
  EXPECT_FALSE(server->start(&error));
  EXPECT_EQ(error.rfind("port file not written: " + portFile, 0), 0u) << error;
  // Nor is a token left for a port that is not open.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/token"));
}

// Runs `body` on a thread of its own whose effective user is `uid` (the
// system call changes the calling thread only; the agent's threads keep
// theirs). Root only.
void AsUser(uid_t uid, const std::function<void()>& body) {
  std::thread([&] {
    if (::syscall(SYS_setresuid, -1, uid, -1) != 0) {
      ADD_FAILURE() << "setresuid: " << std::strerror(errno);
      return;
    }
    body();
    ::syscall(SYS_setresuid, -1, 0, -1);
  }).join();
}

// An agent that is not root cannot replace a port file another user made
// first in a sticky directory: the port file would name the other user's
// listener, so the port stays closed.
TEST_F(PortFileTest, AnotherUsersPortFileKeepsThePortClosed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
  const std::string shared = dir.path() + "/shared", portFile = shared + "/agent.port";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // A temporary directory (TMPDIR) of the root user's own, closed to others,
  // keeps the other users out of the scratch directory.
  bool reachable = false;
  AsUser(65534,
         [&] { reachable = ::faccessat(AT_FDCWD, dir.path().c_str(), X_OK, AT_EACCESS) == 0; });
  if (!reachable) GTEST_SKIP() << "uid 65534 cannot enter the scratch directory " << dir.path();
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::ofstream(portFile) << "4711\n";
  ASSERT_EQ(::chown(portFile.c_str(), 65533, 65533), 0);
  ::setenv("QVN_FW_PORTFILE", portFile.c_str(), 1);
  ::setenv("QVN_FW_TOKENFILE", (shared + "/token").c_str(), 1);
  server = std::make_unique<Server>(&scheduler);
  bool started = true;
  std::string error;
  AsUser(65534, [&] { started = server->start(&error); });
  EXPECT_FALSE(started);
  EXPECT_EQ(error.rfind("port file not written: " + portFile, 0), 0u) << error;
  std::ifstream in(portFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "4711\n");
  EXPECT_FALSE(std::filesystem::exists(shared + "/token"));
}

// Waiting connections make way in an order the owner's client wins: another
// user's first, whatever they send; half lines before the owner's fresh
// connection, also where the crowd cannot be told from the owner (its own
// user's, as every connection is where the system does not tell). The
// owner's client has been greeted and is about to answer when a crowd comes
// that would push it out oldest-first, or, when the crowd sends bytes, as the
// one silent connection.
struct CrowdCase {
  const char* name;
  bool foreign;     // the crowd is another user's (root only)
  bool sendsBytes;  // each of the crowd sends part of a line
};
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class CrowdTest : public PortSeamTest, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(CrowdTest, TheOwnersGreetedConnectionOutlastsTheCrowd) {
  const CrowdCase& c = GetParam();
  if (c.foreign && ::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Server::Seams seams;
  seams.tokenWait = std::chrono::minutes(10);
  seams.maxWaiting = 4;
  Start(std::move(seams));
  RawConn own(server->port());
  ASSERT_FALSE(own.Nonce().empty());
  std::vector<std::unique_ptr<RawConn>> crowd;
  const auto open = [&] {
    for (int i = 0; i < 12; ++i) {
      crowd.push_back(std::make_unique<RawConn>(server->port()));
      ASSERT_FALSE(crowd.back()->Nonce().empty()) << i;
      if (c.sendsBytes) {
        ASSERT_TRUE(crowd.back()->Send("AUTH 0"));
      }
    }
  };
  if (c.foreign)
    AsUser(65534, open);
  else
    open();
  ASSERT_TRUE(own.SendAuthed(token, "ping\n"));
  EXPECT_EQ(own.Line().rfind("TEXT agent", 0), 0u);
  EXPECT_EQ(own.Line(), "END");
}

INSTANTIATE_TEST_SUITE_P(Crowds, CrowdTest,
                         ::testing::Values(CrowdCase{"AnotherUsersSilentConnections", true, false},
                                           CrowdCase{"AnotherUsersPartialLines", true, true},
                                           CrowdCase{"OwnUsersPartialLines", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
