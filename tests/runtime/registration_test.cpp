// Naming, the first subnode registration and the re-registration passes,
// against the simulated SAP system in this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "harness.h"
#include "osk.h"
#include "qvn_records.h"
#include "qvnmain.h"
#include "qvnruntime.h"
#include "qvnruntime_testing.h"
#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "sapsim_fixture.h"

namespace {

using qvn::sapsim::CallContext;
using qvn::sapsim::FunctionSpec;
using qvn::sapsim::HostRow;
using qvn::sapsim::SystemConfig;
using qvn::sapsim::testing::SapSimFixture;
using qvn::sapsim::testing::ScopedEnv;
using namespace std::chrono_literals;

// Drives the agent's naming and subnode registration against a simulated SAP system and compares
// two results: the subnodes the framework knows and the agent's own internal list. A test that
// registers calls Start first, then adjusts the environment or the simulator, then calls
// NameAgentAndRegisterSubnodes; later passes build on the list that this call leaves behind.
// HostList takes over the host-list function where the rows must change between passes. The
// agent's state belongs to the process, so the fixture resets the SAP access layer around each
// test and stops the register thread before the simulator goes away.
constexpr char kHosts[] = "/VANTOR/ORQ_HOSTS";

// Returned by value, so a test can replace the hosts in its own copy before it hands the
// configuration to Start.
SystemConfig DemoConfig() {
  SystemConfig config;
  std::vector<std::string> errors;
  qvn::sapsim::loadFixtureDir(qvn::sapsim::defaultFixtureDir(), config, errors);
  return config;
}

// The defaults describe a plain dialog row, product "DI", which does not count as the central
// instance. The fixed "640" is the version that the refused-registration test later looks for in
// the trace.
HostRow Host(const std::string& name, const std::string& product = "DI",
             const std::string& dbhost = "devdb01") {
  return HostRow{name, product, "640", dbhost};
}

// The host list the simulated "/VANTOR/ORQ_HOSTS" serves; tests change it
// between passes.
class HostList {
 public:
  // Replaces the whole list under the mutex, so a call being served at that moment sees the old
  // rows or the new ones and not a mixture.
  void Set(std::vector<HostRow> rows) {
    std::lock_guard<std::mutex> hold(mutex_);
    rows_ = std::move(rows);
  }
  // The handler keeps a pointer to this object and reads rows_ anew on each call. A later Set
  // therefore takes effect without serving again, but the HostList must outlive every call to the
  // function.
  void Serve(SapSimFixture& sap) {
    sap.functions().add(FunctionSpec{
        kHosts,
        {"ORQ_ORIGIN", "ORQ_VERSION"},
        "ORQ_HOSTS",
        &qvn::orqHostsRecord(),
        [this](CallContext& ctx) {
          std::lock_guard<std::mutex> hold(mutex_);
          for (const HostRow& host : rows_) {
            orq_hosts_row_t row;
            // Clearing the row first leaves zero bytes behind values shorter than their field. The
            // copies below are bounded by the field size, so a longer value is cut and fills its
            // field with no terminator.
            std::memset(&row, 0, sizeof row);
            std::memcpy(row.name, host.name.data(), std::min(host.name.size(), sizeof row.name));
            std::memcpy(row.prodcode, host.product.data(),
                        std::min(host.product.size(), sizeof row.prodcode));
            std::memcpy(row.version, host.version.data(),
                        std::min(host.version.size(), sizeof row.version));
            std::memcpy(row.dbhost, host.dbhost.data(),
                        std::min(host.dbhost.size(), sizeof row.dbhost));
            ctx.resultTable().add(qvn::sapsim::packRecord(qvn::orqHostsRecord(), &row));
          }
        }});
  }

