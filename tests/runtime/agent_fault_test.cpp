// The agent as a process against each fault the simulated SAP system can
// inject: it stays up, reports the fault, delivers again once the fault is
// removed, and stops within a bound while the fault is in force again.
// And a stop during a connection attempt that hangs on every server.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"

namespace {

using namespace qvn::agenttest;

// Read timeout of the agent's RFC layer in these runs: a hung peer costs
// this much per attempt.
constexpr char kRfcTimeout[] = "3";
constexpr auto kStopBound = 10s;

struct FaultScenario {
  const char* name;
  std::vector<std::string> faults;    // simulator commands that start the fault
  std::vector<std::string> reported;  // the agent writes a line holding all of these
  // Rows of the sampled table while the fault holds, one letter per
  // subnode in the agent's order: D data, R the "+RF" placeholder (a
  // connection error pending), P the placeholder without a marker.
  const char* during;
  const char* after = "DDDDD";  // once the fault is removed
  bool group = false;           // logon-group mode (through the message server)
  bool heartbeat = false;       // host-list passes every second; the fault is reported by them
  std::vector<std::string> reportedAgain = {};  // when the second report differs from the first
};

std::ostream& operator<<(std::ostream& out, const FaultScenario& s) { return out << s.name; }

constexpr char kTable[] = "QVNSYS";
constexpr char kModule[] = "/VANTOR/ORQ_CONFIG";

// A fault command for the sampled table's function module: "KIND FM REST".
std::string Fm(const std::string& kind, const std::string& rest) {
  return kind + " " + kModule + " " + rest;
}

class AgentFaultTest : public AgentProcessTest,
                       public ::testing::WithParamInterface<FaultScenario> {
 protected:
  // One report of the table through the client: a letter per row (see
  // FaultScenario::during), "" when no table came back.
  std::string Sample(std::string* text = nullptr) const {
    const std::string out = Client(std::string("--cols originnode,sysid report name=fault table=") +
                                   kTable + " timeout=60");
    if (text) *text = out;
    std::istringstream in(out);
    std::string line, letters;
    int lineNo = 0;
    while (std::getline(in, line)) {
      if (++lineNo <= 2 || line.empty() || line[0] == '(') continue;  // heading, rule, "(N rows)"
      std::istringstream fields(line);
      std::string node, sysid;
      fields >> node >> sysid;
      letters += sysid == "+RF" ? 'R' : sysid.empty() ? 'P' : sysid == "DEV" ? 'D' : '?';
    }
    return letters;
  }
};

TEST_P(AgentFaultTest, SurvivesReportsRecoversAndStops) {
  const FaultScenario& c = GetParam();
  SapSimFixture sap;
  Env env = AgentEnv(sap);
  if (c.group) {
    for (const std::string& name : SapSimFixture::sapVariables()) env.erase(name);
    for (const auto& [name, value] : sap.groupEnv()) env[name] = value;
  }
  env["QVN_RFC_TIMEOUT"] = kRfcTimeout;
  if (c.heartbeat) env["QVN_TEST_HEARTBEAT_SECONDS"] = "1";
  AgentProcess agent(env);
  ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();
  std::string text;

  // The fault: reported, and the rows it allows; the agent still answers.
  for (const std::string& command : c.faults) sap.control(command);
  if (c.heartbeat) {
    ASSERT_TRUE(agent.WaitForLine(c.reported, 1, 20s)) << agent.out();
  }
  const std::string during = Sample(&text);
  ASSERT_TRUE(agent.WaitForLine(c.reported, 1, 20s)) << agent.out() << sap.journal().text();
  EXPECT_EQ(during, c.during) << text << sap.journal().text();

  // Removed: rows again, at the latest by the second sample after it.
  sap.control("reset");
  std::string after = Sample(&text);
  if (after != c.after) after = Sample(&text);
  EXPECT_EQ(after, c.after) << text << agent.out();

  // In force again, the agent reports it again and stops within the bound
  // while a sample meets it.
  const std::vector<std::string>& reported = c.reportedAgain.empty() ? c.reported : c.reportedAgain;
  const int seen = agent.CountLines(reported);
  for (const std::string& command : c.faults) sap.control(command);
  std::thread sample([this] { Sample(); });
  const bool again = agent.WaitForLine(reported, seen + 1, 20s);
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  const std::optional<int> status = agent.WaitForExit(kStopBound);
  const auto took = Clock::now() - signalled;
  sample.join();
  EXPECT_TRUE(again) << agent.out();
  ASSERT_EQ(status, std::optional<int>(0)) << agent.out() << agent.err();
  EXPECT_LT(took, kStopBound);
  EXPECT_EQ(agent.Count("Signal 15 captured"), 1);
}

const FaultScenario kScenarios[] = {
    {"AllServersDown", {"server down all"}, {"QVN5000E", "Connection refused"}, "RRRRR"},
    {"LogonRefused",
     {"logon fail", "drop all"},
     {"QVN5000E", "Name or password is incorrect"},
     "RRRRR"},
    {"LogonHangs",
     {"logon hang times=1", "drop all"},
     {"QVN0001 Call of SAP function RFC Open Connection failed.", "timeout"},
     "DDDDD"},
    {"LogonHangsOnOneServer",
     {"logon hang server=devapp1_DEV_00", "drop all"},
     {"QVN0023 RFC connection to host 127.0.0.1, gateway 127.0.0.1 failed."},
     "DDDDD"},
    {"VerificationFails",
     {"verify fail times=1"},
     {"QVN0001 Call of SAP function /VANTOR/ORQ_VERIFY_LOGON failed.", "LOGON_NOT_VERIFIED"},
     "DDDDD"},
    {"CallHangsForOneSubnode",
     {Fm("hang", "node=DEV-devapp1_00")},
     {"QVN0001", kModule, "timeout"},
     "DPDDD"},
    {"ConnectionDroppedInCall",
     {Fm("dropcall", "node=DEV-devapp2_00")},
     {"QVN0001", kModule, "connection closed"},
     "DDPDD"},
    {"TruncatedAnswer",
     {Fm("malformed truncated", "node=DEV-devapp3_00")},
     {"QVN0001", kModule, "malformed frame"},
     "DDDPD"},
    {"GarbageAnswer",
     {Fm("malformed garbage", "times=1")},
     {"QVN0001", kModule, "malformed frame"},
     "PDDDD"},
    {"OversizedAnswer",
     {Fm("malformed oversized", "2049 node=DEV-devapp3_00")},
     {"QVN0001", kModule, "2148532224 bytes, more than the limit", "QVN_RFC_MAX_ANSWER"},
     "DDDPD"},
    {"ZeroWidthAnswer",
     {Fm("malformed zerowidth", "node=DEV-SYS")},
     {"QVN0001", kModule, "malformed answer"},
     "PDDDD"},
    {"LibraryExceptionInCall",
     {Fm("libexc call", "node=DEV-devapp1_00")},
     {"QVN0001", kModule, "library exception during call"},
     "DPDDD"},
    {"SystemException",
     {Fm("fail", "3 SYSTEM_FAILURE node=DEV-PUBLIC:Grp")},
     {"QVN0001", kModule, "Exception: SYSTEM_FAILURE"},
     "DDDDP"},
    {"EverySecondCallDropped",
     {Fm("dropcall", "every=2")},
     {"QVN0001", kModule, "connection closed"},
     "DPDPD"},
    {"SeededRandomFailures",
     {Fm("fail", "3 RANDOM_FAULT chance=50 seed=4")},
     {"QVN0001", kModule, "Exception: RANDOM_FAULT"},
     "DPPDP"},
    {"MessageServerDown",
     {"msgserver down", "drop all"},
     {"QVN5000E", "PUBLIC_", "message server"},
     "RRRRR",
     "DDDDD",
     true},
    {"MessageServerHangs",
     {"msgserver hang times=1", "drop all"},
     {"QVN0001 Call of SAP function RFC Open Connection failed.", "message server", "timeout"},
     "RDDDD",
     "DDDDD",
     true},
    {"HostListChanges",
     {"hosts add DEV-devapp4_00 DI 640", "hosts remove DEV-devapp3_00"},
     {"Adding subnode DEV-devapp4_00 to internal list"},
     "DDDDDP",
     "DDDDDP",
     false,
     true,
     {"Subnode DEV-devapp4_00 is already registered and in internal list"}},
};

// Logon hanging on every application server: a stop asked for while the
// connection tries the host list ends it after the attempt in progress, not
// after all six (each of three hosts, twice) have timed out.
TEST_F(AgentProcessTest, StopDuringAHungConnectEndsAfterTheAttemptInProgress) {
  constexpr auto kTimeout = 2s;
  SapSimFixture sap;
  Env env = AgentEnv(sap);
  env["QVN_RFC_TIMEOUT"] = std::to_string(kTimeout.count());
  AgentProcess agent(env);
  ASSERT_TRUE(agent.WaitForLine("FWK1007I")) << agent.out() << agent.err();

  constexpr char kAttempt[] = "connection parameter for RfcOpenEx()";
  const int attempts = agent.Count(kAttempt);
  const uint64_t since = sap.journal().lastSeq();
  sap.control("logon hang");
  sap.control("drop all");
  std::thread sample(
      [this] { Client(std::string("report name=stop table=") + kTable + " timeout=60"); });
  const bool connecting = agent.WaitForLine({kAttempt}, attempts + 1, 20s);
  ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
  const auto signalled = Clock::now();
  const std::optional<int> status = agent.WaitForExit(6 * kTimeout + 10s);
  const auto took = Clock::now() - signalled;
  sample.join();
  ASSERT_TRUE(connecting) << agent.out();
  ASSERT_EQ(status, std::optional<int>(0)) << agent.out() << agent.err();
  EXPECT_LT(took, kTimeout + 4s);
  int hung = 0;
  for (const auto& entry : sap.journal().since(since)) hung += entry.kind == "open" ? 1 : 0;
  EXPECT_EQ(hung, 1) << sap.journal().text();
  EXPECT_GE(agent.Count("rfc_open: stop requested, no further connection attempt"), 1)
      << agent.out();
  EXPECT_EQ(agent.Count("rfc_open: Attempting RFC Open to"), 0) << agent.out();
}

INSTANTIATE_TEST_SUITE_P(Faults, AgentFaultTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<FaultScenario>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
