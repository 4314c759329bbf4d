// The agent as a process against the simulated SAP system: start, signals,
// and the stop while a function-module call is in progress.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sapsim_fixture.h"

extern char** environ;

namespace {

using qvn::sapsim::testing::Env;
using qvn::sapsim::testing::SapSimFixture;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kHosts[] = "/VANTOR/ORQ_HOSTS";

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
    bool WaitForLine(const std::vector<std::string>& parts, int occurrence, std::chrono::milliseconds timeout) {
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
            const std::string line = text.substr(start, end - start);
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
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
        env["QVNTRACE"] = "1";                       // logmsg's "T" and "E" lines on stdout
        env["QVN_FW_TRACE"] = "*=0,qvnmain=0x01";    // the runtime's own trace lines
        env["QVN_FW_TRACEFILE"] = "-";
        env["QVN_FW_LOGFILE"] = "-";
        env["QVN_FW_MSGFILE"] = "-";
        env["QVN_FW_PORT"] = "0";
        env["QVN_FW_PORTFILE"] = portFile_;
        env["QVN_FW_HISTORY_DIR"] = dir_ + "/hist";
        return env;
    }
    void SetUp() override {
        char pattern[] = "/tmp/qvnagent_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        portFile_ = dir_ + "/port";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Asks the running agent for its node name through the framework client.

    // Runs one qvnclient command against the running agent; its output.
    std::string Client(const std::string& args) const {
        std::ifstream in(portFile_);
        std::string port;
        in >> port;
        if (port.empty()) return "";
        const std::string command = std::string(QVN_TEST_CLIENT) + " --port " + port + " " + args + " 2>&1";
        std::string answer;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (fgets(buffer, sizeof buffer, pipe) != nullptr) answer += buffer;
            pclose(pipe);
        }
        return answer;
    }
    std::string Ping() const { return Client("ping"); }

    std::string dir_, portFile_;
};

TEST_F(AgentProcessTest, SigtermDuringSlowCallLetsItFinishAndClosesTheConnectionOnce) {
    SapSimFixture sap;
    // Every host-list call takes 1.5 s: the one at start-up and the one of the
    // re-registration pass that the signal interrupts.
    sap.control(std::string("slow ") + kHosts + " 1500");
    Env env = AgentEnv(sap);
    env["QVN_TEST_HEARTBEAT_SECONDS"] = "1";
    AgentProcess agent(env);

    ASSERT_TRUE(agent.WaitForLine("QVN5200I Kelto-Agent: Agent started.")) << agent.out() << agent.err();
    // The re-registration pass has sent its call and waits for the answer.
    ASSERT_TRUE(agent.WaitForLine({"orq_data: Using RFC handle", std::string("for function ") + kHosts}, 2, 30s))
        << agent.out();
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);

    const std::optional<int> status = agent.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*status, 0);  // wexmain's result

    const std::string& out = agent.out();
    EXPECT_EQ(agent.Count("Signal 15 captured"), 1) << out;
    EXPECT_EQ(agent.Count("closing RFC connection #"), 1) << out;
    EXPECT_EQ(agent.Count("RFC connection #1 closed"), 1) << out;
    // The pass read its result set to the end before the connection went.
    const size_t finished = agent.Position(std::string("orq_data: Finished with function ") + kHosts, 2);
    ASSERT_NE(finished, std::string::npos) << out;
    EXPECT_LT(finished, agent.Position("closing RFC connection #")) << out;
    EXPECT_LT(agent.Position("Signal 15 captured"), agent.Position("closing RFC connection #")) << out;

    // On the SAP side: both calls answered in full, then one close, and
    // nothing after it.
    const auto entries = sap.journal().entries();
    std::vector<const qvn::sapsim::JournalEntry*> hosts, closes;
    for (const auto& entry : entries) {
        if (entry.kind == "call" && entry.function == kHosts) hosts.push_back(&entry);
        if (entry.kind == "close") closes.push_back(&entry);
    }
    ASSERT_EQ(hosts.size(), 2u) << sap.journal().text();
    for (const auto* call : hosts) EXPECT_EQ(call->result.rfind("ok", 0), 0u) << call->line();
    ASSERT_EQ(closes.size(), 1u) << sap.journal().text();
    EXPECT_GT(closes[0]->seq, hosts[1]->seq);
    EXPECT_EQ(entries.back().seq, closes[0]->seq) << sap.journal().text();
}

