/*
 * Brings up a simulated SAP system for tests, either inside the test process or as a child
 * program, and derives the settings a client needs to reach it. The in-process variant registers
 * the table functions before it starts the simulator; the child variant learns hosts and ports by
 * reading what the program prints on its standard output. Environment maps and connect strings
 * take their ports from the started system, so they differ from run to run. ScopedEnv applies such
 * a map and puts the previous values back when it is destroyed.
 */
#include "sapsim_fixture.h"

#include "table_sim.h"
#include "wire.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvn::sapsim::testing {

// A name saved as nullopt did not exist before, so it is removed again rather than set to an empty
// string, which a program can tell apart from a missing variable.
ScopedEnv::~ScopedEnv() {
  for (const auto& [name, old] : saved_) {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first call for a name saves anything. After set("A", "1") and set("A", "2") the map
  // still holds the value from before both, and that is what the destructor restores.
  if (saved_.count(name)) return;
  // The text is copied at once because a later setenv or unsetenv may invalidate the pointer that
  // getenv returned.
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  // Has to run before setenv, or the new value would be saved as the old one.
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::set(const Env& values) {
  for (const auto& [k, v] : values) set(k, v);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    // The sleep may end past the limit just after the condition came true, so it is asked one last
    // time. Even with a zero timeout the condition runs at least once, and it must tolerate
    // repeated calls.
    if (std::chrono::steady_clock::now() >= until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

namespace {
// Builds one field of a connect string: pair("TYPE", "3") gives TYPE="3".
std::string pair(const char* key, const std::string& value) {
  return std::string(key) + "=\"" + value + "\"";
}
}  // namespace

// ASHOST and GWHOST both take the listener's host, and the listener's port goes into GWSERV as
// decimal digits, so port 3300 becomes GWSERV="3300".
std::string appServerConnectString(const ListenerInfo& server, const std::string& user,
                                   const std::string& password, const std::string& client,
                                   const std::string& trace) {
  return pair("TYPE", "3") + " " + pair("CLIENT", client) + " " + pair("USER", user) + " " +
         pair("PASSWD", password) + " " + pair("TOUPPER", "0") + " " + pair("LANG", "E") + " " +
         pair("SYSNR", server.sysnr) + " " + pair("ASHOST", server.host) + " " +
         pair("GWHOST", server.host) + " " + pair("GWSERV", std::to_string(server.port)) + " " +
         pair("TRACE", trace);
}

// Names no application server: MSHOST, MSSERV, R3NAME and GROUP stand in place of SYSNR, ASHOST
// and the gateway fields.
std::string groupConnectString(const std::string& msHost, int msPort, const std::string& r3name,
                               const std::string& group, const std::string& user,
                               const std::string& password, const std::string& client) {
  return pair("TYPE", "3") + " " + pair("CLIENT", client) + " " + pair("USER", user) + " " +
         pair("PASSWD", password) + " " + pair("TOUPPER", "0") + " " + pair("LANG", "E") + " " +
         pair("MSHOST", msHost) + " " + pair("MSSERV", std::to_string(msPort)) + " " +
         pair("R3NAME", r3name) + " " + pair("GROUP", group) + " " + pair("TRACE", "0");
}

SapSimFixture::SapSimFixture(Options opts) {
  opts.ephemeral = true;
  // A fixed control port would collide between tests running at the same time, so a positive one
  // becomes 0. Zero and negative values pass through unchanged.
  if (opts.controlPort > 0) opts.controlPort = 0;
  sim_ = std::make_unique<SapSim>(opts);
  if (!sim_->loadErrors().empty())
    throw std::runtime_error("sapsim fixtures: " + sim_->loadErrors().front());
  // The data modules with their demo fixtures; another system gets generated rows only.
  TableSimOptions tables;
  if (!opts.fixtureDir.empty()) tables.fixtureDir = "none";
  auto ts = registerTableFunctions(*sim_, tables);
  if (!ts->loadErrors().empty())
    throw std::runtime_error("sapsim table fixtures: " + ts->loadErrors().front());
  // Starting comes last, after both sets of load errors were checked, so a malformed fixture line
  // is reported before the system starts.
  std::string err;
  if (!sim_->start(err)) throw std::runtime_error("sapsim: " + err);
}

// The configuration is moved into the simulator; server names, SID and message server host are
// read back through sim_->config() from then on.
SapSimFixture::SapSimFixture(SystemConfig cfg, Options opts) {
  opts.ephemeral = true;
  if (opts.controlPort > 0) opts.controlPort = 0;
  sim_ = std::make_unique<SapSim>(std::move(cfg), opts);
  TableSimOptions tables;
  tables.fixtureDir = "none";  // the demo fixtures name the demo system's subnodes
  registerTableFunctions(*sim_, tables);
  std::string err;
  if (!sim_->start(err)) throw std::runtime_error("sapsim: " + err);
}

// Runs only for a fully constructed fixture, so sim_ is set here. When a constructor throws, the
// unique_ptr alone releases the simulator.
SapSimFixture::~SapSimFixture() { sim_->stop(); }

// Turns a position in the configuration into a server name and looks the listener up by that name,
// so the result carries the port of the started system.
ListenerInfo SapSimFixture::server(size_t i) const {
  const auto& servers = sim_->config().servers;
  if (i >= servers.size())
    throw std::out_of_range("sapsim: no application server " + std::to_string(i));
  return sim_->server(servers[i].name);
}

// Wider than what clientEnv and groupEnv set: SAPHOST, SAPROUTESTRING and SAPTRACE, for example,
// are listed so that values inherited from the caller's shell can be cleared too.
std::vector<std::string> SapSimFixture::sapVariables() {
  return {"SAPLOGONGROUP",
          "SAPMSGSERVER",
          "SAPMSGSERVICE",
          "SAPROUTESTRING",
          "SAPHOST",
          "SAPHOST1",
          "SAPHOST2",
          "SAPHOST3",
          "SAPGATEWAY",
          "SAPGATEWAY1",
          "SAPGATEWAY2",
          "SAPGATEWAY3",
          "SAPSYSTEMNUMBER",
          "SAPSYSTEMNUMBER2",
          "SAPSYSTEMNUMBER3",
          "SAPGATEWAYSERVICE",
          "SAPGATEWAYSERVICE2",
          "SAPGATEWAYSERVICE3",
          "SAPSYSTEMNAME",
          "SAPCLIENT",
          "SAPUSER",
          "SAPPASSWORD",
          "SAPLANGUAGE",
          "SAPTRACE",
          "SAPCLOSERFC",
          "SAP_CODEPAGE"};
}

Env SapSimFixture::clientEnv(const std::string& user, const std::string& password) const {
  Env env;
  const auto& servers = sim_->config().servers;
  // The variables have room for three servers; further ones in the configuration are left out.
  for (size_t i = 0; i < servers.size() && i < 3; ++i) {
    ListenerInfo l = server(i);
    std::string n = std::to_string(i + 1);
    // The first server's number and gateway service carry no digit, while its host and gateway do.
    // Server 0 gives SAPHOST1 and SAPSYSTEMNUMBER, server 1 gives SAPHOST2 and SAPSYSTEMNUMBER2.
    std::string suffix = i == 0 ? "" : n;
    env["SAPHOST" + n] = l.host;
    env["SAPGATEWAY" + n] = l.host;
    env["SAPSYSTEMNUMBER" + suffix] = l.sysnr;
    env["SAPGATEWAYSERVICE" + suffix] = std::to_string(l.port);
  }
  env["SAPSYSTEMNAME"] = sim_->config().sid;
  env["SAPCLIENT"] = kDemoClient;
  env["SAPUSER"] = user;
  env["SAPPASSWORD"] = password;
  env["SAPLANGUAGE"] = "EN";
  return env;
}

Env SapSimFixture::groupEnv(const std::string& group, const std::string& user,
                            const std::string& password) const {
  Env env;
  env["SAPLOGONGROUP"] = group;
  env["SAPMSGSERVER"] = sim_->config().msHost;
  env["SAPMSGSERVICE"] = std::to_string(sim_->messageServerPort());
  env["SAPSYSTEMNAME"] = sim_->config().sid;
  env["SAPCLIENT"] = kDemoClient;
  env["SAPUSER"] = user;
  env["SAPPASSWORD"] = password;
  env["SAPLANGUAGE"] = "EN";
  return env;
}

std::string SapSimFixture::connectString(size_t i, const std::string& user,
                                         const std::string& password,
                                         const std::string& client) const {
  return appServerConnectString(server(i), user, password, client);
}

std::string SapSimFixture::groupConnectString(const std::string& group, const std::string& user,
                                              const std::string& password) const {
  // The qualifier is needed because the member of the same name hides the free function.
  return testing::groupConnectString(sim_->config().msHost, sim_->messageServerPort(),
                                     sim_->config().sid, group, user, password);
}

// ---- child process ----

std::string SapSimProcess::programPath() {
  // The environment variable wins over the path compiled in, so a test run can select another
  // program without a rebuild.
  if (const char* p = std::getenv("SAPSIM_PROGRAM")) return p;
#ifdef SAPSIM_PROGRAM
  return SAPSIM_PROGRAM;
#else
  return "sapsim";
#endif
}

std::string SapSimProcess::ctlProgramPath() {
#ifdef SAPSIMCTL_PROGRAM
  return SAPSIMCTL_PROGRAM;
#else
  return "sapsimctl";
#endif
}

SapSimProcess::SapSimProcess(std::vector<std::string> extraArgs) {
  if (dir_.path().empty()) throw std::runtime_error("no scratch directory");
  portsFile_ = dir_.file("ports");
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 makes on
  // descriptor 1 does not inherit the flag and stays open as its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{programPath(), "--ephemeral", "--ports-file", portsFile_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    // The pointers refer to the strings in args, which must stay unchanged until execv; the null
    // entry ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The program prints one line per listener once it serves; the control
  // line comes last.
  std::string text;
  // One limit of 20 seconds covers the whole start. The remaining time is computed anew for each
  // poll, so output arriving in small pieces cannot extend it.
  auto deadline = wire::deadlineIn(20.0);
  bool ready = false;
  while (!ready) {
    pollfd p{out[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wire::Clock::now())
                    .count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[1024];
    ssize_t r = ::read(out[0], buf, sizeof buf);
    // Zero means the child closed its output, usually by exiting. This can be seen only because
    // the parent closed its own write end above.
    if (r <= 0) break;
    text.append(buf, static_cast<size_t>(r));
    // The final newline is required as well, since a read may end in the middle of the control
    // line and leave its port cut short.
    ready = text.find("sapsim: control ") != std::string::npos && text.back() == '\n';
  }
  ::close(out[0]);
  if (!ready) {
    // The destructor does not run for a constructor that throws, so the child has to be ended and
    // reaped here.
    kill();
    throw std::runtime_error("sapsim did not start: " + text);
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag, name, hostPort, sysnrTag, sysnr;
    // A listener line reads "sapsim:", name, host:port and, optionally, a label with the system
    // number. Lines of another shape are skipped.
    if (!(ls >> tag >> name >> hostPort) || tag != "sapsim:") continue;
    // Splits at the last colon, so a host that contains colons itself stays whole.
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) continue;
    ListenerInfo li;
    li.name = name;
    li.host = hostPort.substr(0, colon);
    li.port = std::atoi(hostPort.c_str() + colon + 1);
    if (ls >> sysnrTag >> sysnr) li.sysnr = sysnr;
    listeners_.push_back(li);
  }
}

SapSimProcess::~SapSimProcess() {
  if (pid_ > 0) terminate();
}

// The counter advances only on application servers, because && stops at the two special names.
// With msgserver, A, B, control, server(1) passes A at k = 0 and returns B at k = 1.
ListenerInfo SapSimProcess::server(size_t i) const {
  size_t k = 0;
  for (const auto& l : listeners_)
    if (l.name != "msgserver" && l.name != "control" && k++ == i) return l;
  throw std::out_of_range("sapsim: no application server " + std::to_string(i));
}

int SapSimProcess::messageServerPort() const {
  for (const auto& l : listeners_)
    if (l.name == "msgserver") return l.port;
  return 0;
}

int SapSimProcess::controlPort() const {
  for (const auto& l : listeners_)
    if (l.name == "control") return l.port;
  return 0;
}

// Each command uses a connection of its own. The answer is a status line, the body, and a line
// holding a single dot that marks the end.
std::string SapSimProcess::control(const std::string& command) const {
  std::string err;
  int fd = wire::connectTcp("127.0.0.1", controlPort(), wire::deadlineIn(10.0), err);
  if (fd < 0) throw std::runtime_error("sapsim control: " + err);
  std::string line = command + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  auto deadline = wire::deadlineIn(30.0);
  while (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "\n.\n") != 0) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - wire::Clock::now())
                    .count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    answer.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "\n.\n") != 0)
    throw std::runtime_error("sapsim control: incomplete answer to '" + command + "'");
  size_t nl = answer.find('\n');
  // Cuts off the status line and the closing dot line but keeps the body's last newline:
  // "OK\nabc\n.\n" has 9 characters and nl = 2, so 4 are taken, "abc\n".
  std::string body = answer.substr(nl + 1, answer.size() - 2 - (nl + 1));
  if (answer.compare(0, nl, "OK") != 0)
    throw std::runtime_error("sapsim control '" + command + "': " + body);
  return body;
}

void SapSimProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st;
  ::waitpid(pid_, &st, 0);
  // Marks the child as reaped. Later calls and the destructor then do nothing, and no signal can
  // reach an unrelated process that was given the same id.
  pid_ = -1;
}

int SapSimProcess::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int st = 0;
  auto deadline = wire::deadlineIn(10.0);
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which lets the loop watch its 10 second limit
    // before it turns to SIGKILL.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (wire::Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // A child ended by a signal has no exit status and yields -1, the same value as when no child
  // was left to stop.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace qvn::sapsim::testing