 private:
  std::mutex mutex_;
  std::vector<HostRow> rows_;
};

// One entry of the internal list, reduced to what the tests compare. The equality operator lets
// whole vectors be compared, and the stream operator below makes a mismatch print as
// "DEV-app2_00/0" instead of raw bytes.
struct Listed {
  std::string name;
  int active;
  bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
  return out << l.name << "/" << l.active;
}

// Works on a copy taken through CopySubNodes, so it can run beside a pass. An empty name marks an
// unused slot and is skipped, while inactive entries are kept: the size of the result counts
// listed subnodes, not active ones.
std::vector<Listed> ListedSubNodes() {
  SubNode copy[QVN_MAX_SUBNODES];
  CopySubNodes(copy);
  std::vector<Listed> listed;
  for (const SubNode& entry : copy)
    if (entry.name[0] != '\0') listed.push_back({entry.name, entry.active});
  return listed;
}

// The framework's view, in registration order. It can hold more than the internal list, as with
// the 101st subnode, so the tests check the two separately.
std::vector<std::string> FrameworkSubnodes() {
  std::vector<std::string> names;
  for (const auto& entry : qvn::fwcore::Framework::instance().subnodes())
    names.push_back(entry.name);
  return names;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QVN_MSGBASE", QVN_TEST_CATALOG);
    qvn::fw::SetMessageFile(std::string());
    // The tests read the agent's behaviour from its trace, so the flags have to be set before any
    // agent code runs.
    harness_.SetTraceFlags("qvnlogmsg", 0x90);
    harness_.SetTraceFlags("qvnmain", 0x81);
    qvn_sapaccess_reset_for_tests();
  }
  void TearDown() override {
    // The thread is stopped before the SAP access layer is reset, because a pass still running
    // would use the state being cleared. Tests that started no thread come through here too, so
    // the stop has to accept that case.
    StopSubnodeRegister();
    SetHeartbeatSecondsForTesting(0);
    qvn_sapaccess_reset_for_tests();
  }

  // Starts the simulated system and points the agent's environment at it.
  void Start(SystemConfig config = DemoConfig()) {
    // The simulator must exist before clientEnv can describe it. All SAP variables are removed
    // before the new ones are set, so that a value from the developer's shell cannot send the
    // agent elsewhere or change its name. The host name has capitals and a domain on purpose: the
    // agent is expected to turn it into "agent-host".
    sap_ = std::make_unique<SapSimFixture>(std::move(config));
    for (const std::string& name : SapSimFixture::sapVariables()) env_.unset(name);
    for (const char* name : {"PLOSK_HOSTNAME", "PLOSK_HEARTBEAT", "SAPHOST", "SAPLOGONGROUP"})
      env_.unset(name);
    env_.set(sap_->clientEnv());
    env_.set("PLOSK_HOSTNAME", "Agent-Host.example.com");
  }

