// sapsim: the simulated SAP system as a program.
//
//   sapsim [--fixtures DIR] [--ephemeral] [--ports-file FILE]
//          [--control-port N] [--journal FILE]
//
// Without arguments it serves the demo system on its fixed ports (application
// servers 127.0.0.1-3:3300, message server 127.0.0.1:3600, control port
// 127.0.0.1:3690) until SIGINT or SIGTERM. --ephemeral takes free ports
// instead; --ports-file then tells which (see SapSim::Options).
#include "sapsim.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qvn::sapsim;

static int usage(const char* why) {
  if (why) std::fprintf(stderr, "sapsim: %s\n", why);
  std::fprintf(
      stderr,
      "usage: sapsim [--fixtures DIR] [--ephemeral] [--ports-file FILE] [--control-port N] "
      "[--journal FILE]\n");
  return 2;
}

int main(int argc, char** argv) {
  Options opts;
  if (const char* f = std::getenv("SAPSIM_FIXTURES")) opts.fixtureDir = f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--ephemeral") {
      opts.ephemeral = true;
    } else if (a == "--fixtures" || a == "--ports-file" || a == "--journal" ||
               a == "--control-port") {
      const char* v = value();
      if (!v) return usage(("missing value of " + a).c_str());
      if (a == "--fixtures") opts.fixtureDir = v;
      if (a == "--ports-file") opts.portsFile = v;
      if (a == "--journal") opts.journalFile = v;
      if (a == "--control-port") {
        char* end = nullptr;
        long p = std::strtol(v, &end, 10);
        if (*end || p < 0 || p > 65535) return usage("--control-port needs a port number");
        opts.controlPort = static_cast<int>(p);
      }
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
      return 0;
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }

  // Block the stop signals before any thread starts; wait for them below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  SapSim sim(opts);
  for (const auto& e : sim.loadErrors())
    std::fprintf(stderr, "sapsim: fixture error: %s\n", e.c_str());
  registerAllFunctions(sim);
  std::string err;
  if (!sim.start(err)) {
    std::fprintf(stderr, "sapsim: %s\n", err.c_str());
    return 1;
  }
  std::printf("sapsim: system %s\n", sim.config().sid.c_str());
  for (const auto& l : sim.listeners())
    std::printf("sapsim: %s %s:%d%s%s\n", l.name.c_str(), l.host.c_str(), l.port,
                l.sysnr.empty() ? "" : " sysnr ", l.sysnr.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  std::printf("sapsim: stopping (signal %d)\n", sig);
  sim.stop();
  return 0;
}
