// qvnr3exe and qvnr3nfy as processes against the simulated SAP system (run in
// this test process on loopback ports): what they print and write, their exit
// status, and what the SAP side received.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sapsim_fixture.h"
#include "scratch_dir.h"
#include "table_sim.h"
#include "zep.h"

// POSIX leaves this declaration to the program. run() takes the inherited variables from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sim = qvn::sapsim;
using qvn::sapsim::testing::Env;
using qvn::sapsim::testing::SapSimFixture;
using Clock = std::chrono::steady_clock;

struct Result {
  int status = -1;  // exit status, -1 when the program did not end normally in time
  std::string out, err;
};

// Runs `program` with `args` in `dir`, with the test's environment minus every
// SAP variable plus `env`, minus the test's own settings named in `unset`;
// waits at most 20 s. Standard output goes to the file `stdoutFile` instead
// of Result::out when one is named.
Result run(const std::string& program, const std::vector<std::string>& args, const Env& env,
           const std::string& dir, const std::vector<std::string>& unset = {},
           const char* stdoutFile = nullptr) {
  // The order of the steps below decides who wins: inherited values, then removals, then the fixed
  // settings, then the caller's env, and last the names in unset. That is how unset can also
  // remove QVN_MSGBASE, which this function sets itself.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Splits at the first equals sign, so a value may contain more of them.
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& name : SapSimFixture::sapVariables()) vars.erase(name);
  for (const char* name :
       {"SAPHOST", "SAPGATEWAY", "SAPTRACE", "SAPCLOSERFC", "QVNTRACE", "QVN_AGENTPATH"})
    vars.erase(name);
  vars["QVN_FW_TRACEFILE"] = "";
  vars["QVN_FW_LOGFILE"] = "";
  vars.erase("QVN_FW_MSGFILE");  // operator messages: standard error
  vars["QVN_MSGBASE"] = QVN_TEST_CATALOG;
  for (const auto& [k, v] : env) vars[k] = v;
  for (const std::string& name : unset) vars.erase(name);
  std::vector<std::string> envText;
  for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
  // The pointers refer into envText, which is complete by now; adding to it later could move the
  // strings. The same holds for argv and argText.
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // With close-on-exec the program inherits no stray pipe ends, just the copies dup2 makes, which
  // do not carry the flag. A write end left open in the program or a child of it would delay the
  // end of the stream.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  // Everything that needs memory was prepared before the fork. The child makes plain system calls,
  // because in a process with several threads another one may have held the allocator's lock at
  // the fork.
  if (pid == 0) {
    // Statuses 126, 125 and 127 tell a failed directory change, output file and program start
    // apart. _exit keeps the child from flushing the test's buffers or running its exit handlers.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Opened after the directory change, so a relative name is looked up in dir, and without
    // O_CREAT, so the file must exist. The pipe for standard output then has no writer after the
    // exec and ends at once, leaving out empty.
    const int o = stdoutFile ? open(stdoutFile, O_WRONLY | O_CLOEXEC) : out[1];
    if (o < 0) _exit(125);
    dup2(o, 1);
    dup2(err[1], 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its write ends, or read would never report the end of the streams.
  close(out[1]);
  close(err[1]);
  Result r;
  int fds[2] = {out[0], err[0]};
  std::string* texts[2] = {&r.out, &r.err};
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Both streams are read in turn as data arrives. Reading one to its end first could block the
  // program on the other once that pipe is full. An entry of -1 marks a stream that has ended.
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Computed anew on each pass from a fixed deadline, so a program that keeps writing cannot
    // stretch the 20 seconds.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p[2];
    // which leads from a poll slot back to its stream, since an ended stream takes no slot: once
    // standard output is closed, slot 0 is standard error and which[0] is 1.
    int n = 0, which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) which[n] = i, p[n++] = {fds[i], POLLIN, 0};
    if (poll(p, n, static_cast<int>(left)) <= 0) continue;
    for (int k = 0; k < n; ++k) {
      // A hang-up is answered by reading as well, because data may still be in the pipe; the read
      // that returns 0 then closes it.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[which[k]], buf, sizeof buf);
      if (got > 0) {
        texts[which[k]]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[which[k]]);
        fds[which[k]] = -1;
      }
    }
  }
  // Closes through copies, so fds still shows at the next test whether a stream was open when time
  // ran out. In that case the program is killed before waitpid, which would otherwise wait for it
  // without limit.
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (fds[0] >= 0 || fds[1] >= 0) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal, including the kill above, keeps the status -1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The last newline adds no empty entry, but an empty line in the middle is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A file that does not exist also gives an empty text, so a test that cares must check existence
// separately.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Result lines are written 255 characters wide, so "one" gets 252 blanks. The text must not be
// longer than 255, or the subtraction wraps around.
std::string padded(const std::string& text) { return text + std::string(255 - text.size(), ' '); }

