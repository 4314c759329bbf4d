// The subnode list and its upkeep: registration of the SAP systems, instances
// and groups that "/VANTOR/ORQ_HOSTS" lists, and the thread that repeats it.
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "osk.h"
#include "osv1.h"
#include "qvn_records.h"
#include "qvnruntime.h"
#include "qvnruntime_internal.h"
#include "sapaccess.h"
#include "trc1.h"

// Guarded by SubNodesLock. An empty name marks a free slot; the code here empties names just in
// ClearSubNodes, so an index from FindSubNode or AddSubNode stays good until then.
SubNode SubNodes[QVN_MAX_SUBNODES];
std::mutex SubNodesLock;
std::atomic<int> Shutdown_Flag{0};

namespace {

TRC1_BLOCK trcRegister{"qvnmain", "SubnodeRegister"};

// Affinities every subnode is registered with.
constexpr const char* kSubnodeAffinities[4] = {"AFF_SAP_R3", "AFF_V7", "AFF_FEAT_DM_PARITY",
                                               "AFF_FEAT_AGENT_MGMT"};

// Re-registration thread state.
std::mutex registerMutex;
std::condition_variable registerWake;
bool registerStop = false;  // under registerMutex
// StopSubnodeRegister has to join this before static objects are destroyed, since destroying a
// joinable std::thread calls std::terminate.
std::thread registerThread;

}  // namespace

namespace qvn::runtime {

HostRow ReadHostRow(const orq_hosts_row_t& row) {
  HostRow r;
  r.name = orq_field_text(row.name, sizeof row.name);
  r.product = orq_field_text(row.prodcode, sizeof row.prodcode);
  r.version = orq_field_text(row.version, sizeof row.version);
  r.dbhost = orq_field_text(row.dbhost, sizeof row.dbhost);
  return r;
}

int FetchHostRow(orq_hosts_row_t* row) {
  return orq_data(QVN_HOSTS_FUNCTION, reinterpret_cast<char*>(row), static_cast<int>(sizeof *row),
                  "", PRODUCTVERSION, nullptr, nullptr);
}

void ClearSubNodes() {
  std::lock_guard<std::mutex> hold(SubNodesLock);
  for (SubNode& entry : SubNodes) {
    std::memset(entry.name, 0, sizeof entry.name);
    entry.active = 0;
  }
}

int FindSubNode(const std::string& name) {
  std::lock_guard<std::mutex> hold(SubNodesLock);
  for (int i = 0; i < QVN_MAX_SUBNODES; ++i)
    if (name == SubNodes[i].name) return i;
  return -1;
}

// Takes the first free slot and returns its index, or -1 for a refused name or a full list. It
// does not look for duplicates, so SubnodeRegisterPass asks FindSubNode first.
int AddSubNode(const std::string& name, const char* who) {
  // A name that does not fit its field is refused whole: cutting it could
  // make it equal to another subnode's name.
  if (name.empty() || name.size() >= static_cast<size_t>(QVN_SUBNODE_NAME_SIZE)) {
    logmsg("XXX", "T", who,
           "Subnode name does not fit the internal list, not added: ", name.c_str());
    return -1;
  }
  int slot = -1;
  {
    std::lock_guard<std::mutex> hold(SubNodesLock);
    for (int i = 0; i < QVN_MAX_SUBNODES; ++i) {
      if (SubNodes[i].name[0] == '\0') {
        slot = i;
        break;
      }
    }
    if (slot >= 0) {
      std::memcpy(SubNodes[slot].name, name.c_str(), name.size() + 1);
      SubNodes[slot].active = 1;
    }
  }
  if (slot >= 0) logmsg("000", "T", who, "Adding subnode ", name.c_str(), " to internal list");
  return slot;
}

bool RegisterSubnode(const HostRow& row, const char* who, bool failureAllNumbered) {
  // The count 4 must match the number of affinity arguments that follow it.
  const int rc = OSK_Subnode_Register_nAff(
      row.name.c_str(), row.product.c_str(), row.version.c_str(), 4, kSubnodeAffinities[0],
      kSubnodeAffinities[1], kSubnodeAffinities[2], kSubnodeAffinities[3]);
  if (rc == 0) {
    logmsg("000", "T", who, "Registering subnode ", row.name.c_str());
    logmsg("000", "T", who, "subnode product ", row.product.c_str());
    logmsg("000", "T", who, "subnode version ", row.version.c_str());
    OSK_Subnode_SendRequest();
    return true;
  }
  const char* detailNumber = failureAllNumbered ? "XXX" : "000";
  logmsg("XXX", "T", who,
         "Call to OSK_Subnode_Register failed. subnode not registered: ", row.name.c_str());
  logmsg(detailNumber, "T", who, "subnode product ", row.product.c_str());
  logmsg(detailNumber, "T", who, "subnode version ", row.version.c_str());
  return false;
}

}  // namespace qvn::runtime

using namespace qvn::runtime;

