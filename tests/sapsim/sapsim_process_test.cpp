// The sapsim program and its control client as separate processes.
#include "saprfc.h"
#include "sapsim_fixture.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sys/wait.h>

using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

// Returns the exit status of the control client, or -1 if it could not be started or did not exit
// normally. The command passes through the shell, so arguments with special characters need
// quoting by the caller. Standard error is merged into the text.
int runCtl(const std::string& args, std::string* out = nullptr) {
  std::string cmd = SapSimProcess::ctlProgramPath() + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  // Reads up to the end of the output before pclose waits for the child; a child blocked on a full
  // pipe would never exit.
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Program, ServesAndIsControlledBySapsimctl) {
  SapSimProcess proc;
  // The three application servers of the demo system, the message server and the control port.
  ASSERT_EQ(proc.listeners().size(), 5u);
  RFC_ERROR_INFO_EX ei{};
  std::string cs = appServerConnectString(proc.server(0), kDemoUser, kDemoPassword);
  RFC_HANDLE h = RfcOpenEx(cs.c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;

  std::string out;
  EXPECT_EQ(runCtl("--ports-file " + proc.portsFile() +
                       " fail /VANTOR/ORQ_VERIFY_LOGON 3 CTL_EXC times=1",
                   &out),
            0)
      << out;
  // The call points this at the exception name instead of writing into it, so starting from a
  // literal is fine.
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
            RFC_SYS_EXCEPTION);
  EXPECT_STREQ(exc, "CTL_EXC");

  EXPECT_EQ(runCtl("--port " + std::to_string(proc.controlPort()) + " journal", &out), 0);
  EXPECT_NE(out.find("function=/VANTOR/ORQ_VERIFY_LOGON"), std::string::npos) << out;
  // The journal lists the calls but must not reveal the password used for the logon.
  EXPECT_EQ(out.find(kDemoPassword), std::string::npos);
  // Status 1 means the simulator was reached and refused the command, here because 9 is not an
  // accepted return code.
  EXPECT_EQ(runCtl("--port " + std::to_string(proc.controlPort()) + " fail /X 9", &out), 1);
  EXPECT_NE(out.find("RC must be"), std::string::npos) << out;
  EXPECT_NE(proc.control("status").find("connections"), std::string::npos);
  RfcClose(h);
  EXPECT_EQ(proc.terminate(), 0);
  // The program has ended, so nobody listens on the port any more: status 2, as distinct from a
  // refusal.
  EXPECT_EQ(runCtl("--port " + std::to_string(proc.controlPort()) + " status", &out), 2);
}

// `sapsimctl --help` needs no simulator: it prints its usage and the list
// a running simulator's `help` answers.
TEST(Program, SapsimctlHelpPrintsEveryCommand) {
  SapSimProcess proc;
  std::string out;
  EXPECT_EQ(runCtl("--help", &out), 0) << out;
  EXPECT_NE(out.find("usage: sapsimctl"), std::string::npos) << out;
  EXPECT_NE(out.find(controlHelp()), std::string::npos) << out;
  // Client, running program and the compiled-in list must agree, so a command added in one place
  // cannot be missing from the others.
  EXPECT_EQ(proc.control("help"), controlHelp());
  for (const auto& c : kControlCommands)
    EXPECT_NE(out.find("  " + std::string(c.synopsis)), std::string::npos) << c.synopsis;
  // Without a command: the usage on standard error, status 2.
  EXPECT_EQ(runCtl("", &out), 2);
  EXPECT_NE(out.find("usage: sapsimctl"), std::string::npos) << out;
}

// The peer dies in the middle of a call: the call fails at once, not at the
// timeout, and the handle is no longer usable.
TEST(Program, PeerKilledMidCall) {
  ::setenv("QVN_RFC_TIMEOUT", "20", 1);
  SapSimProcess proc;
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h =
      RfcOpenEx(appServerConnectString(proc.server(0), kDemoUser, kDemoPassword).c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  proc.control("hang /VANTOR/ORQ_VERIFY_LOGON");
  // The main thread is about to block in the call, so the kill has to come from a second thread.
  // It waits for the journal to show the hung call; a kill before that would test a failed send
  // instead.
  std::thread killer([&] {
    // Kill once the call has reached the server.
    waitUntil([&] { return proc.control("journal").find("-> hung") != std::string::npos; },
              std::chrono::seconds(15));
    proc.kill();
  });
  auto start = std::chrono::steady_clock::now();
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
            RFC_FAILURE);
  killer.join();
  // The bound lies below the 20 second timeout set at the start, so a call that merely timed out
  // would not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Zero stands for a usable handle here, so a nonzero result says that the connection is gone.
  EXPECT_NE(RfcIsValidHandle(h), 0);
  RfcClose(h);
  ::unsetenv("QVN_RFC_TIMEOUT");
}

TEST(Program, BadFixturesAreReportedAndTheRestServes) {
  const qvn::testing::ScratchDir dir("sapsimfix");
  ASSERT_FALSE(dir.path().empty());
  std::string file = dir.file("sys.txt");
  FILE* f = std::fopen(file.c_str(), "w");
  std::fputs(
      "server name=a host=127.0.0.1 port=3300\nuser name=X password=Y clients=001\nnonsense here\n",
      f);
  std::fclose(f);
  SapSimProcess proc({"--fixtures", dir.path()});
  // The unreadable third line costs only itself: the server and the user of the first two lines
  // are there, as the logon below shows.
  ASSERT_EQ(proc.listeners().size(), 3u);  // a, msgserver, control
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(appServerConnectString(proc.server(0), "X", "Y").c_str(), &ei);
  EXPECT_NE(h, 0u) << ei.message;
  RfcClose(h);
  proc.terminate();
}

}  // namespace