// The framework builds a new object for each test, so simulator, recorded calls and directories
// start afresh each time.
class Utilities : public ::testing::Test {
 protected:
  void SetUp() override {
    tables = sim::tablesOf(sap.sim());
    ASSERT_TRUE(tables);
    ASSERT_FALSE(scratch.path().empty());
    // A directory below the scratch root, so that files a utility puts in its home or temporary
    // directory do not disturb the tests that expect dir to be empty.
    dir = fs::path(scratch.path()) / "work";
    fs::create_directories(dir);
  }

  // `env` over the settings that keep a utility's files in the scratch
  // directory (its home and temporary directories beside `dir`).
  Env with(const Env& env) const {
    Env all = scratch.programEnvironment();
    for (const auto& [k, v] : env) all[k] = v;
    return all;
  }

  // The logon list that reaches the demo system's first server.
  std::string logon(const std::string& user = "DEMO", const std::string& password = "Demo2Pass") {
    // The host stands twice, as server and as gateway, and the simulator's port takes the place of
    // the gateway service. User and password come seventh and eighth.
    sim::ListenerInfo s = sap.server(0);
    return "L(DEV," + s.host + "," + s.sysnr + "," + s.host + "," + std::to_string(s.port) +
           ",001," + user + "," + password + ")";
  }
  Result exe(std::vector<std::string> args, const Env& env = {}, const char* stdoutFile = nullptr) {
    return run(QVN_TEST_EXE, args, with(env), dir, {}, stdoutFile);
  }
  Result nfy(std::vector<std::string> args, const Env& env = {}) {
    return run(QVN_TEST_NFY, args, with(env), dir);
  }
  std::vector<sim::ActionCall> calls(sim::ActionKind kind) { return tables->scripts().calls(kind); }
  static std::vector<std::pair<std::string, std::string>> params(const sim::ActionCall& c) {
    return c.params;
  }

  SapSimFixture sap;
  std::shared_ptr<sim::TableSim> tables;
  qvn::testing::ScratchDir scratch{"qvn-util"};
  fs::path dir;  // where the utilities run
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Return code 4 shows up twice, as exit status 4 and as "0004" in the message. The inner and
// leading blanks of the lines must survive, and the lone action brings ORQ_WAIT and ORQ_REPORT as
// defaults.
TEST_F(Utilities, ExecuteWritesTheLinesWithTheirBlanksAndExitsWithTheReturnCode) {
  sap.control("execute when.ORQ_ABAP=ZREPORT retcode=4 line=\"first  line\" line=\"  second\"");
  Result r = exe({"A(ZREPORT)", logon()});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{padded("first  line"), padded("  second")}));
  EXPECT_NE(r.err.find("QVN0036 The SAP call ended with return code 0004."), std::string::npos)
      << r.err;
  auto c = calls(sim::ActionKind::Execute);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(params(c[0]),
            (Params{{"ORQ_ABAP", "ZREPORT"}, {"ORQ_WAIT", "Y"}, {"ORQ_REPORT", "STDOUT"}}));
}