  bool LogHas(const std::string& id, const std::string& text) const {
    for (const auto& entry : harness_.LogLines())
      if (entry.id == id && entry.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> LogIds() const {
    std::vector<std::string> ids;
    for (const auto& entry : harness_.LogLines()) ids.push_back(entry.id);
    return ids;
  }
  // The pointer refers to messages_, which the next call replaces, so a caller must be done with
  // one message before it asks for another. The member is mutable because this const method has to
  // keep the copy alive after it returns.
  const qvn::fw::OperatorMessage* Message(const std::string& id) const {
    messages_ = harness_.Messages();
    for (const auto& message : messages_)
      if (message.id == id) return &message;
    return nullptr;
  }
  bool TraceHas(const std::string& text) const {
    for (const auto& record : harness_.TraceLines())
      if (record.text.find(text) != std::string::npos) return true;
    return false;
  }
  std::string Language() {
    // SAP calls use the same Rfcparms, so it is read under their lock. The mutex is not recursive:
    // a caller that already holds it would block here.
    std::lock_guard<std::mutex> hold(orq_sap_call_lock());
    return Rfcparms.language;
  }

  qvn::fwtest::Harness harness_;
  ScopedEnv env_;
  std::unique_ptr<SapSimFixture> sap_;
  mutable std::vector<qvn::fw::OperatorMessage> messages_;
};

// The straight path with the unchanged fixture data. The prefix "DEV-" and the database host
// "devdb01" give the subsystem id, and each host row becomes one subnode, in the order of the
// rows.
TEST_F(Registration, DemoSystemNamesTheAgentAndListsEverySubnode) {
  Start();
  NameAgentAndRegisterSubnodes();

  const auto names = qvn::fwcore::Framework::instance().names();
  EXPECT_EQ(names.hostname, "agent-host");
  EXPECT_EQ(names.subsystemId, "DEV-devdb01");
  EXPECT_EQ(names.separator, ":");
  EXPECT_EQ(names.nodeType, "Kelto");
  EXPECT_EQ(names.nodeName(), "DEV-devdb01:agent-host:Kelto");

  const std::vector<std::string> expected = {"DEV-SYS", "DEV-devapp1_00", "DEV-devapp2_00",
                                             "DEV-devapp3_00", "DEV-PUBLIC:Grp"};
  EXPECT_EQ(FrameworkSubnodes(), expected);
  for (const auto& entry : qvn::fwcore::Framework::instance().subnodes()) {
    EXPECT_TRUE(entry.sent) << entry.name;
    EXPECT_EQ(entry.affinities,
              (std::vector<std::string>{"AFF_SAP_R3", "AFF_V7", "AFF_FEAT_DM_PARITY",
                                        "AFF_FEAT_AGENT_MGMT"}));
  }
  // After the first registration the internal list must match the framework's name for name, with
  // each entry active.
  std::vector<Listed> listed;
  for (const std::string& name : expected) listed.push_back({name, 1});
  EXPECT_EQ(ListedSubNodes(), listed);
  EXPECT_EQ(NodeIsOffline("DEV-PUBLIC:Grp"), 0);

  // The host list was asked for with the product version.
  const auto calls = sap_->journal().calls(kHosts);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_NE(calls[0].value("ORQ_VERSION"), nullptr);
  EXPECT_EQ(calls[0].value("ORQ_VERSION")->text, "620");

  EXPECT_TRUE(LogHas("QVN5200I", "Agent started."));
  for (const auto& entry : harness_.LogLines()) {
    if (entry.id == "QVN5200I") {
      EXPECT_EQ(entry.origin, "Kelto-Agent");
    }
  }

  // Central instance found: the logon language is the two-letter code.
  const auto* connected = Message("QVN0004");
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->inserts, (std::vector<std::string>{"DEV", "EN"}));
  EXPECT_EQ(Language(), "EN");
  EXPECT_EQ(Message("QVN0005"), nullptr);
  EXPECT_TRUE(TraceHas("PlMain: Registering subnode DEV-PUBLIC:Grp"));
  EXPECT_TRUE(TraceHas("PlMain: Adding subnode DEV-PUBLIC:Grp to internal list"));
}

// One row of the naming table. A null systemName or language removes the variable altogether,
// which is a different case from an empty value.
struct NamingCase {
  const char* label;
  const char* systemName;  // SAPSYSTEMNAME, null = unset
  const char* hostName;    // PLOSK_HOSTNAME
  std::vector<HostRow> hosts;
  const char* language;  // SAPLANGUAGE, null = unset
  const char* expectedHost;
  const char* expectedSubsystem;
  const char* expectedLanguage;
};

class Naming : public Registration, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(Naming, FollowsTheLengthRule) {
  const NamingCase& c = GetParam();
  SystemConfig config = DemoConfig();
  config.hosts = c.hosts;
  // Start sets these same variables from the simulator's client environment, so the values of the
  // case have to be applied after it or they would be overwritten.
  Start(config);
  if (c.systemName)
    env_.set("SAPSYSTEMNAME", c.systemName);
  else
    env_.unset("SAPSYSTEMNAME");
  env_.set("PLOSK_HOSTNAME", c.hostName);
  if (c.language)
    env_.set("SAPLANGUAGE", c.language);
  else
    env_.unset("SAPLANGUAGE");

  NameAgentAndRegisterSubnodes();

