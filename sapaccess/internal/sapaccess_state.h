// The once-per-process state of the SAP access library, each part defined by
// the unit that owns it and used only there. Declared here, outside the
// library's public headers, for the test programs' reset, which puts all of it
// back to its start between the "processes" one test program runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvn_records.h"
#include "saprfc.h"

// The row cursor and the metadata (orq_data.cpp).
namespace qvn::sapaccess::cursor {
extern std::mutex g_sapLock;  // the SAP-call lock
extern std::atomic<std::thread::id> g_owner;
extern std::mutex g_initLock;
extern std::atomic<bool> g_initDone;
extern bool g_sampleMode;
extern std::string g_sampleFile;
extern std::string g_currentFunction;  // 30 blanks: no set in progress
extern int g_rowIndex;
extern int g_rowCount;
extern RFC_TABLE g_result[2];
extern int g_consecutiveFailures;
extern int g_hostsCounter;
extern bool g_closedForGood;
extern std::vector<orq_func_parms_row_t> g_metadata;
extern std::atomic<int> g_metadataLoaded;
extern RFC_TYPEHANDLE g_versionInfoType;
}  // namespace qvn::sapaccess::cursor

// The connection (rfc_open.cpp).
namespace qvn::sapaccess::connection {
extern std::mutex g_stateLock;  // first-call flag and the default password
extern int g_firstCall;
extern int g_upperCaseMemory;
extern std::string g_defaultPassword;
extern std::atomic<int (*)()> g_stopCheck;
extern std::atomic<void (*)(const char*)> g_passwordProblemTeller;

// One application server of the host table.
struct HostEntry {
  char host[65];
  char sysnrc[3];
  int sysnr;
  char gateway[65];
  char gatewaysvc[33];
};
// Application-server mode: reads the SAPHOST*, SAPGATEWAY*, SAPSYSTEMNUMBER*
// and SAPGATEWAYSERVICE* settings into entries 1 to 3.
void readHostTable(HostEntry hosts[4]);

enum class PasswordResult { ok, failed };
// Resolves the password forms ("FILE(<path>)", the encrypted form, a plain
// password cut at "(") in place, in a buffer of 256 bytes.
PasswordResult resolvePassword(char* password);
}  // namespace qvn::sapaccess::connection

// The sample-data file (orq_file.cpp).
namespace qvn::sapaccess::sample {
constexpr int kDataSize = 700;
constexpr int kMaxHosts = 50;
constexpr int kHostEntrySize = 304;
struct SampleRecord {
  char function[31];
  char scope;
  int elapsed;
  int sampleno;
  int rowno;
  char data[kDataSize];
};
extern std::vector<SampleRecord> g_records;  // index 0 unused: records count from 1
extern int g_recordCount;
extern char g_hosts[kMaxHosts + 1][kHostEntrySize];
extern int g_hostCount;
extern std::vector<int> g_set;
extern int g_first;
extern int g_groupRows;
extern int g_rowCounter;
extern int g_currentHost;
}  // namespace qvn::sapaccess::sample

// The report run of orq_execute (orq_exec.cpp).
namespace qvn::sapaccess::exec {
extern int g_rowIndex;
extern int g_rowCount;
extern RFC_TABLE g_table[2];
}  // namespace qvn::sapaccess::exec

// The settings of logmsg, read on its first call (qvnlogmsg.cpp).
namespace qvn::sapaccess::messages {
struct Settings {
  bool echo = false;
  std::string catalog;
};
extern std::mutex g_settingsLock;
extern std::atomic<Settings*> g_settings;
}  // namespace qvn::sapaccess::messages

// The case change of the scrambler (qvnscramble.cpp).
namespace qvn::sapaccess::scramble {
extern std::atomic<bool> g_caseChanging;
}  // namespace qvn::sapaccess::scramble
