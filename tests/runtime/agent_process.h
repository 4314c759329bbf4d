// Test support for the agent as a process against the simulated SAP system:
// one agent process with its output read through pipes, and a fixture with
// the agent's environment, a scratch directory and the framework client.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sapsim_fixture.h"
#include "scratch_dir.h"

extern char** environ;

namespace qvn::agenttest {

using qvn::sapsim::testing::Env;
using qvn::sapsim::testing::SapSimFixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One agent process with its standard output and error read through pipes.
class AgentProcess {
 public:
  AgentProcess(const Env& overrides, bool ignoreAtStart = false) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& name : SapSimFixture::sapVariables()) env.erase(name);
    for (const auto& [name, value] : overrides) env[name] = value;
    for (const auto& [name, value] : env) envText_.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : envText_) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = QVN_TEST_AGENT;
    char* argv[] = {program.data(), nullptr};

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      // As a background process can be started: SIGINT and SIGHUP
      // ignored.
      if (ignoreAtStart) {
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fd_[0] = out[0];
    fd_[1] = err[0];
  }

  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

  // Waits until standard output holds `occurrence` lines containing every
  // one of `parts`.
  bool WaitForLine(const std::vector<std::string>& parts, int occurrence,
                   std::chrono::milliseconds timeout) {
    return ReadUntil([&] { return CountLines(parts) >= occurrence; }, timeout);
  }
  bool WaitForLine(const std::string& part, std::chrono::milliseconds timeout = 30s) {
    return WaitForLine(std::vector<std::string>{part}, 1, timeout);
  }
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return ReadUntil([&] { return text_[1].find(text) != std::string::npos; }, timeout);
  }

  // Reads to the end of both pipes, then reaps the process: its exit code,
  // or nullopt when the output did not end within the timeout or the
  // process did not exit normally.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    if (!ReadUntil([&] { return fd_[0] < 0 && fd_[1] < 0; }, timeout)) return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    exited_ = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

  int CountLines(const std::vector<std::string>& parts) const {
    int count = 0;
    size_t start = 0;
    const std::string& text = text_[0];
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // only whole lines
      const std::string_view line(text.data() + start, end - start);
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) ++count;
      start = end + 1;
    }
    return count;
  }
  int Count(const std::string& part) const { return CountLines({part}); }
  // Offset of the n-th (from 1) line containing `part` in standard output,
  // npos when there is none.
  size_t Position(const std::string& part, int n = 1) const {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      at = text_[0].find(part, i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return at;
    }
    return at;
  }

 private:
  template <class Done>
  bool ReadUntil(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      pollfd fds[2];
      int n = 0;
      for (int i = 0; i < 2; ++i)
        if (fd_[i] >= 0) fds[n++] = {fd_[i], POLLIN, 0};
      if (n == 0) return done();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      if (poll(fds, n, static_cast<int>(left.count())) <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int which = fds[k].fd == fd_[0] ? 0 : 1;
        char buffer[4096];
        const ssize_t got = read(fd_[which], buffer, sizeof buffer);
        if (got > 0) {
          text_[which].append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fd_[which]);
          fd_[which] = -1;
        }
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int fd_[2] = {-1, -1};
  std::string text_[2];
  std::vector<std::string> envText_;
};

class AgentProcessTest : public ::testing::Test {
 protected:
  Env AgentEnv(const SapSimFixture& sap) const {
    Env env = sap.clientEnv();
    env["PLOSK_HOSTNAME"] = "testagent";
    env["QVNTRACE"] = "1";                     // logmsg's "T" and "E" lines on stdout
    env["QVN_FW_TRACE"] = "*=0,qvnmain=0x01";  // the runtime's own trace lines
    env["QVN_FW_TRACEFILE"] = "-";
    env["QVN_FW_LOGFILE"] = "-";
    env["QVN_FW_MSGFILE"] = "-";
    env["QVN_FW_PORT"] = "0";
    env["QVN_FW_PORTFILE"] = portFile_;
    env["QVN_FW_HISTORY_DIR"] = dir_ + "/hist";
    for (const auto& [name, value] : scratch_.programEnvironment()) env[name] = value;
    return env;
  }
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
    portFile_ = dir_ + "/port";
  }

  // Runs one qvnclient command against the running agent; its output.
  std::string Client(const std::string& args) const {
    std::ifstream in(portFile_);
    std::string port;
    in >> port;
    if (port.empty()) return "";
    const std::string command = "QVN_FW_TOKENFILE='" + scratch_.tokenFile() + "' " +
                                QVN_TEST_CLIENT + " --port " + port + " " + args + " 2>&1";
    std::string answer;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) answer += buffer;
      pclose(pipe);
    }
    return answer;
  }
  std::string Ping() const { return Client("ping"); }

  qvn::testing::ScratchDir scratch_{"qvnagent-test"};
  std::string dir_, portFile_;
};

}  // namespace qvn::agenttest
