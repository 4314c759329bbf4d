// qvnclient against a running test agent (a separate process).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_conn.h"
#include "stranger.h"
#include "test_env.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

struct Result {
  int status = -1;  // exit code, or -1
  std::string out, err;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Runs a program to its end (killed after `timeout`), collecting its output.
Result RunProgram(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
  int out[2], err[2];
  Result r;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto argv = Argv(args);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true, killed = false;
  char buf[8192];
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The test agent as a child process; its standard output (where the framework
// log goes) is read by a thread of the test.
class Agent {
 public:
  explicit Agent(const ScratchDir& dir, const std::vector<std::string>& extraEnv = {}) {
    std::ofstream(dir.path() + "/schedule")
        << "name=every table=QVNDUMMY subnodes=SAP-A interval=1\n"
           "name=broken table=QVNDUMMY threshold=NOPE:EQ:1\n";
    std::vector<std::string> env = {"QVN_FW_PORT=0",
                                    "QVN_FW_LOGFILE=-",
                                    "QVN_FW_TRACEFILE=",
                                    "QVN_FW_MSGFILE=",
                                    "QVN_FW_HISTORY_DIR=" + dir.path() + "/hist",
                                    "QVN_FW_SCHEDULE=" + dir.path() + "/schedule",
                                    "SAPPASSWORD=Secret-Pw-42"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string s = *e;
      if (s.rfind("QVN_FW_", 0) != 0 && s.rfind("SAPPASSWORD=", 0) != 0) env.push_back(s);
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {QVN_TEST_AGENT};
    auto argv = Argv(args);
    auto envp = Argv(env);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lk(mu_);
        if (n <= 0) {
          eof_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Agent() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The client port, from the framework's log line.
  int Port() {
    static const std::string kMark = "client port 127.0.0.1:";
    std::unique_lock<std::mutex> lk(mu_);
    auto found = [&] {
      const size_t at = out_.find(kMark);
      return at != std::string::npos && out_.find('\n', at) != std::string::npos;
    };
    cv_.wait_for(lk, 20s, [&] { return found() || eof_; });
    if (!found()) return -1;
    return std::atoi(out_.c_str() + out_.find(kMark) + kMark.size());
  }
  // Exit code once the agent ended (bounded wait), -1 otherwise.
  int WaitForExit() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return eof_; })) return -1;
    lk.unlock();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Output() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  // Waits (bounded) until the output holds `text`.
  bool Shows(const std::string& text) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return out_.find(text) != std::string::npos; });
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

// The agent and qvnclient find the token in the same default place, here
// the scratch directory as XDG_RUNTIME_DIR (both inherit the test's
// environment).
class RuntimeDirEnv {
 public:
  explicit RuntimeDirEnv(const ScratchDir& dir) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  }
  ~RuntimeDirEnv() {
    if (old_.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = agent.Port();
    ASSERT_GT(port, 0) << agent.Output();
  }
  Result Client(std::vector<std::string> args) {
    args.insert(args.begin(), {QVN_CLIENT, "--port", std::to_string(port)});
    return RunProgram(args);
  }
  ScratchDir dir;
  RuntimeDirEnv runtimeDir{dir};
  Agent agent{dir};
  int port = -1;
};

TEST_F(ClientTest, ListsSubnodesTablesAndColumns) {
  Result r = Client({"subnodes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both found the token in the user's runtime directory.
  EXPECT_EQ(::access((dir.path() + "/qvn/client-" + std::to_string(port) + ".token").c_str(), R_OK),
            0);
  EXPECT_NE(r.out.find("agent SAP-test:testhost:Kelto"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("subnode SAP-A product=ST version=620 affinities=AFF_SAP_R3,AFF_V7"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("subnode SAP-B"), std::string::npos);
  r = Client({"tables"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("QVNDUMMY"), std::string::npos);
  EXPECT_NE(r.out.find("QVNEVENTS"), std::string::npos);
  r = Client({"columns", "QVNDUMMY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("value        offset    84  size    4  int"), std::string::npos) << r.out;
}

TEST_F(ClientTest, PrintsAReportAsAnAlignedTableAndAsJsonLines) {
  Result r = Client({"--cols", "originnode,name,value,text", "report", "table=QVNDUMMY"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "originnode  name   value  text\n"
            "----------  -----  -----  ------\n"
            "SAP-A       ALPHA      5  a-text\n"
            "SAP-B       BETA      50  b-text\n"
            "SAP-B       GAMMA      1  \xc3\xbcml\n"
            "(3 rows)\n");
  r = Client({"--json", "--cols", "name,value", "report", "table=QVNDUMMY", "subnodes=SAP-B"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"row\":{\"name\":\"BETA\",\"value\":50}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"table\":\"QVNDUMMY\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ALPHA"), std::string::npos);
}

TEST_F(ClientTest, ASituationReportSaysWhichNodesRaisedIt) {
  Result r = Client(
      {"--cols", "name", "report", "table=QVNDUMMY", "sit=Dummy_High", "threshold=VALUE:GT:10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("BETA"), std::string::npos);
  EXPECT_EQ(r.out.find("ALPHA"), std::string::npos);
  EXPECT_NE(r.out.find("situation raised on 1 node: SAP-B"), std::string::npos) << r.out;
  // The rows above the line were the sample's: no empty table follows it.
  EXPECT_EQ(r.out.find("(no rows)"), std::string::npos) << r.out;
  r = Client({"situations"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sit=\"Dummy_High\" sample 1 raised=1 nodes=SAP-B"), std::string::npos)
      << r.out;
}

// An agent that has not reached its SAP system has no subnodes: a report of
// it is no empty result but a failure that says so.
TEST(NoSubnodesTest, AReportOfAnAgentWithoutSubnodesFailsAndSaysWhy) {
  ScratchDir dir;
  RuntimeDirEnv runtimeDir{dir};
  Agent agent(dir, {"FWTEST_NO_SUBNODES=1"});
  const int port = agent.Port();
  ASSERT_GT(port, 0) << agent.Output();
  for (const char* sit : {"", "sit=Dummy_High"}) {
    std::vector<std::string> args = {QVN_CLIENT, "--port", std::to_string(port), "report",
                                     "table=QVNDUMMY"};
    if (*sit != '\0') args.push_back(sit);
    const Result r = RunProgram(args);
    EXPECT_EQ(r.status, 1) << sit << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("no rows: the agent has no subnodes"), std::string::npos)
        << sit << ": " << r.err;
    EXPECT_EQ(r.out.find("(no rows)"), std::string::npos) << sit << ": " << r.out;
  }
}

TEST_F(ClientTest, HistoryRowsGoToTheStoreOfTheirType) {
  Result r = Client({"report", "table=QVNDUMMY", "type=history", "hist=2", "subnodes=SAP-A"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Client({"--cols", "originnode,name", "history", "QVNDUMMY", "store=central"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("SAP-A       ALPHA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(1 row)"), std::string::npos) << r.out;
  r = Client({"history", "QVNDUMMY", "store=agent"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(no rows)"), std::string::npos) << r.out;
}

TEST_F(ClientTest, WatchShowsPushedRowsAsTheyArrive) {
  Result r = Client({"--cols", "name,value", "watch", "QVNEVENTS", "count=2", "timeout=20"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("watching QVNEVENTS"), std::string::npos) << r.out;
  int pushes = 0;
  for (size_t at = r.out.find("push  name=EVENT  value="); at != std::string::npos;
       at = r.out.find("push  name=EVENT  value=", at + 1))
    ++pushes;
  EXPECT_EQ(pushes, 2) << r.out;
}

TEST_F(ClientTest, ShowsTheLogMessagesAndChangesTraceFlags) {
  Result r = Client({"log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("QVN5200I Kelto-Agent: Agent started."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("schedule line 2 (entry \"broken\")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("careless line PASSWD=*********"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PASSWD=**********"), std::string::npos)
      << "nine asterisks, as everywhere" << r.out;
  EXPECT_EQ(r.out.find("Secret-Pw-42"), std::string::npos) << r.out;
  r = Client({"messages"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("QVN0035"), std::string::npos) << r.out;
  r = Client({"trace", "qvnframework=0x41"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("qvnframework=0x41"), std::string::npos) << r.out;
  r = Client({"report", "table=QVNDUMMY", "subnodes=SAP-A"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Client({"tracelines"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("opened request"), std::string::npos) << r.out;
}

TEST_F(ClientTest, MalformedCommandsAreRefusedClearlyAndTheAgentRunsOn) {
  const struct {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"report", "table=QVNNOPE"}, "QVNNOPE"},
      {{"report", "table=QVNDUMMY", "filter=VALUE:EQ:abc"}, "VALUE"},
      {{"report", "table=QVNDUMMY", "filter=VALUE:ZZ:1"}, "operator"},
      {{"report", "table=QVNDUMMY", "samples=0"}, "samples"},
      {{"watch"}, "no table"},
      {{"close", "999999"}, "999999"},
      {{"trace", "qvnframework=lots"}, "lots"},
      {{"frobnicate"}, "frobnicate"},
      {{"history", "QVNDUMMY", "store=attic"}, "attic"},
  };
  for (const auto& c : cases) {
    Result r = Client(c.args);
    EXPECT_EQ(r.status, 1) << c.mentions << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
  }
  EXPECT_EQ(Client({"ping"}).status, 0);
  Result usage = RunProgram({QVN_CLIENT});
  EXPECT_EQ(usage.status, 2);
}

TEST_F(ClientTest, StopEndsTheAgent) {
  Result r = Client({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent.WaitForExit(), 0);
  EXPECT_NE(agent.Output().find("Framework main loop ended."), std::string::npos);
  r = Client({"ping"});
  EXPECT_EQ(r.status, 3);
}

TEST_F(ClientTest, SigtermEndsTheAgent) {
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.WaitForExit(), 0);
  EXPECT_NE(agent.Output().find("Framework stopping."), std::string::npos);
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A token file as the agent writes it (its user's own, mode 0600).
void WriteToken(const std::string& path, const std::string& token) {
  std::string error;
  ASSERT_TRUE(qvn::fwcore::WriteTokenFile(path, token, 0600, &error)) << error;
}

// An agent with settings of the client port.
class PortGuardTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env) {
    tokenFile = dir.path() + "/agent.token";
    env.push_back("QVN_FW_TOKENFILE=" + tokenFile);
    agent = std::make_unique<Agent>(dir, env);
    port = agent->Port();
    ASSERT_GT(port, 0) << agent->Output();
    std::string text = ReadFile(tokenFile);
    ASSERT_FALSE(text.empty());
    token = text.substr(0, text.find('\n'));
  }
  // qvnclient, finding the token through the setting.
  Result Client(std::vector<std::string> args) {
    args.insert(args.begin(), {QVN_CLIENT, "--port", std::to_string(port)});
    ::setenv("QVN_FW_TOKENFILE", tokenFile.c_str(), 1);
    Result r = RunProgram(args);
    ::unsetenv("QVN_FW_TOKENFILE");
    return r;
  }
  ScratchDir dir;
  std::unique_ptr<Agent> agent;
  std::string tokenFile, token;
  int port = -1;
};

TEST_F(PortGuardTest, OnlyAClientWithTheAgentsTokenIsServed) {
  Start({});
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(token.size(), 64u);

  // What another user could send: no proof, a guessed one, a command at once,
  // the token itself, which is no proof either, a proof without the client's
  // nonce or with another nonce than the one it was made for, a proof made
  // the agent's way, and a nonce that is not hex.
  using qvn::fwcore::AgentProof;
  using qvn::fwcore::ClientProof;
  const std::string wrong = std::string(63, '0') + (token.back() == '1' ? "2" : "1");
  const std::string cn(64, 'c'), other(64, 'd'), notHex(64, 'X');
  const std::vector<std::function<std::string(const std::string&)>> firstLines = {
      [](const std::string&) { return std::string("ping\n"); },
      [&](const std::string&) { return "AUTH " + wrong + " " + cn + "\nping\n"; },
      [](const std::string&) { return std::string("AUTH \nstop\n"); },
      [&](const std::string&) { return "AUTH " + token + " " + cn + "\nping\n"; },
      [&](const std::string& n) { return "AUTH " + ClientProof(token, n, cn, port) + "\nping\n"; },
      [&](const std::string& n) {
        return "AUTH " + ClientProof(token, n, cn, port) + " " + other + "\nping\n";
      },
      [&](const std::string& n) {
        return "AUTH " + AgentProof(token, n, cn, port) + " " + cn + "\nping\n";
      },
      [&](const std::string& n) {
        return "AUTH " + ClientProof(token, n, notHex, port) + " " + notHex + "\nping\n";
      },
  };
  for (const auto& firstLine : firstLines) {
    RawConn c(port);
    ASSERT_TRUE(c.ok());
    const std::string first = firstLine(c.Nonce());
    ASSERT_TRUE(c.Send(first));
    const std::string answer = c.Line();
    EXPECT_EQ(answer.rfind("ERR access denied", 0), 0u) << first << " -> " << answer;
    EXPECT_EQ(c.Line(), "") << first;  // and the session is over
  }
  // The owner's token opens the port; qvnclient finds it through the setting.
  RawConn own(port);
  ASSERT_TRUE(own.SendAuthed(token, "ping\n"));
  EXPECT_EQ(own.Line(), "TEXT agent SAP-test:testhost:Kelto");
  Result r = Client({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(agent->Shows("FWK1021W"));

  // Without a token to read, qvnclient says so and does not connect.
  ::setenv("QVN_FW_TOKENFILE", (dir.path() + "/none.token").c_str(), 1);
  r = RunProgram({QVN_CLIENT, "--port", std::to_string(port), "ping"});
  ::unsetenv("QVN_FW_TOKENFILE");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("client token"), std::string::npos) << r.err;

  // Stopped, the agent takes its token away.
  ASSERT_TRUE(RawConn(port).SendAuthed(token, "stop\n"));
  EXPECT_EQ(agent->WaitForExit(), 0);
  EXPECT_NE(::access(tokenFile.c_str(), F_OK), 0);
}

TEST_F(PortGuardTest, SessionsBeyondTheCapAreRefusedClearly) {
  Start({"QVN_FW_MAX_SESSIONS=2"});
  // Two sessions that hold their places: each has been answered its first
  // line, so the agent counts both before the third comes.
  RawConn a(port), b(port);
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->SendAuthed(token, "watch QVNDUMMY\n"));
    ASSERT_EQ(c->Line().rfind("TEXT watching QVNDUMMY", 0), 0u);
  }
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  RawConn third(port);
  ASSERT_TRUE(third.SendAuthed(token, "ping\n"));
  answer = third.Line();
  EXPECT_EQ(answer.rfind("ERR too many client sessions (2 open", 0), 0u) << answer;
  EXPECT_TRUE(agent->Shows("FWK1024W"));
  // The refusal follows the agent's proof, so qvnclient takes it for the
  // agent's: a refused command, not a listener that is not the agent.
  const Result refused = Client({"ping"});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("qvnclient: too many client sessions (2 open"), std::string::npos)
      << refused.err;

  // A session that ends makes room again.
  a.Close();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawConn next(port);
    next.SendAuthed(token, "ping\n");
    served = next.Line().rfind("TEXT agent", 0) == 0;
  }
  EXPECT_TRUE(served);
  // A session may send its command after its token, in a line of its own.
  b.Close();
  served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    RawConn next(port);
    next.SendAuthed(token, "");
    next.Send("ping\n");
    served = next.Line() == "TEXT agent SAP-test:testhost:Kelto";
  }
  EXPECT_TRUE(served);
}

TEST_F(PortGuardTest, AnOwnersReportIsAnsweredWhileAnotherUserHoldsTokenlessConnections) {
  Start({});
  // Another user keeps 48 connections open without a token (three times the
  // 16 sessions), re-opening each one the agent closes.
  constexpr size_t kHeld = 48;
  std::atomic<bool> done{false};
  std::atomic<size_t> opened{0};
  std::thread flooder([&] {
    std::vector<std::unique_ptr<RawConn>> held;
    auto open = [&](size_t i) {
      auto c = std::make_unique<RawConn>(port);
      if (i % 2 == 0) c->Send("AUTH 0");  // a token line that never ends
      ++opened;
      return c;
    };
    for (size_t i = 0; i < kHeld && !done; ++i) held.push_back(open(i));
    while (!done) {
      std::vector<pollfd> p;
      for (auto& c : held) p.push_back({c->fd(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      // The agent's greeting is read away; a connection it closed is opened
      // again.
      for (size_t i = 0; i < held.size(); ++i) {
        if (p[i].revents == 0) continue;
        char junk[256];
        const ssize_t n = ::recv(held[i]->fd(), junk, sizeof junk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) held[i] = open(i);
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (opened < kHeld && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(opened.load(), kHeld);
  for (int i = 0; i < 3; ++i) {
    Result r = Client({"--cols", "name", "report", "table=QVNDUMMY"});
    EXPECT_EQ(r.status, 0) << "report " << i << ": " << r.err;
    EXPECT_NE(r.out.find("(3 rows)"), std::string::npos) << r.out;
  }
  done = true;
  flooder.join();
  EXPECT_EQ(agent->Output().find("FWK1024W"), std::string::npos);
}

// A history store large enough that its answer cannot fit in the socket
// buffers of a client that does not read: rows of QVNDUMMY's size (108
// bytes), about 16 MiB of them.
void WriteLargeStore(const std::string& dir) {
  ASSERT_EQ(::mkdir((dir + "/hist").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/hist/agent").c_str(), 0700), 0);
  std::ofstream out(dir + "/hist/agent/QVNDUMMY.hist");
  const std::string row(2 * 108, 'a');
  for (int i = 0; i < 70000; ++i) out << "1000101000000000 1 " << i << " " << row << "\n";
}

TEST_F(PortGuardTest, AClientThatDoesNotReadCannotHoldTheStop) {
  WriteLargeStore(dir.path());
  Start({});
  RawConn sleeper(port, 4096);
  ASSERT_TRUE(sleeper.SendAuthed(token, "history QVNDUMMY max=100000\n"));
  // The agent is stuck sending to it once the answer has begun.
  // (Reading nothing more keeps the agent's send waiting.)
  Result r = Client({"stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(agent->WaitForExit(), 0) << agent->Output();
}

TEST_F(PortGuardTest, ASendThatCannotLeaveWithinTheTimeoutEndsTheSession) {
  WriteLargeStore(dir.path());
  Start({"QVN_FW_SEND_TIMEOUT=1"});
  RawConn sleeper(port, 4096);
  ASSERT_TRUE(sleeper.SendAuthed(token, "history QVNDUMMY max=100000\n"));
  EXPECT_TRUE(agent->Shows("FWK1022W")) << agent->Output();
  EXPECT_EQ(Client({"ping"}).status, 0);
}

// Another user's FIFO in a store's place holds neither a history request
// nor the agent: the request is refused at once, and with one in flight a
// stop ends the agent, by the client's stop as by SIGTERM.
TEST_F(PortGuardTest, AFifoAtAStoresPlaceHoldsNeitherAHistoryRequestNorTheStop) {
  const std::string store = dir.path() + "/hist/agent/QVNDUMMY.hist";
  ASSERT_EQ(::mkdir((dir.path() + "/hist").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/hist/agent").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(store.c_str(), 0666), 0);
  for (const bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "qvnclient stop");
    Start({});
    RawConn asked(port);
    ASSERT_TRUE(asked.SendAuthed(token, "history QVNDUMMY\n"));
    EXPECT_EQ(asked.Line(),
              "ERR history: history store " + store + " could not be read: not a regular file");
    RawConn inFlight(port);
    ASSERT_TRUE(inFlight.SendAuthed(token, "history QVNDUMMY max=5\n"));
    if (bySignal)
      ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    else
      ASSERT_EQ(Client({"stop"}).status, 0);
    EXPECT_EQ(agent->WaitForExit(), 0) << agent->Output();
  }
}

TEST_F(PortGuardTest, BadPortSettingsKeepThePortClosedAndSaySo) {
  for (const std::string setting :
       {"QVN_FW_MAX_SESSIONS=0", "QVN_FW_SEND_TIMEOUT=soon", "QVN_FW_TOKEN_MODE=0666"}) {
    ScratchDir d;
    Agent a(d, {setting, "QVN_FW_TOKENFILE=" + d.path() + "/t"});
    EXPECT_TRUE(a.Shows("client port not opened: " + setting)) << a.Output();
    EXPECT_NE(::access((d.path() + "/t").c_str(), F_OK), 0) << setting;
  }
}

// The owner's client sent to a listener that is not the agent gives it
// nothing to act as the owner with: not the token, and no proof that holds at
// the agent's port, even when the listener greets it with a nonce the agent
// gave the listener itself, or when it relays the answer with its own nonce.
TEST_F(PortGuardTest, AListenerThatIsNotTheAgentGetsNothingItCanUseAtTheAgentsPort) {
  Start({});
  for (const bool agentsNonce : {true, false}) {
    std::string got, relayed;
    Stranger stranger([&](int c) {
      RawConn toAgent(port);
      const std::string nonce = agentsNonce ? toAgent.Nonce() : std::string(64, 'e');
      Stranger::Send(c, "NONCE " + nonce + "\n");
      got = Stranger::Read(c, 1);
      // The client's first line, with a command of the listener's own.
      toAgent.Send(got.substr(0, got.find('\n') + 1) + "stop\n");
      relayed = toAgent.Line();
      // The listener cannot prove the token: the client sends nothing more.
      got += Stranger::Read(c, 1);
    });
    ASSERT_GT(stranger.port(), 0);
    // The client waits this long for a proof that does not come.
    ::setenv("QVN_FW_CONNECT_TIMEOUT", "2", 1);
    Result r = Client({"--port", std::to_string(stranger.port()), "ping"});
    ::unsetenv("QVN_FW_CONNECT_TIMEOUT");
    stranger.Join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(got.rfind("AUTH ", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    EXPECT_EQ(got.find(token), std::string::npos) << "the token crossed the wire: " << got;
    EXPECT_EQ(relayed.rfind("ERR access denied", 0), 0u) << relayed;
  }
  // The agent did not stop, and its owner is served.
  Result r = Client({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A listener that takes the connection and never greets: qvnclient gives up
// after its timeout, says why and has sent nothing.
TEST_F(PortGuardTest, AListenerThatNeverGreetsGetsNothingAndTheClientGivesUp) {
  Start({});
  std::string got = "(not read)";
  Stranger stranger([&](int c) { got = Stranger::Read(c, 1); });
  ::setenv("QVN_FW_CONNECT_TIMEOUT", "1", 1);
  Result r = Client({"--port", std::to_string(stranger.port()), "ping"});
  ::unsetenv("QVN_FW_CONNECT_TIMEOUT");
  stranger.Join();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no greeting from the agent at 127.0.0.1:" +
                       std::to_string(stranger.port()) + " within 1 seconds"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(got, "");
}

// A connection the system let through but the agent never greeted (its last
// step dropped by a full backlog) does not hold the client until its timeout:
// a fresh connection is greeted and answered, and the first one gets nothing.
TEST_F(PortGuardTest, AConnectionLeftWithoutAGreetingIsJoinedByAFreshOne) {
  Start({});
  std::string first = "(not read)", second;
  Stranger stranger([&](int c) {
    const int c2 = stranger.AcceptNext();
    if (c2 < 0) return;
    const bool proved = Stranger::ActAsAgent(c2, token, stranger.port(), std::string(64, 'a'));
    second = Stranger::Read(c2, 1);
    Stranger::Send(c2, proved && second == "ping\n" ? "TEXT greeted second\nEND\n"
                                                    : "ERR wrong proof\n");
    ::close(c2);
    first = Stranger::Read(c, 1);
  });
  ASSERT_GT(stranger.port(), 0);
  Result r = Client({"--port", std::to_string(stranger.port()), "ping"});
  stranger.Join();
  EXPECT_EQ(r.status, 0) << r.err << second;
  EXPECT_EQ(r.out, "greeted second\n");
  EXPECT_EQ(first, "");
}

// Another user floods the port with thousands of connections, from several
// processes as fast as they go, many more than wait at once: connections that
// send nothing, or that each hold half a proof line and are opened again as
// soon as the agent closes them; the latter also where the system refuses the
// agent its socket diagnostics, so that it cannot tell the flood's
// connections from the owner's. Each of the owner's reports is
// answered (qvnclient's own timeout bounds each one). The flood's connections
// end with a reset, so the machine's loopback ports are not left in TIME-WAIT.
// (How slow the owner's reports get under a flood that never ends:
// scripts/bench_port_flood.sh.)
struct FloodCase {
  const char* name;
  bool halfLine;  // each of the flood's connections holds half a proof line
  bool noDiag;    // the agent cannot ask who a connection comes from
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class PortFloodTest : public PortGuardTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PortFloodTest, OwnersReportsAreAnsweredThroughAnotherUsersFlood) {
  const FloodCase& c = GetParam();
  if (::getuid() != 0) GTEST_SKIP() << "needs root to flood as another user";
  Start({std::string("FWTEST_NO_SOCK_DIAG=") + (c.noDiag ? "1" : "0")});
  std::vector<pid_t> flooders;
  for (int i = 0; i < 4; ++i) {
    std::vector<std::string> args = {QVN_PORT_FLOOD, "--half-line", "--reopen",
                                     std::to_string(port), "600", "65534"};
    if (!c.halfLine) args = {QVN_PORT_FLOOD, std::to_string(port), "600", "65534", "3000"};
    auto argv = Argv(args);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    flooders.push_back(pid);
  }
  // The flood is on: the agent has begun to make room.
  ASSERT_TRUE(agent->Shows("FWK1026W")) << agent->Output();
  for (int i = 0; i < 5; ++i) {
    Result r = Client({"--cols", "name", "report", "table=QVNDUMMY"});
    EXPECT_EQ(r.status, 0) << "report " << i << ": " << r.err;
    EXPECT_NE(r.out.find("(3 rows)"), std::string::npos) << r.out;
  }
  for (pid_t pid : flooders) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // That it cannot tell who a connection comes from, the agent says once.
  const std::string out = agent->Output();
  const std::string said =
      "FWK1028W Framework: client port cannot tell who a connection comes from (socket "
      "diagnostics: Permission denied, errno 13): every connection waiting for its token counts "
      "as the agent's user's own";
  if (c.noDiag) {
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find("FWK1028W"), out.rfind("FWK1028W")) << out;
  } else {
    EXPECT_EQ(out.find("FWK1028W"), std::string::npos) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, PortFloodTest,
    ::testing::Values(FloodCase{"SilentConnections", false, false},
                      FloodCase{"HalfLines", true, false},
                      FloodCase{"HalfLinesWithoutSocketDiagnostics", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener that is not the agent and answers as if it were: qvnclient sends
// it no command, exits with 3 and says why. `answer` is what the listener
// sends after the client's first line (the greeting, when it greets, before
// that line); it may know the token, as one that replays or relays what the
// agent said elsewhere stands for.
struct ImpostorCase {
  const char* name;
  bool greets;
  std::function<std::string(const std::string& token, const std::string& nonce,
                            const Stranger::Auth& auth, int port)>
      answer;
  const char* said;  // in qvnclient's standard error
};
void PrintTo(const ImpostorCase& c, std::ostream* os) { *os << c.name; }

class ImpostorTest : public ::testing::TestWithParam<ImpostorCase> {};

TEST_P(ImpostorTest, GetsNoCommandAndTheClientFails) {
  const ImpostorCase& ic = GetParam();
  ScratchDir dir;
  const std::string tokenFile = dir.path() + "/agent.token", token(64, 'a'), nonce(64, 'e');
  WriteToken(tokenFile, token);
  std::string got;
  Stranger stranger([&](int c) {
    if (!ic.greets) {
      Stranger::Send(c, ic.answer(token, "", {}, stranger.port()));
      got = Stranger::Read(c, 1);
      return;
    }
    Stranger::Send(c, "NONCE " + nonce + "\n");
    const Stranger::Auth auth = Stranger::ReadAuth(c);
    Stranger::Send(c, ic.answer(token, nonce, auth, stranger.port()));
    // All the client sent, until it has closed the connection.
    got = auth.line + Stranger::Read(c, 1);
  });
  ASSERT_GT(stranger.port(), 0);
  ::setenv("QVN_FW_TOKENFILE", tokenFile.c_str(), 1);
  ::setenv("QVN_FW_CONNECT_TIMEOUT", "1", 1);
  const Result r = RunProgram({QVN_CLIENT, "--port", std::to_string(stranger.port()), "stop"});
  ::unsetenv("QVN_FW_CONNECT_TIMEOUT");
  ::unsetenv("QVN_FW_TOKENFILE");
  stranger.Join();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("qvnclient: "), std::string::npos);
  EXPECT_NE(r.err.find(ic.said), std::string::npos) << r.err;
  if (ic.greets) {
    // Its proof and nonce, nothing more.
    EXPECT_EQ(got.rfind("AUTH ", 0), 0u) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  } else {
    EXPECT_EQ(got, "");
  }
}

using qvn::fwcore::AgentProof;
using qvn::fwcore::ClientProof;
using Auth = Stranger::Auth;
constexpr const char* kNotTheAgent = "did not prove that it holds the agent's token";

INSTANTIATE_TEST_SUITE_P(
    Listeners, ImpostorTest,
    ::testing::Values(
        ImpostorCase{"AnAnswerWithoutAGreeting", false,
                     [](auto&, auto&, const Auth&, int) { return "TEXT stopped\nEND\n"; },
                     "did not greet as the agent does (it sent \"TEXT stopped\")"},
        ImpostorCase{"AnAnswerAfterAGreeting", true,
                     [](auto&, auto&, const Auth&, int) { return "TEXT stopped\nEND\n"; },
                     "did not prove that it holds the agent's token (it answered \"TEXT "
                     "stopped\"); the command was not sent"},
        ImpostorCase{"AGuessedProof", true,
                     [](auto&, auto&, const Auth&, int) {
                       return "PROOF " + std::string(64, '0') + "\nTEXT stopped\nEND\n";
                     },
                     kNotTheAgent},
        ImpostorCase{"TheClientsOwnProofSentBack", true,
                     [](auto&, auto&, const Auth& a, int) {
                       return "PROOF " + a.proof + "\nTEXT stopped\nEND\n";
                     },
                     kNotTheAgent},
        ImpostorCase{"TheAgentsProofForAnotherClientNonce", true,
                     [](const std::string& token, const std::string& nonce, const Auth&, int port) {
                       return "PROOF " + AgentProof(token, nonce, std::string(64, 'f'), port) +
                              "\nTEXT stopped\nEND\n";
                     },
                     kNotTheAgent},
        ImpostorCase{"TheAgentsProofForAnotherPort", true,
                     [](const std::string& token, const std::string& nonce, const Auth& a,
                        int port) {
                       return "PROOF " + AgentProof(token, nonce, a.clientNonce, port + 1) +
                              "\nTEXT stopped\nEND\n";
                     },
                     kNotTheAgent},
        ImpostorCase{"TheClientsProofForItsNonce", true,
                     [](const std::string& token, const std::string& nonce, const Auth& a,
                        int port) {
                       return "PROOF " + ClientProof(token, nonce, a.clientNonce, port) +
                              "\nTEXT stopped\nEND\n";
                     },
                     kNotTheAgent},
        ImpostorCase{"ARefusal", true,
                     [](auto&, auto&, const Auth&, int) {
                       return "ERR access denied: no or wrong client token\n";
                     },
                     "(it answered \"ERR access denied: no or wrong client token\")"},
        ImpostorCase{"NoProofWithinTheTimeout", true,
                     [](auto&, auto&, const Auth&, int) { return ""; },
                     "no proof from the agent at 127.0.0.1:"},
        // As the agent turns a connection away when its waiting room is full:
        // tried again until the timeout, then told of.
        ImpostorCase{"TurnedAwayBeforeItsProofUntilTheTimeout", true,
                     [](auto&, auto&, const Auth&, int) {
                       return "ERR too many connections wait for their token; try again later\n";
                     },
                     " within 1 seconds (QVN_FW_CONNECT_TIMEOUT); each was turned away before its "
                     "proof (\"ERR too many connections wait for their token; try again later\"); "
                     "the command was not sent"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whoever listens on the port while the agent is down may answer anything.
// A row between the COLS and the COL lines of a narrower set, while a row of
// a wider set is pending, once made the client print past its column widths.
TEST(StrangerOnThePortTest, ACraftedAnswerIsPrintedWithinTheClientsBuffers) {
  ScratchDir dir;
  const std::string tokenFile = dir.path() + "/agent.token";
  WriteToken(tokenFile, std::string(64, 'a'));
  Stranger stranger([&stranger](int c) {
    // The handshake (this listener holds the token), the client's request,
    // then the crafted answer.
    if (!Stranger::ActAsAgent(c, std::string(64, 'a'), stranger.port(), std::string(64, 'c')))
      return;
    Stranger::Read(c, 1);
    std::string answer = "COLS WIDE 12 3\nCOL a 0 4 9\nCOL b 4 4 9\nCOL c 8 4 9\n";
    const std::string wideRow = "ROW 1 S 1 616161616262626263636363\n";
    answer += wideRow + "COLS NARROW 2 1\n";
    for (int i = 0; i < 50; ++i) answer += wideRow;
    answer += "COL n 0 2 9\nROW 2 S 1 7879\nEND\n";
    Stranger::Send(c, answer);
  });
  ::setenv("QVN_FW_TOKENFILE", tokenFile.c_str(), 1);
  const Result r =
      RunProgram({QVN_CLIENT, "--port", std::to_string(stranger.port()), "report", "table=WIDE"});
  ::unsetenv("QVN_FW_TOKENFILE");
  stranger.Join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "a     b     c\n----  ----  ----\naaaa  bbbb  cccc\n(1 row)\nn\n--\nxy\n(1 row)\n")
      << r.err;
}

// Where others may write, another user may have put or replaced the token
// file with their own token, for a listener of theirs that then proves it:
// qvnclient takes only a token file of its user's own that others can neither
// read nor write (its group may read it, QVN_FW_TOKEN_MODE=0640), and a
// listener holding the token of a refused file gets no connection.
struct TokenFileCase {
  const char* name;
  unsigned mode;
  bool foreign;         // the file belongs to another user (root only)
  bool link;            // the setting names a link to the file
  const char* refusal;  // in qvnclient's standard error; null when taken
};
void PrintTo(const TokenFileCase& c, std::ostream* os) { *os << c.name; }

class TokenFileTrustTest : public ::testing::TestWithParam<TokenFileCase> {};

TEST_P(TokenFileTrustTest, OnlyTheUsersOwnFileClosedToOthersIsTaken) {
  const TokenFileCase& c = GetParam();
  if (c.foreign && ::getuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ScratchDir dir;
  const std::string file = dir.path() + "/agent.token", token(64, 'b');
  WriteToken(file, token);
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  if (c.foreign) ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  std::string named = file;
  if (c.link) {
    named = dir.path() + "/link.token";
    ASSERT_EQ(::symlink(file.c_str(), named.c_str()), 0);
  }
  bool served = false;
  Stranger listener([&](int conn) {
    served = Stranger::ActAsAgent(conn, token, listener.port(), std::string(64, 'e'));
    if (served && Stranger::Read(conn, 1) == "stop\n") Stranger::Send(conn, "TEXT stopping\nEND\n");
  });
  ASSERT_GT(listener.port(), 0);
  const Result r = [&] {
    EnvVar setting("QVN_FW_TOKENFILE", named);
    return RunProgram({QVN_CLIENT, "--port", std::to_string(listener.port()), "stop"});
  }();
  listener.Join();
  if (c.refusal == nullptr) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "stopping\n");
    EXPECT_TRUE(served);
    return;
  }
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(
                "qvnclient: cannot read the agent's client token: " + named + ": " + c.refusal, 0),
            0u)
      << r.err;
  EXPECT_FALSE(served) << "the listener was reached";
}

INSTANTIATE_TEST_SUITE_P(
    Files, TokenFileTrustTest,
    ::testing::Values(TokenFileCase{"Own0600", 0600, false, false, nullptr},
                      TokenFileCase{"GroupMayRead0640", 0640, false, false, nullptr},
                      TokenFileCase{"OthersMayRead0604", 0604, false, false,
                                    "a file others may read or write (mode 0604) is refused"},
                      TokenFileCase{"OthersMayReadAndWrite0606", 0606, false, false,
                                    "a file others may read or write (mode 0606) is refused"},
                      TokenFileCase{"OthersMayWrite0602", 0602, false, false,
                                    "a file others may read or write (mode 0602) is refused"},
                      TokenFileCase{"AnotherUsers", 0600, true, false,
                                    "a file of another user (uid 65534) is refused"},
                      TokenFileCase{"ALinkToTheUsersOwn", 0600, false, true,
                                    "a symbolic link is refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// Looking for a token in the default place makes nothing there: a fresh home
// stays empty when qvnclient finds no token.
TEST(TokenLookupTest, AClientThatFindsNoTokenMakesNothing) {
  ScratchDir home;
  EnvVar homeVar("HOME", home.path());
  EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvVar setting("QVN_FW_TOKENFILE", std::nullopt);
  const Result r = RunProgram({QVN_CLIENT, "--port", "4711", "ping"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("token expected at " + home.path() + "/.qvn/client-4711.token"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// The agent writes its token and port files only where no other user can
// swap them for their own after the write: a directory anyone may write to
// without the sticky bit keeps the port closed and the log says why; a
// sticky one (as the system's temporary directory) is used.
struct FileDirCase {
  const char* name;
  bool portFile;  // the port file is in the directory, else the token file
  unsigned mode;
  bool opens;
};
void PrintTo(const FileDirCase& c, std::ostream* os) { *os << c.name; }

class FileDirTest : public ::testing::TestWithParam<FileDirCase> {};

TEST_P(FileDirTest, OnlyADirectoryNoOneElseMaySwapFilesInIsWrittenIn) {
  const FileDirCase& c = GetParam();
  ScratchDir dir;
  const std::string shared = dir.path() + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
  const std::string file = shared + (c.portFile ? "/agent.port" : "/agent.token");
  std::vector<std::string> env = {"QVN_FW_TOKENFILE=" +
                                  (c.portFile ? dir.path() + "/agent.token" : file)};
  if (c.portFile) env.push_back("QVN_FW_PORTFILE=" + file);
  Agent agent(dir, env);
  if (c.opens) {
    ASSERT_GT(agent.Port(), 0) << agent.Output();
    EXPECT_TRUE(std::filesystem::exists(file));
    return;
  }
  EXPECT_TRUE(agent.Shows("FWK1004E Framework: client port not opened: " +
                          std::string(c.portFile ? "port file not written: " : "client token: ") +
                          file + ": its directory " + shared +
                          ": a directory anyone may write to without the sticky bit is refused "
                          "(chmod o-w or +t it)"))
      << agent.Output();
  EXPECT_EQ(agent.Output().find("client port 127.0.0.1:"), std::string::npos) << agent.Output();
  EXPECT_TRUE(std::filesystem::is_empty(shared));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/agent.token"));
}

INSTANTIATE_TEST_SUITE_P(Dirs, FileDirTest,
                         ::testing::Values(FileDirCase{"TokenInOpenDir", false, 0777, false},
                                           FileDirCase{"TokenInStickyDir", false, 01777, true},
                                           FileDirCase{"PortFileInOpenDir", true, 0777, false},
                                           FileDirCase{"PortFileInStickyDir", true, 01777, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
