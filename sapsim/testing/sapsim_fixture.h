// Test support: a simulated SAP system on ephemeral loopback ports, with the
// environment and connect strings a client needs.
//
//   qvn::sapsim::testing::SapSimFixture sap;          // demo system, started
//   ScopedEnv env(sap.clientEnv());                    // SAPHOST1.., SAPUSER, ...
//   ... run the code under test ...
//   sap.control("fail /VANTOR/ORQ_JOBS 3 MY_EXC");     // inject a fault
//   auto calls = sap.journal().calls("/VANTOR/ORQ_JOBS");
//
// SapSimProcess runs the `sapsim` program as a child process instead (for
// tests of separate processes, or to kill the peer for real).
#pragma once

#include "sapsim.h"
#include "scratch_dir.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvn::sapsim::testing {

// Users of the demo fixtures (sapsim/fixtures/demo/users.txt).
inline constexpr const char* kDemoUser = "DEMO";
inline constexpr const char* kDemoPassword = "Demo2Pass";
inline constexpr const char* kUpperUser = "UPPERU";  // password exists in upper case only
inline constexpr const char* kUpperPassword = "UPPERPASS";
inline constexpr const char* kLockedUser = "LOCKEDU";
inline constexpr const char* kLockedPassword = "Locked1";
inline constexpr const char* kDemoClient = "001";
inline constexpr const char* kDemoGroup = "PUBLIC";

using Env = std::map<std::string, std::string>;

// Sets environment variables for its lifetime and restores the old values
// (or their absence) afterwards. Not for use while other threads read the
// environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  explicit ScopedEnv(const Env& values) { set(values); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void set(const Env& values);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Waits until `cond` holds, checking again whenever it may have changed, at
// most `timeout`; returns whether it held.
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Application-server connect string as the agent builds it:
// TYPE="3" CLIENT=.. USER=.. PASSWD=.. TOUPPER="0" LANG=.. SYSNR=.. ASHOST=..
// GWHOST=.. GWSERV=<port> TRACE=..
std::string appServerConnectString(const ListenerInfo& server, const std::string& user,
                                   const std::string& password,
                                   const std::string& client = kDemoClient,
                                   const std::string& trace = "0");
// Logon-group connect string: ... MSHOST=.. MSSERV=<port> R3NAME=.. GROUP=..
std::string groupConnectString(const std::string& msHost, int msPort, const std::string& r3name,
                               const std::string& group, const std::string& user,
                               const std::string& password,
                               const std::string& client = kDemoClient);

class SapSimFixture {
 public:
  // Starts the demo system (or opts.fixtureDir) in-process on ephemeral
  // ports; throws std::runtime_error when it cannot start or a fixture line
  // is malformed.
  explicit SapSimFixture(Options opts = {});
  // Starts the given configuration (ports forced ephemeral).
  explicit SapSimFixture(SystemConfig cfg, Options opts = {});
  ~SapSimFixture();

  SapSim& sim() { return *sim_; }
  Journal& journal() { return sim_->journal(); }
  FunctionRegistry& functions() { return sim_->functions(); }
  // Runs a control command; throws on ERR.
  std::string control(const std::string& command) { return sim_->control(command); }

  // The i-th application server of the configuration (0-based).
  ListenerInfo server(size_t i) const;
  int messageServerPort() const { return sim_->messageServerPort(); }
  int controlPort() const { return sim_->controlPort(); }

  // Environment of the agent's application-server mode: SAPHOST1..3 with
  // SAPGATEWAY1..3, SAPSYSTEMNUMBER(2,3), SAPGATEWAYSERVICE(2,3) (the ports),
  // SAPSYSTEMNAME, SAPCLIENT, SAPUSER, SAPPASSWORD, SAPLANGUAGE; and
  // SAPLOGONGROUP set to "" is left out (so a ScopedEnv should unset it).
  Env clientEnv(const std::string& user = kDemoUser,
                const std::string& password = kDemoPassword) const;
  // Environment of the logon-group mode: SAPLOGONGROUP, SAPMSGSERVER,
  // SAPMSGSERVICE (the port), SAPSYSTEMNAME, SAPCLIENT, SAPUSER, SAPPASSWORD.
  Env groupEnv(const std::string& group = kDemoGroup, const std::string& user = kDemoUser,
               const std::string& password = kDemoPassword) const;
  // Variables the two environments may set; unset them before applying one.
  static std::vector<std::string> sapVariables();

  std::string connectString(size_t server = 0, const std::string& user = kDemoUser,
                            const std::string& password = kDemoPassword,
                            const std::string& client = kDemoClient) const;
  std::string groupConnectString(const std::string& group = kDemoGroup,
                                 const std::string& user = kDemoUser,
                                 const std::string& password = kDemoPassword) const;

 private:
  std::unique_ptr<SapSim> sim_;
};

// The sapsim program as a child process on ephemeral ports.
class SapSimProcess {
 public:
  // Starts `sapsim --ephemeral` (plus extraArgs) and waits, bounded, until it
  // listens; throws std::runtime_error on failure.
  explicit SapSimProcess(std::vector<std::string> extraArgs = {});
  ~SapSimProcess();  // SIGTERM, then SIGKILL if it does not end

  pid_t pid() const { return pid_; }
  const std::vector<ListenerInfo>& listeners() const { return listeners_; }
  ListenerInfo server(size_t i) const;
  int messageServerPort() const;
  int controlPort() const;
  const std::string& portsFile() const { return portsFile_; }
  // Runs a control command over the control port; throws on ERR.
  std::string control(const std::string& command) const;
  // Kills the process at once (SIGKILL) and reaps it.
  void kill();
  // Stops it with SIGTERM and returns its exit status.
  int terminate();

  static std::string programPath();
  static std::string ctlProgramPath();

 private:
  // Holds the ports file; removed with it when the start fails too.
  qvn::testing::ScratchDir dir_{"sapsim"};
  pid_t pid_ = -1;
  std::string portsFile_;
  std::vector<ListenerInfo> listeners_;
};

}  // namespace qvn::sapsim::testing