void CopySubNodes(SubNode (&out)[QVN_MAX_SUBNODES]) {
  std::lock_guard<std::mutex> hold(SubNodesLock);
  std::memcpy(out, SubNodes, sizeof SubNodes);
}

// Returns the number of rows read, known and failed ones included. Slots not met in the pass turn
// inactive but keep their name, so a system that comes back is found as known and is not
// registered again.
int SubnodeRegisterPass() {
  static const char kWho[] = "SubnodeRegister: ";
  // The active set of this pass stays private until the pass ends, so that
  // no reader sees a subnode the SAP side still reports as inactive.
  int fresh[QVN_MAX_SUBNODES] = {};
  int rows = 0;
  orq_hosts_row_t buffer;
  std::memset(&buffer, 0, sizeof buffer);
  // orq_data holds the SAP-call lock from the first row until the set ends, so this loop has to
  // read on until it gets something other than a row; leaving early would block the calls of other
  // threads.
  while (FetchHostRow(&buffer) == 0) {
    ++rows;
    const HostRow row = ReadHostRow(buffer);
    const int known = FindSubNode(row.name);
    if (known >= 0) {
      logmsg("000", "T", kWho, "Subnode ", row.name.c_str(),
             " is already registered and in internal list");
      fresh[known] = 1;
      continue;
    }
    // A failed row is not added to the list, so the next pass tries its registration again.
    if (!RegisterSubnode(row, kWho, true)) continue;
    const int slot = AddSubNode(row.name, kWho);
    if (slot >= 0) fresh[slot] = 1;
  }
  {
    std::lock_guard<std::mutex> hold(SubNodesLock);
    for (int i = 0; i < QVN_MAX_SUBNODES; ++i) SubNodes[i].active = fresh[i];
  }
  return rows;
}

// Gives seconds, or 0 for a value that cannot be used: "5" and "5 min" give 300, while "0", "5m"
// and " 5" give 0.
int HeartbeatSecondsFrom(const char* value) {
  if (value == nullptr) return 0;
  // Cut at the first blank; the rest must be a positive whole number of
  // minutes whose seconds fit an int.
  const char* blank = std::strchr(value, ' ');
  const size_t length = blank ? static_cast<size_t>(blank - value) : std::strlen(value);
  if (length == 0 || length > 12) return 0;
  long minutes = 0;
  for (size_t i = 0; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return 0;
    minutes = minutes * 10 + (value[i] - '0');
  }
  // With a 32-bit int the limit is 35791394 minutes, which make 2147483640 seconds; one minute
  // more would overflow.
  if (minutes <= 0 || minutes > INT_MAX / 60) return 0;
  return static_cast<int>(minutes * 60);
}

int HeartbeatSeconds() {
  constexpr int kDefaultSeconds = 600;
  const char* value = OSV1_GetEnv("PLOSK_HEARTBEAT");
  if (value == nullptr) return kDefaultSeconds;
  const int seconds = HeartbeatSecondsFrom(value);
  if (seconds > 0) return seconds;
  logmsg("000", "T",
         "SubnodeRegister: ", "PLOSK_HEARTBEAT is not a positive number of minutes: ", value,
         ", using 10");
  return kDefaultSeconds;
}

// The interval is worked out once, when the thread starts, and the first pass comes after a full
// interval. Shutdown_Flag just skips passes; registerStop is what ends the loop.
void* SubnodeRegister(void*) {
  const int interval = SubnodeRegisterInterval(HeartbeatSeconds());
  if (TRC1_Flags(&trcRegister) & 0x01)
    TRC1_Printf(&trcRegister, TRC1_POS, "Subnode registration every %d seconds", interval);
  std::unique_lock<std::mutex> wait(registerMutex);
  for (;;) {
    if (registerWake.wait_for(wait, std::chrono::seconds(interval), [] { return registerStop; }))
      break;
    // Released during the pass so that StopSubnodeRegister can set registerStop meanwhile.
    // wait_for tests the predicate before it sleeps, so that stop is not missed.
    wait.unlock();
    if (Shutdown_Flag.load() == 0) SubnodeRegisterPass();
    SubnodeRegisterPassEnded();
    wait.lock();
  }
  return nullptr;
}

// Returns 0 also when the thread already runs, and -1 when the system cannot create one.
int StartSubnodeRegister() {
  std::lock_guard<std::mutex> hold(registerMutex);
  if (registerThread.joinable()) return 0;
  registerStop = false;
  try {
    registerThread = std::thread([] { SubnodeRegister(nullptr); });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void StopSubnodeRegister() {
  std::thread running;
  {
    std::lock_guard<std::mutex> hold(registerMutex);
    registerStop = true;
    // Moved out under the lock and joined outside it: the thread needs registerMutex to see
    // registerStop, so joining with it held would deadlock. A second call finds nothing to join.
    running = std::move(registerThread);
  }
  registerWake.notify_all();
  if (running.joinable()) running.join();
}
