// The reset of the SAP access library between the "processes" of one test
// program, and the fuzz targets' way into the connection settings.
#include "sapaccess_testing.h"

#include <cstring>
#include <mutex>
#include <thread>

#include "agent_messages.h"
#include "internal/sapaccess_state.h"
#include "orq_data.h"
#include "qvnerrmsg.h"
#include "rfc_aparms.h"
#include "rfc_open.h"

namespace {

namespace cursor = qvn::sapaccess::cursor;
namespace connection = qvn::sapaccess::connection;
namespace sample = qvn::sapaccess::sample;
namespace exec = qvn::sapaccess::exec;
namespace messages = qvn::sapaccess::messages;

// Puts the library's global state back to its start values, one helper per area, run in turn by
// qvn_sapaccess_reset_for_tests. The cursor goes first, because it closes an open connection
// before resetConnection wipes the parameters. The sample and execute helpers take no lock, so no
// other thread may be using that state meanwhile. The last two functions only pass a fuzz target's
// input on to the connection code.
void resetCursor() {
  // A set this thread left unfinished gives its lock back first.
  if (cursor::g_owner.load() == std::this_thread::get_id()) {
    // The owner is cleared while the lock is still held, so the id of the next thread to lock is
    // not overwritten. Without the unlock, the guard below would lock a mutex this thread already
    // holds.
    cursor::g_owner.store(std::thread::id{});
    cursor::g_sapLock.unlock();
  }
  {
    std::lock_guard<std::mutex> hold(cursor::g_sapLock);
    rfc_table_drop(&cursor::g_result[0]);
    if (Rfchandle != 0) rfc_close_connection();
    cursor::g_currentFunction.assign(30, ' ');
    cursor::g_rowIndex = 1;
    cursor::g_rowCount = 0;
    cursor::g_consecutiveFailures = 0;
    cursor::g_hostsCounter = 0;
    cursor::g_closedForGood = false;
    cursor::g_metadata.clear();
    cursor::g_metadataLoaded.store(0);
    cursor::g_versionInfoType = 0;
    for (checkstruct_entry& e : checkstruct_table()) {
      e.found.store(-1);
      e.diff.store(-1);
    }
  }
  // The cursor's lock was released with the block above, so the two locks are never held together
  // here.
  std::lock_guard<std::mutex> hold(cursor::g_initLock);
  cursor::g_initDone.store(false);
  cursor::g_sampleMode = false;
  cursor::g_sampleFile.clear();
}

void resetConnection() {
  std::lock_guard<std::mutex> hold(connection::g_stateLock);
  connection::g_firstCall = 1;
  connection::g_upperCaseMemory = 0;
  connection::g_stopCheck.store(nullptr);
  connection::g_passwordProblemTeller.store(nullptr);
  std::string& password = connection::g_defaultPassword;
  // Writing through volatile keeps the compiler from dropping the overwrite of a string that is
  // cleared right after.
  for (volatile char& c : password) c = '\0';
  password.clear();
  CloseRfc = 0;
  std::memset(&Rfcparms, 0, sizeof Rfcparms);
}

void resetSampleFile() {
  sample::g_records.clear();
  sample::g_recordCount = 0;
  sample::g_hostCount = 0;
  std::memset(sample::g_hosts, 0, sizeof sample::g_hosts);
  sample::g_first = sample::g_groupRows = sample::g_rowCounter = 0;
  sample::g_set.clear();
  sample::g_currentHost = 1;
}

void resetExecute() {
  rfc_table_drop(&exec::g_table[0]);
  exec::g_rowIndex = 1;
  exec::g_rowCount = 0;
}

void resetMessageSettings() {
  std::lock_guard<std::mutex> hold(messages::g_settingsLock);
  // The exchange leaves null behind, and deleting null does nothing, so a second reset in a row is
  // harmless.
  delete messages::g_settings.exchange(nullptr);
}

}  // namespace

void qvn_sapaccess_reset_for_tests() {
  resetCursor();
  resetMessageSettings();
  resetConnection();
  resetSampleFile();
  resetExecute();
  qvn::sapaccess::scramble::g_caseChanging.store(true);
  reset_Rexception();
  agent_message.clear(0);
  agent_message.clear(1);
}

bool qvn_password_form_for_tests(char* password) {
  return connection::resolvePassword(password) == connection::PasswordResult::ok;
}

void qvn_host_table_for_tests() {
  // The entries are dropped on return; the call is made only to run the reading of the settings.
  connection::HostEntry hosts[4];
  connection::readHostTable(hosts);
}
