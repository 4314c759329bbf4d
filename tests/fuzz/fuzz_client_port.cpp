// The agent's client port: the proof check of the first line, the agent's
// proof, the reading of the command line and the commands of a session. One
// agent (wexmain with the dummy table of the framework tests, port 0 on
// 127.0.0.1) runs in-process for the whole run; each input is one connection,
// whose greeting is read first. Its first byte chooses the form: bit 0 set
// sends the rest in place of the "AUTH <proof> <client nonce>" line (the
// refusal), clear sends a valid proof for the greeting and then the rest (a
// command) at once; bit 2 (with bit 0 clear) takes the client's nonce from the
// rest's first line, the proof made for it, and the command from what follows;
// bit 1 repeats the rest past the 64 KiB a line may have (inputs themselves
// are kept far shorter by the fuzzer). The agent must answer or hang up, never
// crash, and stay up for the next input; its first line must be its proof
// exactly when the client's proof held for a nonce of the client's that is
// one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "dummy_table.h"
#include "framework.h"
#include "fuzz_util.h"
#include "osk.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvn::fwcore::Framework;

struct Agent {
  int port = 0;
  std::string token;
  std::set<unsigned> scheduled;  // the schedule's own requests, kept open
  std::thread loop;
};

DummyManager* g_dummy = nullptr;

unsigned Loader() {
  TableManager::RegisterWithManager(g_dummy);
  return 0;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_client_port: %s\n", what.c_str());
  std::abort();
}

Agent& TheAgent() {
  static Agent* agent = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/qvnfuzz-port-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string portFile = dir + "/port", tokenFile = dir + "/token",
                      schedule = dir + "/schedule";
    std::ofstream(schedule) << "name=every table=QVNDUMMY subnodes=SAP-A interval=1\n"
                               "name=hist table=QVNDUMMY type=history interval=1\n";
    ::setenv("QVN_FW_PORT", "0", 1);
    ::setenv("QVN_FW_PORTFILE", portFile.c_str(), 1);
    ::setenv("QVN_FW_TOKENFILE", tokenFile.c_str(), 1);
    ::setenv("QVN_FW_SCHEDULE", schedule.c_str(), 1);
    ::setenv("QVN_FW_HISTORY_DIR", (dir + "/hist").c_str(), 1);
    ::setenv("QVN_FW_HISTORY_ROWS", "200", 1);
    ::setenv("QVN_FW_LOGFILE", "", 1);
    ::setenv("QVN_FW_TRACEFILE", "", 1);
    ::setenv("QVN_FW_MSGFILE", "", 1);
    ::setenv("QVN_FW_THREADS", "2", 1);
    // A client that stops reading holds its session at most this long.
    ::setenv("QVN_FW_SEND_TIMEOUT", "1", 1);

    // Never destroyed, like the agent: its scheduler samples the table's
    // requests every second on threads that run on while the fuzzer's
    // process ends and destroys its statics.
    g_dummy = new DummyManager("QVNDUMMY");
    g_dummy->SetRows("SAP-A", {DummyRow("ALPHA", 5, "a-text")});
    g_dummy->SetRows("SAP-B", {DummyRow("BETA", 50, "b-text"), DummyRow("GAMMA", 1, "\xc3\xbcml")});
    OSK_SetHostname("fuzzhost");
    OSK_SetSubsystemId("SAP-fuzz");
    OSK_SetNodeType("Kelto");
    OSK_Subnode_Register_nAff("SAP-A", "ST", "620", 1, "AFF_SAP_R3");
    OSK_Subnode_SendRequest();
    OSK_Subnode_Register_nAff("SAP-B", "AS", "620", 1, "AFF_SAP_R3");
    OSK_Subnode_SendRequest();
    OSK_RegisterAgentLoader(Loader);

    auto* a = new Agent;
    // The agent runs until the process ends, like the simulator of
    // fuzz_rfc_server: stopping it at exit would end the thread that holds
    // OpenSSL's per-thread state, which the leak check then reports.
    a->loop = std::thread([] { wexmain(1, nullptr); });
    a->loop.detach();

    // The agent writes the port once it listens, and the token before that.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (a->port == 0) {
      if (Clock::now() > deadline) Fail("the agent did not open its client port");
      std::ifstream in(portFile);
      if (!(in >> a->port)) {
        a->port = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::string error;
    if (!qvn::fwcore::ReadTokenFile(tokenFile, &a->token, &error)) Fail("token: " + error);
    // The schedule's requests are opened by the loop's start; wait for them.
    while (Framework::instance().requests().size() < 2) {
      if (Clock::now() > deadline) Fail("the schedule's requests were not opened");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& r : Framework::instance().requests()) a->scheduled.insert(r.handle);
    return a;
  }();
  return *agent;
}

