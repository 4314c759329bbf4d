// The agent's client port: the proof check of the first line, the agent's
// proof, the reading of the command line and the commands of a session. The
// framework runs in-process for the whole run with the dummy table of the
// framework tests, its schedule's requests sampled every second on two
// threads as the agent samples them; each input gets a client port of its
// own (port 0 on 127.0.0.1) and one connection to it, whose greeting is read
// first. The input's first byte chooses the form: bit 0 set sends the rest in
// place of the "AUTH <proof> <client nonce>" line (the refusal), clear sends
// a valid proof for the greeting and then the rest (a command) at once; bit 2
// (with bit 0 clear) takes the client's nonce from the rest's first line, the
// proof made for it, and the command from what follows; bit 1 repeats the
// rest past the 64 KiB a line may have (inputs themselves are kept far
// shorter by the fuzzer). The agent must answer or hang up, never crash, and
// end the session once its client has gone; its first line must be its proof
// exactly when the client's proof held for a nonce of the client's that is
// one.
//
// The client never sends a FIN and ends with a reset (CloseWithReset): the
// session sees the end of the input as a reset, not as the end of the stream,
// and runs a last command line without its "\n" then. Before the input
// returns, its session has ended and its port is stopped (every thread of it
// joined): nothing the input allocated is held by a thread still running when
// libFuzzer looks for leaks.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "dummy_table.h"
#include "framework.h"
#include "fuzz_util.h"
#include "osk.h"
#include "scheduler.h"

namespace {

using qvn::fuzz::Clock;
using qvn::fwcore::Framework;
using qvn::fwcore::Scheduler;
using qvn::fwcore::Server;

// The longest first line the port reads before it answers it (its limit is
// 256 bytes) and the longest command a session reads (64 KiB): a client whose
// line is shorter and not ended gets no answer to it until it hangs up.
constexpr size_t kFirstLineLimit = 256;
constexpr size_t kCommandLimit = 64 * 1024;

struct Agent {
  std::string tokenFile;
  Scheduler* scheduler = nullptr;
  std::set<unsigned> scheduled;  // the schedule's own requests, kept open
};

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
    auto* a = new Agent;
    a->tokenFile = dir + "/token";
    ::setenv("QVN_FW_PORT", "0", 1);
    ::unsetenv("QVN_FW_PORTFILE");
    ::setenv("QVN_FW_TOKENFILE", a->tokenFile.c_str(), 1);
    ::setenv("QVN_FW_HISTORY_DIR", (dir + "/hist").c_str(), 1);
    ::setenv("QVN_FW_HISTORY_ROWS", "200", 1);
    ::setenv("QVN_FW_LOGFILE", "", 1);
    ::setenv("QVN_FW_TRACEFILE", "", 1);
    ::setenv("QVN_FW_MSGFILE", "", 1);
    // A client that stops reading holds its session at most this long.
    ::setenv("QVN_FW_SEND_TIMEOUT", "1", 1);

    // Never destroyed, like the scheduler: its threads sample the table's
    // requests every second while the fuzzer's process ends and destroys its
    // statics.
    auto* dummy = new DummyManager("QVNDUMMY");
    dummy->SetRows("SAP-A", {DummyRow("ALPHA", 5, "a-text")});
    dummy->SetRows("SAP-B", {DummyRow("BETA", 50, "b-text"), DummyRow("GAMMA", 1, "\xc3\xbcml")});
    OSK_SetHostname("fuzzhost");
    OSK_SetSubsystemId("SAP-fuzz");
    OSK_SetNodeType("Kelto");
    OSK_Subnode_Register_nAff("SAP-A", "ST", "620", 1, "AFF_SAP_R3");
    OSK_Subnode_SendRequest();
    OSK_Subnode_Register_nAff("SAP-B", "AS", "620", 1, "AFF_SAP_R3");
    OSK_Subnode_SendRequest();
    TableManager::RegisterWithManager(dummy);

    // The schedule's requests, opened and sampled as the agent's main loop
    // does with its schedule file.
    a->scheduler = new Scheduler(2);
    std::vector<qvn::fwcore::ScheduleEntry> entries;
    std::vector<std::string> errors;
    qvn::fwcore::ParseSchedule(
        "name=every table=QVNDUMMY subnodes=SAP-A interval=1\n"
        "name=hist table=QVNDUMMY type=history interval=1\n",
        &entries, &errors);
    if (!errors.empty()) Fail("schedule: " + errors.front());
    for (const auto& e : entries) {
      std::string error;
      const unsigned h = Framework::instance().open(e.spec, &error);
      if (h == 0) Fail("schedule: " + error);
      a->scheduled.insert(h);
      qvn::fwcore::SchedulePeriodic(*a->scheduler, h, e.spec.interval, Clock::now(), true);
    }
    return a;
  }();
  return *agent;
}

