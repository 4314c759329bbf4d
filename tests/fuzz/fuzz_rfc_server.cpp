// The server side of the RFC wire protocol: the input is what a peer sends
// the simulated SAP system, on an application server's port or (first byte
// odd) on the message server's. The simulator must answer or disconnect,
// never crash.
//
// The client never sends a FIN and ends with a reset (CloseWithReset), once
// the simulator has answered every whole message of the input (it answers
// each with one message or hangs up) or a short time has passed; the
// simulator sees the end of the input as a reset. The simulator has taken the
// connection before anything is sent, and its session has ended before the
// input returns: each input's session is its own, and nothing it allocated is
// held by a thread still running when libFuzzer looks for leaks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_util.h"
#include "fuzz_wire.h"
#include "sapsim.h"
#include "wire.h"

namespace {

using qvn::fuzz::Clock;

qvn::sapsim::SapSim& Sim() {
  static qvn::sapsim::SapSim* sim = [] {
    qvn::sapsim::Options opts;
    opts.ephemeral = true;
    opts.controlPort = -1;
    auto* s = new qvn::sapsim::SapSim(opts);
    std::string error;
    if (!s->start(error)) {
      std::fprintf(stderr, "sapsim: %s\n", error.c_str());
      std::abort();
    }
    return s;
  }();
  return *sim;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_rfc_server: %s\n", what.c_str());
  std::abort();
}

// Waits until the simulator's count of open connections satisfies `wanted`.
template <typename Wanted>
void AwaitConnections(qvn::sapsim::SapSim& sim, Wanted wanted, const char* what) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool ok = false;
    const std::string status = sim.control("status", ok);
    const size_t at = status.find("\nconnections ");
    if (!ok || at == std::string::npos) Fail("simulator status: " + status);
    if (wanted(std::atoi(status.c_str() + at + 13))) return;
    if (Clock::now() > deadline) Fail(what);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qvn::sapsim::SapSim& sim = Sim();
  int port = 0;
  std::string host = "127.0.0.1";
  if (data[0] & 1) {
    port = sim.messageServerPort();
  } else {
    for (const auto& l : sim.listeners())
      if (l.name != "msgserver" && l.name != "control") {
        port = l.port;
        host = l.host;
        break;
      }
  }
  std::string err;
  const int fd = qvn::wire::connectTcp(host, port, qvn::wire::deadlineIn(5), err);
  if (fd < 0) Fail("connect: " + err);
  AwaitConnections(
      sim, [](int open) { return open > 0; }, "the simulator took no connection");

  // Send all, then read what comes back until the simulator has answered
  // every whole message or hangs up (or a short time passes: a call may
  // take long).
  const std::string_view out = qvn::fuzz::Bytes(data + 1, size - 1);
  const size_t messages = qvn::fuzz::WholeMessages(out);
  std::string answer;
  qvn::fuzz::Exchange(
      fd, out, &answer, Clock::now() + std::chrono::seconds(2),
      [&](std::string_view got) { return qvn::fuzz::WholeMessages(got) >= messages; });
  qvn::fuzz::CloseWithReset(fd);
  AwaitConnections(
      sim, [](int open) { return open == 0; }, "a session ran on 10 s after its client had gone");
  // The simulator's journal keeps every event of the run; emptied after each
  // input, it holds nothing from one input to the next (libFuzzer checks for
  // leaks after every input whose allocations and frees do not pair up).
  sim.journal().clear();
  return 0;
}