  const auto names = qvn::fwcore::Framework::instance().names();
  EXPECT_EQ(names.hostname, c.expectedHost);
  EXPECT_EQ(names.subsystemId, c.expectedSubsystem);
  // The 7 stands for the two ":" separators and the five letters of "Kelto", so host name and
  // subsystem id share the remaining 24 characters. In LongDatabaseHostIsShortened "agent" takes 5
  // and "DEV-verylongdatabas" 19; in LongHostNameLeavesNoRoom the host is cut to 20 and "DEV-"
  // takes the last 4.
  EXPECT_LE(names.hostname.size() + names.subsystemId.size() + 7, 31u);
  EXPECT_EQ(Language(), c.expectedLanguage);
}

// The prefix comes from SAPSYSTEMNAME, ended by a blank or after six characters, plus "-": "QA1 X"
// gives "QA1-" and "ABCDEFGH" gives "ABCDEF-". Without the variable it is the first four
// characters of the first row, so "PRD_central" gives "PRD_" with its own separator. The database
// host follows in lower case and loses its end when space runs out. Each case has an "ST" or
// "STCI" row, so the two-letter language is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Naming,
    ::testing::Values(NamingCase{"SystemNameAndDomain",
                                 "QAS",
                                 "Build01.Corp.Example",
                                 {Host("QAS-SYS", "STCI", "QasDb")},
                                 nullptr,
                                 "build01",
                                 "QAS-qasdb",
                                 "EN"},
                      NamingCase{"SystemNameWithBlank",
                                 "QA1 X",
                                 "agent",
                                 {Host("QA1-SYS", "ST", "db1")},
                                 "DE",
                                 "agent",
                                 "QA1-db1",
                                 "DE"},
                      NamingCase{"SixCharactersOfTheSystemName",
                                 "ABCDEFGH",
                                 "agent",
                                 {Host("X", "ST", "db1")},
                                 "FR x",
                                 "agent",
                                 "ABCDEF-db1",
                                 "FR"},
                      NamingCase{"PrefixFromTheFirstRow",
                                 nullptr,
                                 "agent",
                                 {Host("PRD_central", "STCI", "proddb")},
                                 nullptr,
                                 "agent",
                                 "PRD_proddb",
                                 "EN"},
                      NamingCase{"LongDatabaseHostIsShortened",
                                 "DEV",
                                 "agent",
                                 {Host("DEV-SYS", "ST", "VeryLongDatabaseHostName.example.com")},
                                 nullptr,
                                 "agent",
                                 "DEV-verylongdatabas",
                                 "EN"},
                      NamingCase{"LongHostNameLeavesNoRoom",
                                 nullptr,
                                 "abcdefghijklmnopqrstuvwxyz0123",
                                 {Host("DEV-SYS", "ST", "devdb01")},
                                 nullptr,
                                 "abcdefghijklmnopqrst",
                                 "DEV-",
                                 "EN"}),
    [](const ::testing::TestParamInfo<NamingCase>& info) { return std::string(info.param.label); });

// None of the products "SYS", "DI" and "GRP" is a central instance. All three rows are registered
// regardless; what changes is the operator message and the language, which is not raised to its
// two-letter form.
TEST_F(Registration, NoCentralInstanceKeepsTheLanguageKey) {
  SystemConfig config = DemoConfig();
  config.hosts = {Host("DEV-SYS", "SYS"), Host("DEV-devapp2_00", "DI"),
                  Host("DEV-PUBLIC:Grp", "GRP")};
  Start(config);
  env_.set("SAPLANGUAGE", "DE");

  NameAgentAndRegisterSubnodes();

  EXPECT_EQ(ListedSubNodes().size(), 3u);
  EXPECT_NE(Message("QVN0005"), nullptr);
  EXPECT_EQ(Message("QVN0004"), nullptr);
  EXPECT_TRUE(
      TraceHas("QVN0205  PlMain: Monitoring Agent for Kelto: unable to find Central Instance"));
  EXPECT_EQ(Language(), "D");  // the 1-character key of the open
}

// With no rows there is no database host, so the second part of the subsystem id comes from the
// SAP host instead. The start is still logged, and both subnode lists stay empty.
TEST_F(Registration, FailingHostListNamesTheAgentByTheSapHost) {
  Start();
  sap_->control(std::string("fail ") + kHosts + " 3 HOSTS_BROKEN");

  NameAgentAndRegisterSubnodes();

  EXPECT_TRUE(ListedSubNodes().empty());
  EXPECT_TRUE(FrameworkSubnodes().empty());
  const auto names = qvn::fwcore::Framework::instance().names();
  EXPECT_EQ(names.hostname, "agent-host");
  // SAPHOST1 is 127.0.0.1, whose reverse name is "localhost".
  EXPECT_EQ(names.subsystemId, "DEV-localhost");
  EXPECT_EQ(names.separator, ":");
  EXPECT_EQ(names.nodeType, "Kelto");
  EXPECT_TRUE(LogHas("QVN5200I", "Agent started."));
  EXPECT_NE(Message("QVN0005"), nullptr);
  EXPECT_TRUE(TraceHas("unable to find Central Instance"));
  EXPECT_TRUE(TraceHas("Trying to resolve: '127.0.0.1'"));
  EXPECT_TRUE(TraceHas("'127.0.0.1' is an IPv4 address"));
  EXPECT_TRUE(TraceHas("'127.0.0.1' is not an IPv6 address"));
  EXPECT_EQ(Language(), "E");
}