// True when the command line is "stop" (as the session splits it): it would
// raise the agent's stop request for every later input, so it is not sent.
// Its handling is two lines and OSK_Shutdown, covered by the framework's own
// tests.
bool IsStop(std::string_view bytes) {
  std::vector<std::string> tokens;
  std::string error;
  return qvn::fwcore::SplitTokens(std::string(qvn::fuzz::TakeLine(bytes)), &tokens, &error) &&
         !tokens.empty() && tokens[0] == "stop";
}

// The sessions of one input's port, counted as they start and as they end.
struct Sessions {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int ended = 0;

  Server::Seams Seams() {
    Server::Seams seams;
    seams.startThread = [this](std::function<void()> session) {
      std::lock_guard<std::mutex> lk(mu);
      ++started;
      try {
        return std::thread([this, session = std::move(session)]() mutable {
          session();
          session = nullptr;  // what its closure holds goes first
          std::lock_guard<std::mutex> lk(mu);
          ++ended;
          changed.notify_all();
        });
      } catch (...) {
        --started;
        throw;
      }
    };
    return seams;
  }
  // Waits until `least` sessions have started and every one has ended;
  // false after `wait`.
  bool WaitAllEnded(int least, std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lk(mu);
    return changed.wait_for(lk, wait, [&] { return started >= least && ended == started; });
  }
};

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

  Sessions sessions;
  Server port(agent.scheduler, sessions.Seams());
  std::string token;
  if (!port.start(&error) || !qvn::fwcore::ReadTokenFile(agent.tokenFile, &token, &error))
    Fail("client port: " + error);
  const int fd = qvn::fuzz::ConnectLoopback(port.port(), Clock::now() + std::chrono::seconds(10));
  if (fd < 0) Fail("cannot connect: " + std::string(std::strerror(errno)));

  // The greeting: "NONCE <hex>\n", sent as the connection is taken.
  std::string greeting;
  auto lineIn = [](std::string_view got) { return got.find('\n') != std::string_view::npos; };
  qvn::fuzz::Exchange(fd, "", &greeting, Clock::now() + std::chrono::seconds(10), lineIn);
  if (!lineIn(greeting)) Fail("no greeting");
  if (greeting.rfind("NONCE ", 0) != 0) Fail("not a greeting: " + greeting);
  const size_t greetingEnd = greeting.find('\n');
  const std::string nonce = greeting.substr(6, greetingEnd - 6);
  // Whatever followed the greeting is the start of the answer.
  std::string answer = greeting.substr(greetingEnd + 1);
  const std::string out =
      (refusal ? std::string()
               : "AUTH " + qvn::fwcore::ClientProof(token, nonce, clientNonce, port.port()) + " " +
                     clientNonce + "\n") +
      rest;

  // Send all and read the answer until the agent hangs up or a short time
  // passes (a "watch" or "report" may wait longer than an input should).
  // When the agent has nothing to answer before the end of the input (no
  // line of the rest is complete and it is under the agent's limit), the
  // answer is complete with the agent's first line (its proof or refusal of
  // the proof line), or at once without a proof line.
  const bool answersRest = rest.find('\n') != std::string::npos ||
                           rest.size() > (refusal ? kFirstLineLimit : kCommandLimit);
  qvn::fuzz::Exchange(
      fd, out, &answer, Clock::now() + std::chrono::milliseconds(300),
      [&](std::string_view got) { return !answersRest && (refusal || lineIn(got)); });
  qvn::fuzz::CloseWithReset(fd);

  // The agent proves the token, for this connection, only to a client that
  // has proved it. (An answer slower than the input's time is not judged.)
  bool proved = false;
  if (const size_t nl = answer.find('\n'); nl != std::string::npos) {
    const std::string first = answer.substr(0, nl);
    const bool expectProof = !refusal && qvn::fwcore::IsHexToken(clientNonce);
    const std::string expected =
        "PROOF " + qvn::fwcore::AgentProof(token, nonce, clientNonce, port.port());
    proved = first.rfind("PROOF", 0) == 0;
    if (expectProof ? first != expected : proved) Fail("first line of the answer: " + first);
  }
  // A client that was proved to has a session; it ends on the reset, having
  // run what came of its command line.
  if (!sessions.WaitAllEnded(proved ? 1 : 0, std::chrono::seconds(10)))
    Fail("a session ran on 10 s after its client had gone");
  port.stop();

  // Requests an "open" left behind are closed, so the run does not pile up
  // requests that are sampled every interval.
  for (const auto& r : Framework::instance().requests())
    if (!agent.scheduled.count(r.handle)) Framework::instance().close(r.handle);
  return 0;
}
