// qvnagent as a process against the simulated demo system, asked through the
// framework's client qvnclient for rows of QVNPROCESS and QVNSYS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sapsim_fixture.h"
#include "scratch_dir.h"

// POSIX leaves the declaration of this variable to the program. StartAgent copies the environment
// of the test from it.
extern char** environ;

namespace {

using qvn::sapsim::testing::Env;
using qvn::sapsim::testing::SapSimFixture;
using namespace std::chrono_literals;

class SnapshotProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }
  // Also runs when a test stopped at a fatal check, so no agent outlives its test. The guard
  // matters: kill with -1, the value for "no agent", would signal every process the user may
  // reach.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Builds the agent's environment in layers, where a later entry replaces an earlier one: the
  // inherited variables, the simulator's, the settings here and those of the scratch directory.
  // Then it starts the agent and waits for its port.
  void StartAgent(const SapSimFixture& sap) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Removes inherited SAP settings before the simulator's are added, so that one the simulator
    // does not set cannot reach the agent.
    for (const std::string& name : SapSimFixture::sapVariables()) env.erase(name);
    for (const auto& [k, v] : sap.clientEnv()) env[k] = v;
    env["PLOSK_HOSTNAME"] = "testagent";
    env["QVN_FW_TRACE"] = "*=0";
    env["QVN_FW_TRACEFILE"] = dir_ + "/agent.trc";
    env["QVN_FW_LOGFILE"] = dir_ + "/agent.log";
    env["QVN_FW_MSGFILE"] = dir_ + "/messages.log";
    env["QVN_FW_PORT"] = "0";
    env["QVN_FW_PORTFILE"] = dir_ + "/port";
    env["QVN_FW_HISTORY_DIR"] = dir_ + "/hist";
    for (const auto& [k, v] : scratch_.programEnvironment()) env[k] = v;
    std::vector<std::string> text;
    for (const auto& [k, v] : env) text.push_back(k + "=" + v);
    // envp points into the strings of text, so text has to be complete first. Another push_back
    // could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& t : text) envp.push_back(t.data());
    envp.push_back(nullptr);
    std::string program = QVN_AGENT;
    std::string out = dir_ + "/agent.out";
    char* argv[] = {program.data(), nullptr};
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      // Sends standard error to the same file as standard output. The child leaves through _exit
      // so that it neither runs the exit handlers nor flushes the buffers inherited from the test.
      if (f == nullptr || dup2(fileno(stdout), 2) < 0) _exit(126);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    // The port is known only once the agent has written its port file. Until a word can be read
    // from it port_ stays empty; after 30 seconds the test fails and shows the agent's output.
    ASSERT_TRUE(qvn::sapsim::testing::waitUntil(
        [&] {
          std::ifstream in(dir_ + "/port");
          in >> port_;
          return !port_.empty();
        },
        30s))
        << Slurp(out);
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // qvnclient's standard output (and error) and exit status.
  std::string Client(const std::string& args, int* status) const {
    std::string command = "QVN_FW_TOKENFILE='" + scratch_.tokenFile() + "' " + QVN_CLIENT +
                          " --port " + port_ + " " + args + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[1024];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // pclose waits for the client and returns a wait status, which has to be unpacked. A client
    // ended by a signal is reported as -1.
    int rc = pclose(pipe);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  }

  // Counts the lines that contain all the parts, in whatever order they appear. A line counts
  // once, however often a part occurs in it.
  static int CountLines(const std::string& text, const std::vector<std::string>& parts) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

  qvn::testing::ScratchDir scratch_{"qvn-snapshot"};
  std::string dir_, port_;
  pid_t pid_ = -1;
};

TEST_F(SnapshotProcessTest, ReportsOfWorkProcessesAndSystemConfiguration) {
  SapSimFixture sap;
  StartAgent(sap);

  int status = -1;
  std::string wp = Client(
      "--cols originnode,sysid,number,type,status,userid report table=QVNPROCESS "
      "subnodes=DEV-devapp1_00,DEV-devapp2_00",
      &status);
  EXPECT_EQ(status, 0) << wp;
  EXPECT_EQ(CountLines(wp, {"DEV-devapp1_00", "DEV"}), 10) << wp;
  EXPECT_EQ(CountLines(wp, {"DEV-devapp2_00", "DEV"}), 7) << wp;
  EXPECT_EQ(CountLines(wp, {"DEV-devapp1_00", "JSMITH"}), 1) << wp;

  std::string sys =
      Client("--cols originnode,sysid,instance,hostname report table=QVNSYS subnodes=*", &status);
  EXPECT_EQ(status, 0) << sys;
  for (const char* node :
       {"DEV-SYS", "DEV-devapp1_00", "DEV-devapp2_00", "DEV-devapp3_00", "DEV-PUBLIC:Grp"})
    EXPECT_EQ(CountLines(sys, {node}), 1) << node << "\n" << sys;

  // One "ALL" call; the threshold keeps the instance asked for.
  std::uint64_t before = sap.journal().lastSeq();
  std::string one = Client(
      "--cols originnode,instance report table=QVNSYS subnodes=* filter=INSTANCE:EQ:devapp3_DEV_00 "
      "threshold=INSTANCE:EQ:devapp3_DEV_00",
      &status);
  EXPECT_EQ(status, 0) << one;
  EXPECT_EQ(CountLines(one, {"DEV-SYS", "devapp3_DEV_00"}), 1) << one;
  std::vector<std::string> origins;
  // Only journal entries after the number noted before the request are looked at, so calls made
  // for the earlier reports do not count.
  for (const auto& e : sap.journal().since(before))
    if (e.kind == "call" && e.function == "/VANTOR/ORQ_CONFIG" && e.value("ORQ_ORIGIN"))
      origins.push_back(e.value("ORQ_ORIGIN")->text);
  // Comparing the whole list checks both the number of calls and their argument: a second call,
  // even with "ALL", would fail.
  EXPECT_EQ(origins, (std::vector<std::string>{"ALL"}));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int wstatus = 0;
  // Polls with WNOHANG so that an agent that ignores SIGTERM fails the test after 60 seconds
  // instead of blocking it. TearDown then kills it.
  ASSERT_TRUE(qvn::sapsim::testing::waitUntil(
      [&] { return waitpid(pid_, &wstatus, WNOHANG) == pid_; }, 60s));
  // The agent has been reaped and its process number may be used again, so TearDown must not
  // signal it.
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