TEST_F(AgentProcessTest, StartsRegistersAndStopsOnSigterm) {
    SapSimFixture sap;
    AgentProcess agent(AgentEnv(sap));

    ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
    EXPECT_NE(Ping().find("DEV-devdb01:testagent:Kelto"), std::string::npos);
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.WaitForExit(60s), std::optional<int>(0)) << agent.out() << agent.err();

    const std::string& out = agent.out();
    // Banner, RFC library check, start entry and the agent's subnodes.
    EXPECT_NE(out.find("main: Corvaline for Applications: Kelto Agent"), std::string::npos) << out;
    EXPECT_NE(out.find("main: Product     : Monitoring Agent for Kelto"), std::string::npos);
    EXPECT_NE(out.find("main: Driver      : 0000"), std::string::npos);
    EXPECT_NE(out.find("QVN0035 Monitoring Agent for Kelto"), std::string::npos);
    EXPECT_NE(out.find("main: RFC library SapRelease  = "), std::string::npos);
    EXPECT_NE(out.find("main: RFC library PatchNumber = "), std::string::npos);
    EXPECT_NE(out.find("PlMain: Adding subnode DEV-PUBLIC:Grp to internal list"), std::string::npos);
    EXPECT_LT(agent.Position("QVN5200I Kelto-Agent: Agent started."), agent.Position("FWK1000I"));
    for (const char* line : {"initializing signal handler for SIGINT", "initializing signal handler for SIGTERM",
                             "initializing signal handler for SIGABRT", "initializing signal handler for SIGHUP"})
        EXPECT_EQ(agent.Count(line), 1) << line;
    EXPECT_EQ(agent.Count("Signal 15 captured"), 1);
    EXPECT_EQ(agent.Count("RFC connection #1 closed"), 1);
    // The signal's line, then the stop's lines.
    EXPECT_LT(agent.Position("Signal 15 captured"), agent.Position("closing RFC connection #")) << out;
    EXPECT_LT(agent.Position("closing RFC connection #"), agent.Position("RFC connection #1 closed")) << out;
}

TEST_F(AgentProcessTest, SighupIsReportedAndTheAgentCarriesOn) {
    SapSimFixture sap;
    AgentProcess agent(AgentEnv(sap));
    ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();

    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    ASSERT_TRUE(agent.WaitForError("\t**** Signal (1) Detected in qvnagent ****\n")) << agent.err();
    ASSERT_TRUE(agent.WaitForLine("Signal 1 captured")) << agent.out();
    EXPECT_NE(Ping().find("DEV-devdb01:testagent:Kelto"), std::string::npos);

    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.WaitForExit(60s), std::optional<int>(0)) << agent.out() << agent.err();
    EXPECT_EQ(agent.Count("Signal 1 captured"), 1);
}

