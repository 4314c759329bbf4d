// The agent as a process against the simulated SAP system: start, signals,
// and the stop while a function-module call is in progress.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace {

using namespace qvn::agenttest;

constexpr char kHosts[] = "/VANTOR/ORQ_HOSTS";

TEST_F(AgentProcessTest, SigtermDuringSlowCallLetsItFinishAndClosesTheConnectionOnce) {
  SapSimFixture sap;
  // Every host-list call takes 1.5 s: the one at start-up and the one of the
  // re-registration pass that the signal interrupts.
  sap.control(std::string("slow ") + kHosts + " 1500");
  Env env = AgentEnv(sap);
  env["QVN_TEST_HEARTBEAT_SECONDS"] = "1";
  AgentProcess agent(env);

  ASSERT_TRUE(agent.WaitForLine("QVN5200I Kelto-Agent: Agent started."))
      << agent.out() << agent.err();
  // The re-registration pass has sent its call and waits for the answer.
  ASSERT_TRUE(agent.WaitForLine(
      {"orq_data: Using RFC handle", std::string("for function ") + kHosts}, 2, 30s))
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
  const size_t finished =
      agent.Position(std::string("orq_data: Finished with function ") + kHosts, 2);
  ASSERT_NE(finished, std::string::npos) << out;
  EXPECT_LT(finished, agent.Position("closing RFC connection #")) << out;
  EXPECT_LT(agent.Position("Signal 15 captured"), agent.Position("closing RFC connection #"))
      << out;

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
  for (const char* line :
       {"initializing signal handler for SIGINT", "initializing signal handler for SIGTERM",
        "initializing signal handler for SIGABRT", "initializing signal handler for SIGHUP"})
    EXPECT_EQ(agent.Count(line), 1) << line;
  EXPECT_EQ(agent.Count("Signal 15 captured"), 1);
  EXPECT_EQ(agent.Count("RFC connection #1 closed"), 1);
  // The signal's line, then the stop's lines.
  EXPECT_LT(agent.Position("Signal 15 captured"), agent.Position("closing RFC connection #"))
      << out;
  EXPECT_LT(agent.Position("closing RFC connection #"), agent.Position("RFC connection #1 closed"))
      << out;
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
// stop does not wait for one call per subnode. Every walk: the request's
// subnodes, the history walk over a copy of the subnode list, and a snapshot
// table's history walk that reads the list entry by entry.
struct StopCase {
  const char* name;
  const char* function;
  const char* request;  // the client's request, after "report name=hung "
};

class StopDuringSampleTest : public AgentProcessTest,
                             public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringSampleTest, StopEndsASampleAtTheNextSubnode) {
  const StopCase& c = GetParam();
  SapSimFixture sap;
  sap.control(std::string("slow ") + c.function + " 1500");
  AgentProcess agent(AgentEnv(sap));
  ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
  const int subnodes = agent.Count("PlMain: Adding subnode");
  ASSERT_GE(subnodes, 3) << agent.out();

  std::thread report(
      [this, &c] { Client(std::string("report name=hung ") + c.request + " timeout=60"); });
  const bool called = agent.WaitForLine(
      {"orq_data: Using RFC handle", std::string("for function ") + c.function}, 1, 30s);
  if (called) kill(agent.pid(), SIGTERM);
  const std::optional<int> status = agent.WaitForExit(60s);
  report.join();
  ASSERT_TRUE(called) << agent.out();
  ASSERT_EQ(status, std::optional<int>(0)) << agent.out() << agent.err();
  EXPECT_EQ(sap.journal().calls(c.function).size(), 1u) << sap.journal().text();
}

INSTANTIATE_TEST_SUITE_P(
    Walks, StopDuringSampleTest,
    ::testing::Values(
        StopCase{"RequestWalk", "/VANTOR/ORQ_ARCHIVE", "table=QVNARCHIVE"},
        StopCase{"CopiedHistoryWalk", "/VANTOR/ORQ_ARCHIVE", "table=QVNARCHIVE type=history"},
        StopCase{"SnapshotHistoryWalk", "/VANTOR/ORQ_LOCKS", "table=QVNLOCKS type=history"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A fatal condition met while the agent runs (its signal, heartbeat and
// subnode threads alive) ends the process with the condition's own code,
// after its lines were written: not with an abort from the destructors of
// thread objects still in use.
struct FatalCase {
  const char* name;
  const char* before;  // simulator command before the agent starts ("" none)
  const char* during;  // simulator command once the agent runs ("" none)
  int code;
  const char* line;  // what the agent wrote before it ended
};

class AgentFatalExitTest : public AgentProcessTest,
                           public ::testing::WithParamInterface<FatalCase> {};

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
  EXPECT_NE(agent.out().find("Process terminating with exit code " + std::to_string(c.code)),
            std::string::npos)
      << agent.out();
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, AgentFatalExitTest,
    ::testing::Values(FatalCase{"LibraryError", "", "fatal call /VANTOR/ORQ_ARCHIVE", -911,
                                "Fatal RFC error - program ending"},
                      FatalCase{"FiveImportParameters", "meta params5 /VANTOR/ORQ_ARCHIVE", "",
                                -304,
                                "Function module /VANTOR/ORQ_ARCHIVE has too many parameters - 4"}),
    [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

}  // namespace