// True when the command line is "stop" (as the session splits it): that
// would end the agent for every later input, so it is not sent. Its handling
// is two lines and OSK_Shutdown, covered by the framework's own tests.
bool IsStop(std::string_view bytes) {
  std::vector<std::string> tokens;
  std::string error;
  return qvn::fwcore::SplitTokens(std::string(qvn::fuzz::TakeLine(bytes)), &tokens, &error) &&
         !tokens.empty() && tokens[0] == "stop";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Agent& agent = TheAgent();
  const bool refusal = data[0] & 1;
  std::string_view input = qvn::fuzz::Bytes(data + 1, size - 1);
  std::string clientNonce, error;
  if (!refusal && (data[0] & 4))
    clientNonce = qvn::fuzz::TakeLine(input);
  else if (!refusal && !qvn::fwcore::NewToken(&clientNonce, &error))
    Fail(error);
  std::string rest(input);
  if ((data[0] & 2) && !rest.empty())
    while (rest.size() <= 64 * 1024) rest += rest;
  if (!refusal && IsStop(rest)) return 0;

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(agent.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Fail("cannot connect");
  // The greeting: "NONCE <hex>\n", sent as the connection is taken.
  std::string greeting;
  char buf[65536];
  const auto greeted = Clock::now() + std::chrono::seconds(10);
  while (greeting.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(greeted - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      Fail("no greeting");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) Fail("the connection ended before the greeting");
    greeting.append(buf, static_cast<size_t>(n));
  }
  if (greeting.rfind("NONCE ", 0) != 0) Fail("not a greeting: " + greeting);
  const size_t greetingEnd = greeting.find('\n');
  const std::string nonce = greeting.substr(6, greetingEnd - 6);
  // Whatever followed the greeting is the start of the answer.
  std::string answer = greeting.substr(greetingEnd + 1);
  const std::string out =
      (refusal ? std::string()
               : "AUTH " +
                     qvn::fwcore::ClientProof(agent.token, nonce, clientNonce, agent.port) + " " +
                     clientNonce + "\n") +
      rest;

  // Send all, then read the answer until the agent hangs up or a short time
  // passes (a "watch" or "report" may wait longer than an input should).
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == out.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (answer.find('\n') == std::string::npos)
        answer.append(buf, static_cast<size_t>(n));
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  // The agent proves the token, for this connection, only to a client that
  // has proved it. (An answer slower than the input's time is not judged.)
  if (const size_t nl = answer.find('\n'); nl != std::string::npos) {
    std::string first = answer.substr(0, nl);
    const bool proved = !refusal && qvn::fwcore::IsHexToken(clientNonce);
    const std::string expected =
        "PROOF " + qvn::fwcore::AgentProof(agent.token, nonce, clientNonce, agent.port);
    if (proved ? first != expected : first.rfind("PROOF", 0) == 0)
      Fail("first line of the answer: " + first);
  }

  // Requests an "open" left behind are closed, so the run does not pile up
  // requests that are sampled every interval.
  for (const auto& r : Framework::instance().requests())
    if (!agent.scheduled.count(r.handle)) Framework::instance().close(r.handle);
  return 0;
}
