// A test agent: the dummy table QVNDUMMY (rows for SAP-A and SAP-B) and the
// table QVNEVENTS, into which a thread of the agent pushes one row every 50 ms,
// under wexmain. Stops on SIGTERM or SIGINT, like the agent.
#include <signal.h>

#include <atomic>
#include <condition_variable>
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

}  // namespace

int main(int argc, char** argv) {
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