// Takes away both sources of the prefix, the variable and the first host row, which leaves the
// fixed "SAP-".
TEST_F(Registration, WithoutSystemNameOrHostRowThePrefixStaysSap) {
  Start();
  env_.unset("SAPSYSTEMNAME");
  sap_->control(std::string("fail ") + kHosts + " 3 HOSTS_BROKEN");

  NameAgentAndRegisterSubnodes();

  EXPECT_EQ(qvn::fwcore::Framework::instance().names().subsystemId, "SAP-localhost");
  EXPECT_TRUE(TraceHas("OSK_SetSubsystemId using saphostname: SAP-localhost"));
}

TEST_F(Registration, UnreachableSystemLogsThePendingConnectionError) {
  Start();
  sap_->control("server down all");

  NameAgentAndRegisterSubnodes();

  EXPECT_EQ(qvn::fwcore::Framework::instance().names().subsystemId, "DEV-localhost");
  // "Agent started." first, then the connection error that was pending.
  const auto ids = LogIds();
  // The search for the connection error begins at the start message, so an error logged only ahead
  // of it would fail the test. The pending check after it shows that the error was handed over and
  // is not kept for a second report.
  const auto started = std::find(ids.begin(), ids.end(), "QVN5200I");
  ASSERT_NE(started, ids.end());
  EXPECT_NE(std::find(started, ids.end(), "QVN5000E"), ids.end());
  EXPECT_FALSE(agent_message.pending(0));
  EXPECT_NE(Message("QVN0005"), nullptr);
}

// Calls the function directly, without a simulated system. "SAPHOST" comes back in capitals, so
// lower case is not applied at this stage. An empty host takes the same way out as an address that
// has no name.
TEST_F(Registration, SapHostPartOfTheName) {
  // A name is only cut, never looked up.
  EXPECT_EQ(SapHostNamePart("sap-central.example.com"), "sap-central");
  EXPECT_EQ(SapHostNamePart("SAPHOST"), "SAPHOST");
  EXPECT_EQ(SapHostNamePart("127.0.0.1"), "localhost");
  // An address of the documentation range has no reverse name: the
  // framework's host name stands in.
  EXPECT_EQ(SapHostNamePart("192.0.2.1"), OSK_GetHostname());
  EXPECT_TRUE(TraceHas("no hostname for the SAP system found, using OSK hostname"));
  EXPECT_EQ(SapHostNamePart(""), OSK_GetHostname());
}

TEST_F(Registration, PassAddsNewInstancesAndMarksVanishedOnesInactive) {
  SystemConfig config = DemoConfig();
  Start(config);
  HostList hosts;
  hosts.Set({Host("DEV-SYS", "SYS"), Host("DEV-app1_00", "STCI"), Host("DEV-app2_00")});
  hosts.Serve(*sap_);
  NameAgentAndRegisterSubnodes();
  ASSERT_EQ(ListedSubNodes(),
            (std::vector<Listed>{{"DEV-SYS", 1}, {"DEV-app1_00", 1}, {"DEV-app2_00", 1}}));

  hosts.Set({Host("DEV-SYS", "SYS"), Host("DEV-app1_00", "STCI"), Host("DEV-app3_00")});
  // The pass returns the 3 hosts of this answer, not the 4 entries the list holds afterwards.
  // DEV-app2_00 keeps its place and only loses its active flag, while DEV-app3_00 is appended
  // behind it.
  EXPECT_EQ(SubnodeRegisterPass(), 3);

  EXPECT_EQ(ListedSubNodes(),
            (std::vector<Listed>{
                {"DEV-SYS", 1}, {"DEV-app1_00", 1}, {"DEV-app2_00", 0}, {"DEV-app3_00", 1}}));
  // A vanished instance is not withdrawn from the framework, which is why its return needs no new
  // registration.
  EXPECT_EQ(FrameworkSubnodes(),
            (std::vector<std::string>{"DEV-SYS", "DEV-app1_00", "DEV-app2_00", "DEV-app3_00"}));
  EXPECT_EQ(NodeIsOffline("DEV-app2_00"), 0);  // listed, though inactive
  EXPECT_TRUE(
      TraceHas("SubnodeRegister: Subnode DEV-SYS is already registered and in internal list"));
  EXPECT_TRUE(TraceHas("SubnodeRegister: Registering subnode DEV-app3_00"));
  EXPECT_TRUE(TraceHas("SubnodeRegister: Adding subnode DEV-app3_00 to internal list"));

  // The instance comes back: same entry, active again, not added twice.
  hosts.Set({Host("DEV-SYS", "SYS"), Host("DEV-app1_00", "STCI"), Host("DEV-app2_00"),
             Host("DEV-app3_00")});
  SubnodeRegisterPass();
  EXPECT_EQ(ListedSubNodes(),
            (std::vector<Listed>{
                {"DEV-SYS", 1}, {"DEV-app1_00", 1}, {"DEV-app2_00", 1}, {"DEV-app3_00", 1}}));
}