TEST_F(Utilities, ExecuteSendsEveryFieldUnderItsName) {
  Result r = exe({"J(NIGHTLY)", "V(VAR 1)", "D(DEST)", "W(N)", "E(exp)", "I(imp)", "C(chg)",
                  "Z(tab)", "R(STDOUT)", "S(X)", "M(DLG)", logon()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto c = calls(sim::ActionKind::Execute);
  ASSERT_EQ(c.size(), 1u);
  // The parameters are compared in the order they are sent, which is not that of the command line:
  // M is given last but ORQ_DIALOG goes second.
  EXPECT_EQ(params(c[0]), (Params{{"ORQ_JOB", "NIGHTLY"},
                                  {"ORQ_DIALOG", "DLG"},
                                  {"ORQ_VARIANT", "VAR 1"},
                                  {"ORQ_DESTINATION", "DEST"},
                                  {"ORQ_WAIT", "N"},
                                  {"ORQ_EXPORT", "exp"},
                                  {"ORQ_IMPORT", "imp"},
                                  {"ORQ_CHANGE", "chg"},
                                  {"ORQ_TABLE", "tab"},
                                  {"ORQ_REPORT", "STDOUT"},
                                  {"ORQ_SAPGUI", "X"}}));
  EXPECT_EQ(lines(r.out).size(), 3u) << "the simulator's default answer for a job";
}

TEST_F(Utilities, ExecuteIntoAFileWritesNothingOnStandardOutput) {
  sap.control("execute when.ORQ_ABAP=ZREPORT retcode=0 line=one line=two");
  const fs::path file = dir / "out.txt";
  Result r = exe({"A(ZREPORT)", "R(" + file.string() + ")", logon()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The file holds the same padded lines as standard output would, with a newline after each.
  EXPECT_EQ(readFile(file), padded("one") + "\n" + padded("two") + "\n");
  auto c = calls(sim::ActionKind::Execute);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(params(c[0]),
            (Params{{"ORQ_ABAP", "ZREPORT"}, {"ORQ_WAIT", "Y"}, {"ORQ_REPORT", file.string()}}));
}

TEST_F(Utilities, ExecuteTellsOfAResultFileItCannotCreateAndStillRuns) {
  sap.control("execute when.ORQ_ABAP=ZREPORT retcode=0 line=one");
  // The directory "missing" is never made, so creating the file has to fail.
  const fs::path file = dir / "missing" / "out.txt";
  Result r = exe({"A(ZREPORT)", "R(" + file.string() + ")", logon()});
  EXPECT_EQ(r.status, 0) << "the exit status follows SAP's return code\n" << r.err;
  EXPECT_NE(r.err.find("cannot create " + file.string()), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(calls(sim::ActionKind::Execute).size(), 1u);
}

TEST_F(Utilities, ExecuteWithoutReportFetchesTheLinesAndWritesThemNowhere) {
  // W(N) matters here: with the default wait, the report would become STDOUT and the lines would
  // be printed.
  Result r = exe({"A(ZREPORT)", "W(N)", logon()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(calls(sim::ActionKind::Execute).size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir)) << "no file was made";
}

TEST_F(Utilities, ExecuteExitStatuses) {
  struct {
    const char* script;  // appended to "execute when.ORQ_ABAP=ZR "
    int status;
    const char* retcode;
  } cases[] = {{"retcode=0", 0, "0000"},
               {"retcode=12", 12, "0012"},
               {"retcode=256", 255, "0256"},            // never 0 for a failure
               {"retcode=260", 255, "0260"},            // never another return code
               {"fail=2 exception=BOOM", 255, "501"}};  // a failed call
  for (const auto& c : cases) {
    // Drops the previous pass's script, which matches the same ORQ_ABAP value and could answer in
    // place of the new one.
    sap.control("execute clear");
    sap.control(std::string("execute when.ORQ_ABAP=ZR ") + c.script);
    Result r = exe({"A(ZR)", logon()});
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    // The full stop pins the end of the code. 260 is printed as 0260 although the process leaves
    // with 255, and the failed call's 501 is printed without padding.
    EXPECT_NE(r.err.find(std::string("return code ") + c.retcode + "."), std::string::npos)
        << r.err;
  }
}

// Lines that standard output cannot take are told as a result file that
// cannot be written is, and the exit status says they were lost, whether the
// failure shows while the lines are written or only when they are flushed.
TEST_F(Utilities, ExecuteTellsOfStandardOutputThatCannotTakeTheLines) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // With its newline a line takes 256 bytes. Two lines make 512, which an ordinary output buffer
  // holds until the flush; a hundred make 25600, which overflows it while the lines are still
  // being written.
  for (int count : {2, 100}) {
    SCOPED_TRACE(count);
    std::string script = "execute when.ORQ_ABAP=ZREPORT retcode=0";
    for (int i = 0; i < count; ++i) script += " line=line" + std::to_string(i);
    sap.control("execute clear");
    sap.control(script);
    // Taken after the scripts are set and compared by difference, so the calls of an earlier pass
    // do not matter.
    const size_t callsBefore = calls(sim::ActionKind::Execute).size();
    Result r = exe({"A(ZREPORT)", logon()}, {}, "/dev/full");
    // The lost output outranks SAP's return code, which is 0 here and still stands as 0000 in the
    // message.
    EXPECT_EQ(r.status, 254) << r.err;
    const std::string told =
        "qvnr3exe: cannot write standard output: " + std::string(std::strerror(ENOSPC));
    const size_t at = r.err.find(told);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(told, at + 1), std::string::npos) << "told once\n" << r.err;
    EXPECT_NE(r.err.find("return code 0000."), std::string::npos) << r.err;
    EXPECT_EQ(calls(sim::ActionKind::Execute).size(), callsBefore + 1);
  }
}

TEST_F(Utilities, ExecuteWithoutConnectionLeavesTheFileEmptyAndExits12) {
  const fs::path file = dir / "out.txt";
  Result r = exe({"A(ZREPORT)", "R(" + file.string() + ")", logon("DEMO", "wrong")});
  EXPECT_EQ(r.status, 12) << r.err;
  // Needed beside the next check, because readFile gives an empty text for a missing file too.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(readFile(file), "");
  EXPECT_NE(r.err.find("return code 0012."), std::string::npos) << r.err;
  EXPECT_TRUE(calls(sim::ActionKind::Execute).empty());
  EXPECT_EQ(r.err.find("wrong"), std::string::npos) << "the password is never shown";
}

// Run as a user runs them, without any of the agent's settings: a failed run
// still tells why (the catalog beside the program) and leaves no file behind
// in the directory it ran in.
TEST_F(Utilities, AFailedRunWithoutSettingsPrintsItsMessageAndLeavesNoFile) {
  const std::vector<std::string> unset = {"QVN_MSGBASE", "QVN_FW_TRACEFILE", "QVN_FW_LOGFILE",
                                          "QVN_FW_TRACE"};
  for (const char* program : {QVN_TEST_EXE, QVN_TEST_NFY}) {
    SCOPED_TRACE(program);
    // One side is made a string so that the texts are compared and not the addresses of two
    // literals.
    const std::string args = program == std::string(QVN_TEST_EXE) ? "A(ZREPORT)" : "R(DEMO)";
    // Calls run() directly, because exe() and nfy() cannot pass unset, which here removes settings
    // that run() itself puts in.
    Result r = run(program, {args, logon("DEMO", "wrong")}, with({}), dir.string(), unset);
    EXPECT_EQ(r.status, 12) << r.err;
    EXPECT_NE(r.err.find("QVN0036 The SAP call ended with return code 0012."), std::string::npos)
        << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    // The message is built just when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// A password that cannot be had ends the run before any logon, as a wrong
// one does; the user is told why on standard error (never the password),
// not only "return code 0012".
TEST_F(Utilities, APasswordThatCannotBeHadIsToldOnStandardError) {
  const fs::path secret = dir / "pw.txt";
  std::ofstream(secret) << "Demo2Pass\n";
  // The file holds the right password, so its mode alone is the reason for the refusal.
  ASSERT_EQ(::chmod(secret.c_str(), 0644), 0);
  // An encrypted password whose key lives elsewhere than KEYFILE_DIR says.
  const fs::path keys = dir / "keys", stale = dir / "stale";
  fs::create_directories(stale);
  // Set in the test process, because the key is created and used for encrypting right here. The
  // utilities later get the empty stale directory instead.
  ASSERT_EQ(::setenv("KEYFILE_DIR", keys.c_str(), 1), 0);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", false), ZEP_OK);
  char* out = nullptr;
  int len = 0;
  // The result is kept and checked after KEYFILE_DIR is removed, so a failed ASSERT does not leave
  // the variable behind for later tests.
  const int rc = ZEP_Encrypt("Demo2Pass", 9, &out, &len, "AES256", "default");
  ::unsetenv("KEYFILE_DIR");
  ASSERT_EQ(rc, ZEP_OK);
  // Copied by length before the buffer is released.
  const std::string encrypted(out, static_cast<size_t>(len));
  ZEP_Free(out);
  struct {
    const char* name;
    Env env;
    std::vector<std::string> told;  // lines, one after the other
  } cases[] = {
      {"a missing password file",
       {{"SAPPASSWORD", "FILE(" + (dir / "missing.pwd").string() + ")"}},
       {"Unable to read the password file " + (dir / "missing.pwd").string() + ": " +
        std::strerror(ENOENT)}},
      {"a password file others may read",
       {{"SAPPASSWORD", "FILE(" + secret.string() + ")"}},
       {"The password file may be read by others (chmod 600 it): " + secret.string()}},
      {"a stale KEYFILE_DIR",
       {{"SAPPASSWORD", encrypted}, {"KEYFILE_DIR", stale.string()}},
       // The error line as log readers match it, then why on a line of its own.
       {"An error occurred during password decryption. Return code: " +
            std::to_string(ZEP_E_NOKEY) + ".",
        std::string("Password decryption: ") + qvn::fw::ZepErrorText(ZEP_E_NOKEY) +
            "; KEYFILE_DIR is " + stale.string()}},
  };
  for (const auto& c : cases) {
    for (const char* program : {QVN_TEST_EXE, QVN_TEST_NFY}) {
      SCOPED_TRACE(std::string(c.name) + ", " + program);
      const bool execute = program == std::string(QVN_TEST_EXE);
      // The logon list carries the right password, but the environment's SAPPASSWORD wins over it,
      // so the failure comes from the case's own setting.
      Result r =
          run(program, {execute ? "A(ZREPORT)" : "R(DEMO)", logon()}, with(c.env), dir.string());
      EXPECT_EQ(r.status, 12) << r.err;
      // The expected lines are joined into one text, so they must follow each other directly, each
      // starting with the program's file name.
      std::string told;
      for (const auto& line : c.told)
        told += fs::path(program).filename().string() + ": " + line + "\n";
      EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("return code 0012."), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Demo2Pass"), std::string::npos) << "the password is never shown";
    }
  }
  EXPECT_TRUE(calls(sim::ActionKind::Execute).empty());
  EXPECT_TRUE(calls(sim::ActionKind::Notify).empty());
}

TEST_F(Utilities, TheEnvironmentWinsOverTheLogonList) {
  // The list names another user with a wrong password; the environment's
  // user and password are the ones used.
  Result r = exe({"A(ZREPORT)", logon("OTHER", "wrong")},
                 {{"SAPUSER", "DEMO"}, {"SAPPASSWORD", "Demo2Pass"}});
  // Had the list won, the wrong password would have ended the run with 12.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(sim::ActionKind::Execute).size(), 1u);
}

TEST_F(Utilities, TooLongCommandLineIsRefusedBeforeAnyCall) {
  // With a blank before each argument, A(ZREPORT) takes 11 characters and the variant 484,
  // together 495. The logon list is longer than the 4 that remain up to 499, so the line is
  // refused.
  const std::string variant = "V(" + std::string(480, 'v') + ")";
  Result r = exe({"A(ZREPORT)", variant, logon()});
  EXPECT_EQ(r.status, 12);
  EXPECT_NE(r.err.find("499"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Demo2Pass"), std::string::npos) << "the command line is not echoed";
  EXPECT_TRUE(calls(sim::ActionKind::Execute).empty());
  Result n = nfy({"R(JSMITH)", "M(" + std::string(480, 'm') + ")", logon()});
  EXPECT_EQ(n.status, 12);
  EXPECT_TRUE(calls(sim::ActionKind::Notify).empty());
}

TEST_F(Utilities, ExecuteWithoutArgumentsStillCallsSap) {
  // With no arguments there is no logon list either, so the connection data has to come from the
  // environment. No action also means no defaults, hence the empty parameters below.
  Result r = exe({}, sap.clientEnv());
  EXPECT_EQ(r.status, 8) << "the simulator's answer to nothing to run\n" << r.err;
  EXPECT_EQ(r.out, "");
  auto c = calls(sim::ActionKind::Execute);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].params.empty());
}

TEST_F(Utilities, NotifySendsTextsAsParameters) {
  Result r = nfy({"R(JSMITH)", "T(Job failed)", "M(Disk full)", "P(1)", logon()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto c = calls(sim::ActionKind::Notify);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(params(c[0]), (Params{{"ORQ_RECIPIENT", "JSMITH"},
                                  {"ORQ_MESSAGE", "Disk full"},
                                  {"ORQ_TITLE", "Job failed"},
                                  {"ORQ_PRIORITY", "1"}}));
  // No files of these names exist in dir, so the recipient and the message travel as parameters
  // and both tables stay empty.
  EXPECT_TRUE(c[0].recipients.empty());
  EXPECT_TRUE(c[0].mail.empty());
  EXPECT_NE(r.err.find("QVN0036 The SAP call ended with return code 0000."), std::string::npos)
      << r.err;
}

TEST_F(Utilities, NotifySendsFilesAsTables) {
  // The files lie in the directory the utility runs in, so their bare names are enough.
  std::ofstream(dir / "list.txt") << "JSMITH\nJDOE\nOPS\n";
  std::ofstream(dir / "body.txt") << "Disk full on devapp1\n\nPlease act.\n";
  // The recipient file name is cut to 12 characters: recipients.txt is
  // looked for as recipients.t.
  std::ofstream(dir / "recipients.t") << "CUTNAME\n";
  Result r = nfy({"R(list.txt)", "M(body.txt)", "T(Alert)", logon()});
  EXPECT_EQ(r.status, 0) << r.err;
  Result cut = nfy({"R(recipients.txt)", "M(Text)", logon()});
  EXPECT_EQ(cut.status, 0) << cut.err;
  auto c = calls(sim::ActionKind::Notify);
  ASSERT_EQ(c.size(), 2u);
  // A value taken from a file appears in its table and no longer as a parameter, which leaves just
  // the title. The empty line of the body is kept as an entry.
  EXPECT_EQ(params(c[0]), (Params{{"ORQ_TITLE", "Alert"}}));
  EXPECT_EQ(c[0].recipients, (std::vector<std::string>{"JSMITH", "JDOE", "OPS"}));
  EXPECT_EQ(c[0].mail, (std::vector<std::string>{"Disk full on devapp1", "", "Please act."}));
  EXPECT_EQ(params(c[1]), (Params{{"ORQ_MESSAGE", "Text"}}));
  EXPECT_EQ(c[1].recipients, (std::vector<std::string>{"CUTNAME"}));
}

TEST_F(Utilities, NotifyExitStatusesAndVerdicts) {
  struct {
    const char* script;  // appended to "notify "
    int status;
    const char* line;  // message 236 as a trace line
  } cases[] = {{"retcode=0", 0, "QVN0236  Return code 0000 - All mail sent."},
               {"retcode=4", 4, "QVN0236  Return code 0004 - Some mail was not sent."},
               {"retcode=2", 2, "QVN0236  Return code 0002 - Error occurred."},
               {"retcode=260", 255, "QVN0236  Return code 0260 - Error occurred."},
               {"fail=2", 12, "QVN0236  Return code 0012 - Error occurred."}};
  for (const auto& c : cases) {
    sap.control("notify clear");
    sap.control(std::string("notify ") + c.script);
    // These settings override the empty trace file of run() and send the trace to standard output,
    // which is why the verdict is looked for in out and not in err.
    Result r = nfy({"R(JSMITH)", "M(Disk full)", logon()},
                   {{"QVN_FW_TRACEFILE", "-"}, {"QVN_FW_TRACE", "*=0x90"}});
    EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.script << "\n" << r.out;
  }
  // The last script also ended with 12. Without this, a run that did connect would give the same
  // status and hide that the logon had worked.
  sap.control("notify clear");
  Result none = nfy({"R(JSMITH)"}, {{"SAPUSER", "DEMO"},
                                    {"SAPPASSWORD", "wrong"},
                                    {"SAPHOST", "127.0.0.1"},
                                    {"SAPGATEWAYSERVICE", std::to_string(sap.server(0).port)}});
  EXPECT_EQ(none.status, 12) << none.err;
}

TEST_F(Utilities, NotifyWithoutArgumentsStillCallsSap) {
  // The connection comes from the environment again. Status 4 shows that the call reached the
  // simulator, since a failed logon would give 12.
  Result r = nfy({}, sap.clientEnv());
  EXPECT_EQ(r.status, 4) << "the simulator's answer to a mail without recipient\n" << r.err;
  auto c = calls(sim::ActionKind::Notify);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].params.empty());
}

}  // namespace
