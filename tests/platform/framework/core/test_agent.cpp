// A test agent: the dummy table QVNDUMMY (rows for SAP-A and SAP-B) and the
// table QVNEVENTS, into which a thread of the agent pushes one row every 50 ms,
// under wexmain. Stops on SIGTERM or SIGINT, like the agent.
//
// FWTEST_NO_SOCK_DIAG=1: the system refuses the agent its socket diagnostics
// (as some containers do), so its client port cannot tell who a connection
// comes from.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "dummy_table.h"
#include "osk.h"
#include "osv1.h"
#include "plosk_log.h"
#include "tunms.h"

namespace {

DummyManager* g_dummy = nullptr;
DummyManager* g_events = nullptr;

unsigned Loader() {
  OSK_SetAffinity("AFF_SAP_AGENT");
  TableManager::RegisterWithManager(g_dummy);
  TableManager::RegisterWithManager(g_events);
  return 0;
}

extern "C" void OnSignal(int) { OSK_Shutdown(1); }

#if defined(__x86_64__)
#define FWTEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FWTEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

// Makes socket(AF_NETLINK, *, NETLINK_SOCK_DIAG) fail with EACCES for this
// process and the threads it starts later; everything else is let through.
bool RefuseSockDiag() {
#if defined(SYS_socket) && defined(FWTEST_AUDIT_ARCH)
  const unsigned args = offsetof(seccomp_data, args);  // the low halves, little-endian
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FWTEST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args + 2 * sizeof(std::uint64_t)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread is bound by it.
  if (const char* v = std::getenv("FWTEST_NO_SOCK_DIAG"); v != nullptr && *v == '1' &&
                                                             !RefuseSockDiag()) {
    std::perror("fwtestagent: cannot refuse the socket diagnostics");
    return 1;
  }
  OSV1_Main(&argc, argv, "fwtestagent");
  static DummyManager dummy("QVNDUMMY");
  static DummyManager events("QVNEVENTS");
  g_dummy = &dummy;
  g_events = &events;
  dummy.SetRows("SAP-A", {DummyRow("ALPHA", 5, "a-text")});
  dummy.SetRows("SAP-B", {DummyRow("BETA", 50, "b-text"), DummyRow("GAMMA", 1, "\xc3\xbcml")});

  OSK_SetHostname("testhost");
  OSK_SetSubsystemId("SAP-test");
  OSK_SetSeparator(":");
  OSK_SetNodeType("Kelto");
  // FWTEST_NO_SUBNODES: as an agent that has not reached its SAP system.
  if (std::getenv("FWTEST_NO_SUBNODES") == nullptr) {
    OSK_Subnode_Register_nAff("SAP-A", "ST", "620", 2, "AFF_SAP_R3", "AFF_V7");
    OSK_Subnode_SendRequest();
    OSK_Subnode_Register_nAff("SAP-B", "AS", "620", 2, "AFF_SAP_R3", "AFF_V7");
    OSK_Subnode_SendRequest();
  }
  OSK_RegisterAgentLoader(Loader);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread pusher([&] {
    int n = 0;
    std::unique_lock<std::mutex> lk(mu);
    while (!cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return stop; })) {
      lk.unlock();
      dummy_data_t row = DummyRow("EVENT", ++n);
      std::memcpy(row.originnode, "SAP-A", 5);
      events.AddDataToEvent(&row, 1);
      lk.lock();
    }
  });

  PLOSK_insert_log("QVN5200I", "Agent started.", "Kelto-Agent");
  // A careless line that shows the SAP password: the client port must not.
  if (const char* pw = OSV1_GetEnv("SAPPASSWORD"))
    PLOSK_insert_log("QVN9999W", (std::string("careless line PASSWD=") + pw).c_str(),
                     "Kelto-Agent");
  tunmswm("QVN0035  ", 3, "Monitoring Agent for Kelto", "620", "0000");
  const int rc = wexmain(1, argv);
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  cv.notify_all();
  pusher.join();
  return rc;
}