TEST_F(AgentProcessTest, SigintIgnoredAtStartStaysIgnored) {
    SapSimFixture sap;
    AgentProcess agent(AgentEnv(sap), /*ignoreAtStart=*/true);
    ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
    EXPECT_EQ(agent.Count("initializing signal handler for SIGINT"), 0);
    EXPECT_EQ(agent.Count("initializing signal handler for SIGTERM"), 1);
    // SIGHUP is caught even though it was ignored at start.
    EXPECT_EQ(agent.Count("initializing signal handler for SIGHUP"), 1);

    // An ignored SIGINT is dropped when it is sent; the SIGHUP line after it
    // shows the agent still runs.
    ASSERT_EQ(kill(agent.pid(), SIGINT), 0);
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    ASSERT_TRUE(agent.WaitForError("Signal (1) Detected in qvnagent")) << agent.err();
    EXPECT_NE(Ping().find("Kelto"), std::string::npos);

    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_EQ(agent.WaitForExit(60s), std::optional<int>(0)) << agent.out() << agent.err();
    EXPECT_EQ(agent.Count("Signal 2 captured"), 0);
    EXPECT_EQ(agent.Count("Signal 15 captured"), 1);
}

// A stop while a sample waits on a slow (or hung) function module: the call in
// progress ends as it does, but the sample calls no further subnode, so the
// stop does not wait for one call per subnode.
TEST_F(AgentProcessTest, StopEndsASampleAtTheNextSubnode) {
    SapSimFixture sap;
    sap.control("slow /VANTOR/ORQ_ARCHIVE 1500");
    AgentProcess agent(AgentEnv(sap));
    ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
    const int subnodes = agent.Count("PlMain: Adding subnode");
    ASSERT_GE(subnodes, 3) << agent.out();

    std::thread report([this] { Client("report name=hung table=QVNARCHIVE timeout=60"); });
    const bool called =
        agent.WaitForLine({"orq_data: Using RFC handle", "for function /VANTOR/ORQ_ARCHIVE"}, 1, 30s);
    if (called) kill(agent.pid(), SIGTERM);
    const std::optional<int> status = agent.WaitForExit(60s);
    report.join();
    ASSERT_TRUE(called) << agent.out();
    ASSERT_EQ(status, std::optional<int>(0)) << agent.out() << agent.err();
    EXPECT_EQ(sap.journal().calls("/VANTOR/ORQ_ARCHIVE").size(), 1u) << sap.journal().text();
}

// A fatal condition met while the agent runs (its signal, heartbeat and
// subnode threads alive) ends the process with the condition's own code,
// after its lines were written: not with an abort from the destructors of
// thread objects still in use.
struct FatalCase {
    const char* name;
    const char* before;   // simulator command before the agent starts ("" none)
    const char* during;   // simulator command once the agent runs ("" none)
    int code;
    const char* line;     // what the agent wrote before it ended
};

class AgentFatalExitTest : public AgentProcessTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(AgentFatalExitTest, EndsWithItsCodeWhileThreadsRun) {
    const FatalCase& c = GetParam();
    SapSimFixture sap;
    if (*c.before) sap.control(c.before);
    Env env = AgentEnv(sap);
    env["QVN_FW_TRACE"] = "*=0,qvnmain=0x01,orq_data=0x100,qvnerrmsg=0x100";
    env["QVN_TEST_HEARTBEAT_SECONDS"] = "1";
    AgentProcess agent(env);
    ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
    if (*c.during) sap.control(c.during);

    // The report's sample meets the fault; the client only sees the agent go.
    Client("report name=fatal table=QVNARCHIVE timeout=20");
    const std::optional<int> status = agent.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "no normal exit\n" << agent.out() << agent.err();
    EXPECT_EQ(*status, c.code & 0xff) << agent.out() << agent.err();
    EXPECT_NE(agent.out().find(c.line), std::string::npos) << agent.out();
    EXPECT_NE(agent.out().find("Process terminating with exit code " + std::to_string(c.code)), std::string::npos)
        << agent.out();
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, AgentFatalExitTest,
    ::testing::Values(
        FatalCase{"LibraryError", "", "fatal call /VANTOR/ORQ_ARCHIVE", -911,
                  "Fatal RFC error - program ending"},
        FatalCase{"FiveImportParameters", "meta params5 /VANTOR/ORQ_ARCHIVE", "", -304,
                  "Function module /VANTOR/ORQ_ARCHIVE has too many parameters - 4"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
