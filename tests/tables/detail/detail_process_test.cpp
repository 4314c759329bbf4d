// Two detail tables end to end: the agent process against the simulated SAP
// system, asked through the framework's client qvnclient.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sapsim_fixture.h"
#include "scratch_dir.h"

extern char** environ;

namespace {

namespace simt = qvn::sapsim::testing;
using namespace std::chrono_literals;

// Runs the agent as a child process inside a scratch directory. Construction starts it,
// WaitForPort must succeed before a client can connect, and Stop ends it in an orderly way. If
// Stop was not called or timed out, the destructor kills the process.
class AgentUnderTest {
 public:
  explicit AgentUnderTest(const simt::Env& sapEnv) {
    dir_ = scratch_.path();
    // A map keeps one value per name, so the later assignments replace inherited ones. Inherited
    // SAP settings are erased before those of the simulator go in, so the agent cannot reach
    // another system.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& name : simt::SapSimFixture::sapVariables()) env.erase(name);
    env.erase("QVNDATAFILE");
    for (const auto& [k, v] : sapEnv) env[k] = v;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The agent
    // reports the chosen one in the port file, which WaitForPort reads.
    env["QVN_FW_PORT"] = "0";
    env["QVN_FW_PORTFILE"] = (dir_ / "agent.port").string();
    env["QVN_FW_LOGFILE"] = (dir_ / "agent.log").string();
    env["QVN_FW_TRACEFILE"] = (dir_ / "agent.trc").string();
    env["QVN_FW_MSGFILE"] = (dir_ / "messages.log").string();
    env["QVN_FW_HISTORY_DIR"] = (dir_ / "hist").string();
    env.erase("QVN_FW_SCHEDULE");
    for (const auto& [k, v] : scratch_.programEnvironment()) env[k] = v;
    for (const auto& [k, v] : env) envText_.push_back(k + "=" + v);
    // The pointers refer into envText_, so they are collected only after it is complete; a later
    // push_back could move the strings.
    std::vector<char*> envp;
    for (std::string& s : envText_) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = QVN_TEST_AGENT;
    std::string out = (dir_ / "agent.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(out.c_str(), "w");
      if (f) {
        dup2(fileno(f), 1);
        dup2(fileno(f), 2);
      }
      // The child leaves through _exit so that it does not run the test program's exit handlers or
      // flush its copied buffers. Status 126 means the directory change failed, 127 that the
      // program could not be started.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      char* argv[] = {program.data(), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }
  ~AgentUnderTest() {
    // A process already reaped must not be signalled, because its id may belong to another one by
    // now. The wait after SIGKILL makes sure the agent is gone before scratch_ is destroyed.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The client port, once the agent listens (0 when it did not within the time).
  int WaitForPort() {
    int port = 0;
    // Until the file exists and holds a number the read fails and the poll goes on.
    simt::waitUntil(
        [&] {
          std::ifstream in(dir_ / "agent.port");
          return static_cast<bool>(in >> port) && port > 0;
        },
        30s);
    return port;
  }

  std::string tokenFile() const { return scratch_.tokenFile(); }

  // Stops the agent with SIGTERM; its exit status, -1 when it did not end in time.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the agent still runs. After a timeout reaped_ stays
    // false, which leaves the killing to the destructor.
    bool ended = simt::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30s);
    if (!ended) return -1;
    reaped_ = true;
    // Death by a signal also gives -1, so 0 means that the agent handled SIGTERM and exited by
    // itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  qvn::testing::ScratchDir scratch_{"qvn-detail"};
  std::filesystem::path dir_;
  std::vector<std::string> envText_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Standard output of qvnclient with `args`.
std::string Client(const AgentUnderTest& agent, int port, const std::string& args) {
  // The shell splits args at blanks, so a value with blanks or shell characters needs its own
  // quotes. Error output is folded in so that a failed check shows it.
  std::string command = "QVN_FW_TOKENFILE='" + agent.tokenFile() + "' " + QVN_TEST_CLIENT +
                        " --port " + std::to_string(port) + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  pclose(p);
  return out;
}

std::vector<std::string> CallsOf(simt::SapSimFixture& sap, const std::string& function) {
  std::vector<std::string> lines;
  for (const auto& e : sap.journal().calls(function)) lines.push_back(e.line());
  return lines;
}

TEST(DetailProcessTest, JobLogAndUserInformationThroughTheClient) {
  simt::SapSimFixture sap;
  AgentUnderTest agent(sap.clientEnv());
  int port = agent.WaitForPort();
  ASSERT_GT(port, 0) << "the agent did not open its client port";

  std::string jobs =
      Client(agent, port,
             "--cols originnode,name,number,text report name=joblog table=QVNJOBLOG "
             "subnodes=DEV-devapp1_00 filter=NUMBER:EQ:4711 filter=NAME:EQ:ZDEMO_NIGHTLY_BILLING");
  EXPECT_NE(jobs.find("ZDEMO_NIGHTLY_BILLING    4711  Job started"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("(3 rows)"), std::string::npos) << jobs;
  auto jobCalls = CallsOf(sap, "/VANTOR/ORQ_JOB_LOG");
  // Exactly one call: both filters travel as import parameters of the same request.
  ASSERT_EQ(jobCalls.size(), 1u);
  EXPECT_NE(jobCalls[0].find("ORQ_ORIGIN=\" DEV-devapp1_00\" ORQ_JOBCOUNT=\"4711\" "
                             "ORQ_JOBNAME=\"ZDEMO_NIGHTLY_BILLING\""),
            std::string::npos)
      << jobCalls[0];

  std::string users = Client(agent, port,
                             "--cols originnode,userid,client report name=users table=QVNUSRINFO "
                             "subnodes=DEV-SYS filter=USERID:EQ:DEMO");
  EXPECT_NE(users.find("DEMO"), std::string::npos) << users;
  auto userCalls = CallsOf(sap, "/VANTOR/ORQ_USER_INFORMATION");
  ASSERT_EQ(userCalls.size(), 1u);
  // No client filter was given, so the agent sends N/A for it.
  EXPECT_NE(userCalls[0].find("ORQ_ORIGIN=\" DEV-SYS\" ORQ_USERID=\"DEMO\" ORQ_CLIENT=\"N/A\""),
            std::string::npos)
      << userCalls[0];

  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