TEST_F(Registration, FailedPassMarksEverySubnodeInactiveUntilTheNext) {
  Start();
  NameAgentAndRegisterSubnodes();
  ASSERT_EQ(ListedSubNodes().size(), 5u);

  // times=1 limits the fault to one call, so the pass after it gets the real list again.
  sap_->control(std::string("fail ") + kHosts + " 3 HOSTS_BROKEN times=1");
  EXPECT_EQ(SubnodeRegisterPass(), 0);
  // A failed call reports no host, so each entry counts as vanished. The entries themselves must
  // stay, or the next pass would have to register them all again.
  for (const Listed& entry : ListedSubNodes()) EXPECT_EQ(entry.active, 0) << entry.name;
  EXPECT_EQ(ListedSubNodes().size(), 5u);

  SubnodeRegisterPass();
  for (const Listed& entry : ListedSubNodes()) EXPECT_EQ(entry.active, 1) << entry.name;
}

TEST_F(Registration, HundredAndFirstSubnodeIsRegisteredButNotListed) {
  Start();
  HostList hosts;
  std::vector<HostRow> rows;
  rows.push_back(Host("DEV-SYS", "STCI"));
  // DEV-SYS takes the first slot, so DEV-app99_00 is the 100th and last entry that fits and
  // DEV-app100_00 is the 101st.
  for (int i = 1; i <= 100; ++i) rows.push_back(Host("DEV-app" + std::to_string(i) + "_00"));
  hosts.Set(rows);
  hosts.Serve(*sap_);

  NameAgentAndRegisterSubnodes();

  EXPECT_EQ(FrameworkSubnodes().size(), 101u);
  EXPECT_EQ(ListedSubNodes().size(), 100u);
  EXPECT_EQ(NodeIsOffline("DEV-app99_00"), 0);
  EXPECT_EQ(NodeIsOffline("DEV-app100_00"), 1);
  EXPECT_EQ(NodeIsOffline(""), 1);

  // Every pass tries it again; the listed ones stay as they are.
  const size_t before = harness_.TraceLines().size();
  // The number of trace lines taken before this pass lets the search below skip everything the
  // first registration wrote.
  SubnodeRegisterPass();
  size_t again = 0;
  const auto lines = harness_.TraceLines();
  for (size_t i = before; i < lines.size(); ++i)
    if (lines[i].text.find("SubnodeRegister: Registering subnode DEV-app100_00") !=
        std::string::npos)
      ++again;
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(NodeIsOffline("DEV-app100_00"), 1);
  EXPECT_EQ(ListedSubNodes().size(), 100u);
}

