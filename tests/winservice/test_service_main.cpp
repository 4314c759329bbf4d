// A Windows service with the real service core and control-manager adaptor
// and a stand-in agent that runs until it is stopped. Its record of status
// reports goes to the file named by its first argument, one line each.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "service_core.h"
#include "service_win32.h"

namespace {

std::string recordPath;
std::mutex recordMutex;
HANDLE agentStop = nullptr;

struct FileLog : qvn::win::ServiceLog {
  void Error(const std::string& text) override { Write("E " + text); }
  void Trace(unsigned flag, const std::string& text) override {
    Write("T" + std::to_string(flag) + " " + text);
  }
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> hold(recordMutex);
    if (FILE* f = std::fopen(recordPath.c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
};

FileLog log;
std::mutex statusLock;
qvn::win::Win32ServiceSystem scm;

void ServiceEntry() {
  agentStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  qvn::win::AgentHooks agent{[] {
                               log.Write("agent running");
                               WaitForSingleObject(agentStop, INFINITE);
                               log.Write("agent ended");
                               return 0;
                             },
                             [] {
                               log.Write("agent stop");
                               SetEvent(agentStop);
                             }};
  static qvn::win::ServiceCore core(scm, agent, log, statusLock);
  scm.SetControlTarget(&core);
  core.ServiceMain();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <record file>\n", argv[0]);
    return 2;
  }
  recordPath = argv[1];
  const std::uint32_t rc = qvn::win::RunServiceDispatcher(qvn::win::kServiceName, ServiceEntry);
  if (rc != 0) log.Write("E dispatcher failed " + std::to_string(rc));
  return static_cast<int>(rc);
}
