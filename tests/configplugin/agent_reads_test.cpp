// What the plug-in saves is what the agent reads: the values of the instance
// key become the environment (as the Windows agent's loader makes them), and
// the SAP access library opens its connection to the simulated SAP system
// with the password the user typed, encrypted or in a password file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes.h"
#include "qvnproc.h"
#include "sim_support.h"
#include "tempdir.h"
#include "zep.h"
#include "zeppasswords.h"

namespace qvn::conf {
namespace {

using namespace testing;
namespace simt = qvn::sapsim::testing;

class AgentReads : public sapaccess_test::SimTest {
 protected:
  // Configures instance PRD through the plug-in, then moves every value of its
  // key into the environment.
  void configureAndLoad(const std::function<void(InstanceSettings&)>& edit) {
    std::string identity = dir.file("identity.ini", "[Identity]\nZorTask=PRD\nZorVers=V610\n");
    FakeRegistry registry;
    ZepPasswordService zep;
    FakeDialog dialog;
    FakeMessages messages;
    FakeHost host;
    host.directory = dir.path;
    dialog.edit = edit;
    PluginServices services{registry, zep, dialog, messages, host, ""};
    ASSERT_EQ(InitExit(services, 0, identity.c_str()), 0);
    EXPECT_TRUE(messages.shown.empty());
    for (const auto& name : simt::SapSimFixture::sapVariables()) env.unset(name);
    for (const auto& [name, data] : registry.keys[EnvironmentKeyPath("V610", "PRD")])
      env.set(name, data.substr(0, data.find('\0')));
    qvn_sapaccess_reset_for_tests();
  }
  // The simulator's application server as the user would type it.
  void serverSettings(InstanceSettings& s) {
    std::map<std::string, std::string> e;
    for (const auto& [k, v] : sap.clientEnv()) e[k] = v;
    s.hostName = {e["SAPHOST1"], "", ""};
    s.systemNumber = {e["SAPSYSTEMNUMBER"], "", ""};
    s.gatewayName = {e["SAPGATEWAY1"], "", ""};
    s.gatewayService = {e["SAPGATEWAYSERVICE"], "", ""};
    s.clientNumber = e["SAPCLIENT"];
    s.userId = e["SAPUSER"];
  }

  TempDir dir;
};

TEST_F(AgentReads, EncryptedPassword) {
  env.set("KEYFILE_DIR", dir.path);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", false), ZEP_OK);
  configureAndLoad([&](InstanceSettings& s) {
    serverSettings(s);
    s.password = simt::kDemoPassword;
  });
  ASSERT_EQ(std::string(getenv("SAPPASSWORD")).rfind(ZEP_TAG, 0), 0u);
  EXPECT_EQ(rfc_open(&Rfchandle, &Rfcparms), 0);

  // The same settings with another password are refused: the logon checks it.
  configureAndLoad([&](InstanceSettings& s) {
    serverSettings(s);
    s.password = "wrong";
  });
  EXPECT_EQ(rfc_open(&Rfchandle, &Rfcparms), -300);
}

TEST_F(AgentReads, PasswordFileWithParenthesesAndBlanksInItsPath) {
  std::string sub = dir.path + "/Program Files (x86)";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  std::ofstream(sub + "/qvn.pwd") << simt::kDemoPassword << "\n";
  ASSERT_EQ(::chmod((sub + "/qvn.pwd").c_str(), 0600), 0);
  configureAndLoad([&](InstanceSettings& s) {
    serverSettings(s);
    s.usePassword = false;
    s.passwordFile = sub + "/qvn.pwd";
  });
  EXPECT_EQ(std::string(getenv("SAPPASSWORD")), "FILE(" + sub + "/qvn.pwd)");
  EXPECT_EQ(rfc_open(&Rfchandle, &Rfcparms), 0);
}

}  // namespace
}  // namespace qvn::conf