// A refusal concerns one row only: DEV-app2_00, which follows the refused name, must still be
// registered.
TEST_F(Registration, RefusedRegistrationStaysOutOfTheList) {
  Start();
  HostList hosts;
  // A control character in the name: the framework refuses it.
  hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-bad\tname"), Host("DEV-app2_00")});
  hosts.Serve(*sap_);

  NameAgentAndRegisterSubnodes();

  EXPECT_EQ(ListedSubNodes(), (std::vector<Listed>{{"DEV-SYS", 1}, {"DEV-app2_00", 1}}));
  EXPECT_TRUE(TraceHas(
      "QVN0XXX  PlMain: Call to OSK_Subnode_Register failed. subnode not registered: DEV-bad"));

  // The refused name is not in the internal list, so the pass takes it for a new one and tries
  // again. This time the trace carries the pass's own prefix and the row's version.
  SubnodeRegisterPass();
  EXPECT_TRUE(TraceHas("QVN0XXX  SubnodeRegister: Call to OSK_Subnode_Register failed."));
  EXPECT_TRUE(TraceHas("QVN0XXX  SubnodeRegister: subnode version 640"));
}

// A pass has to work out which entries are still reported before it can change their flags. This
// test demands that readers see no halfway state in which a reported subnode is briefly inactive
// or missing.
TEST_F(Registration, ReadersNeverSeeAReportedSubnodeInactiveDuringAPass) {
  Start();
  HostList hosts;
  hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-app1_00")});
  hosts.Serve(*sap_);
  NameAgentAndRegisterSubnodes();

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, inactive{0}, offline{0};
  // The reader only counts, and the checks wait until it has been joined. Nothing between here and
  // the join may leave the test early, because destroying a joinable std::thread ends the program.
  std::thread reader([&] {
    while (!stop.load()) {
      SubNode copy[QVN_MAX_SUBNODES];
      CopySubNodes(copy);
      // DEV-SYS is the first row of each answer, so it holds slot 0 throughout.
      if (copy[0].active != 1) ++inactive;
      if (NodeIsOffline("DEV-SYS") != 0) ++offline;
      ++reads;
    }
  });
  for (int pass = 0; pass < 20; ++pass) {
    // Even passes report DEV-app2_00 and odd ones DEV-app1_00. The last pass is number 19, so the
    // final list has DEV-app1_00 active and DEV-app2_00 inactive.
    if (pass % 2 == 0)
      hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-app2_00")});
    else
      hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-app1_00")});
    SubnodeRegisterPass();
  }
  stop.store(true);
  reader.join();

  // Without at least one read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(inactive.load(), 0);
  EXPECT_EQ(offline.load(), 0);
  EXPECT_EQ(ListedSubNodes(),
            (std::vector<Listed>{{"DEV-SYS", 1}, {"DEV-app1_00", 1}, {"DEV-app2_00", 0}}));
}

TEST_F(Registration, ThreadRepeatsThePassOnItsHeartbeat) {
  Start();
  HostList hosts;
  hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-app1_00")});
  hosts.Serve(*sap_);
  NameAgentAndRegisterSubnodes();

  hosts.Set({Host("DEV-SYS", "STCI"), Host("DEV-app2_00")});
  // The heartbeat is shortened before the thread starts, so that its first wait already uses the
  // one second.
  SetHeartbeatSecondsForTesting(1);
  const long before = SubnodeRegisterPassCount();
  ASSERT_EQ(StartSubnodeRegister(), 0);
  // The pass counter is compared with its earlier value, since other passes may have raised it
  // already. Stopping the thread next makes sure that no pass changes the list while it is
  // compared.
  ASSERT_TRUE(WaitForSubnodeRegisterPasses(before + 1, 20s));
  StopSubnodeRegister();

  EXPECT_EQ(ListedSubNodes(),
            (std::vector<Listed>{{"DEV-SYS", 1}, {"DEV-app1_00", 0}, {"DEV-app2_00", 1}}));
}

TEST_F(Registration, StopEndsTheThreadWithoutWaitingForTheHeartbeat) {
  Start();
  NameAgentAndRegisterSubnodes();
  // An hour is far beyond what the test may take, so a stop that waited for the heartbeat would be
  // noticed. The unchanged call count also shows that the thread waits before its first pass and
  // does not run one on its way out.
  SetHeartbeatSecondsForTesting(3600);
  const size_t calls = sap_->journal().calls(kHosts).size();
  ASSERT_EQ(StartSubnodeRegister(), 0);
  StopSubnodeRegister();  // returns at once; the test's time limit guards it
  EXPECT_EQ(sap_->journal().calls(kHosts).size(), calls);
}

}  // namespace
