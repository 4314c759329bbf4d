/*
 * Fetches the rows of ABAP function modules over RFC, one row per orq_data call, and holds one
 * lock from the start of a result set to its end. orq_data refuses modules whose structure length
 * does not match, takes the lock and loads the metadata if needed; startSet then calls the module
 * and nextRow hands out the rows. The load fills the table that check_abap_version reads, so an
 * exempt module such as /VANTOR/ORQ_HOSTS has to be called first. Callers must read until they get
 * something other than ORQ_ROW, which is when the lock is released. In sample mode orq_filedata
 * supplies the rows.
 */
#include "orq_data.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "agent_messages.h"
#include "internal/sapaccess_state.h"
#include "orq_file.h"
#include "osv1.h"
#include "qvn_records.h"
#include "qvnerrmsg.h"
#include "qvnlogmsg.h"
#include "qvntimefunc.h"
#include "rfc_aparms.h"
#include "rfc_open.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trc{"orq_data", "orq_data"};

constexpr const char* kHosts = "/VANTOR/ORQ_HOSTS";
constexpr const char* kFuncParms = "/VANTOR/ORQ_FUNC_PARMS";
constexpr const char* kIdle = "                              ";  // 30 blanks: no set in progress
constexpr int kMaxImportParameters = 4;
constexpr int kMaxFields = 199;

// These structs are exchanged as raw bytes, so a change that adds padding would shift fields.
// adjust_Rfcparms also writes exactly 594 bytes into an orq_logon_t.
static_assert(sizeof(orq_func_parms_row_t) == 72, "ORQ_FUNC_PARMS rows are 72 bytes");
static_assert(sizeof(orq_version_info_t) == 98, "VERSION_INFO is 98 bytes");
static_assert(sizeof(orq_logon_t) == 594, "ORQ_LOGON is 594 bytes");

}  // namespace

// --- row cursor state (guarded by the SAP-call lock once initialised) ------

namespace qvn::sapaccess::cursor {

std::mutex g_sapLock;
// Tells orq_data whether the calling thread already holds g_sapLock. Relaxed order is enough,
// because a thread finds its own id here only if it stored it itself.
std::atomic<std::thread::id> g_owner{};

std::mutex g_initLock;
std::atomic<bool> g_initDone{false};
bool g_sampleMode = false;
std::string g_sampleFile;

std::string g_currentFunction = kIdle;
// The next row to hand out, counted from 1. The value 1 also means that the set has not started,
// which makes orq_data call startSet.
int g_rowIndex = 1;
int g_rowCount = 0;
// The first entry is the result table; the second stays zeroed and ends the list given to the RFC
// library.
RFC_TABLE g_result[2];
int g_consecutiveFailures = 0;
int g_hostsCounter = 0;
// Set by the final close at the stop: no result set starts any more.
bool g_closedForGood = false;

// --- metadata (written only by the load, with the SAP-call lock held) ------

std::vector<orq_func_parms_row_t> g_metadata;
std::atomic<int> g_metadataLoaded{0};
RFC_TYPEHANDLE g_versionInfoType = 0;

}  // namespace qvn::sapaccess::cursor

using namespace qvn::sapaccess::cursor;

namespace {

orq_version_info_t g_versionInfo;

bool startsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

void exitTrace(int code) {
  if (TRC1_Flags(&trc) & 0x100)
    TRC1_Printf(&trc, TRC1_POS, "Process terminating with exit code %d", code);
}

[[noreturn]] void terminate(int code) {
  exitTrace(code);
  qvn_fatal_exit(code);
}

// For the thread that holds g_sapLock. The owner is cleared before the unlock; done afterwards, it
// could wipe out the id the next holder has just stored.
void releaseLock() {
  g_currentFunction = kIdle;
  g_owner.store(std::thread::id{}, std::memory_order_relaxed);
  g_sapLock.unlock();
}

void dropResult() { rfc_table_drop(&g_result[0]); }

// Does its work once per process. Threads that arrive together queue on g_initLock and look at
// g_initDone again, so a late one does not reset a cursor already in use.
void ensureInitialised() {
  if (g_initDone.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_initLock);
  if (g_initDone.load(std::memory_order_relaxed)) return;
  const char* file = OSV1_GetEnv("QVNDATAFILE");
  g_sampleMode = file != nullptr;
  g_sampleFile = file ? file : "";
  Rfchandle = 0;
  std::memset(g_result, 0, sizeof g_result);
  g_currentFunction = kIdle;
  reset_Rexception();
  // A non-zero return turns sample mode off, and the rows then come over RFC although QVNDATAFILE
  // is set.
  if (g_sampleMode && orq_filedata("", nullptr, 0, -1) != 0) g_sampleMode = false;
  agent_message.clear(0);
  agent_message.clear(1);
  g_initDone.store(true, std::memory_order_release);
}

// --- metadata load ---------------------------------------------------------

void prefillVersionInfo() {
  // These values stand until the RFC call overwrites them. put copies no terminating NUL of its
  // own: "NA" fills the two bytes of Orq_version completely, so the fields have to be read by
  // width, as orq_field_text does.
  std::memset(&g_versionInfo, 0, sizeof g_versionInfo);
  auto put = [](char* field, size_t width, const char* text) {
    size_t n = std::strlen(text);
    std::memcpy(field, text, n < width ? n : width);
  };
  put(g_versionInfo.Sap_version, 4, "NA");
  put(g_versionInfo.Sap_patchlevel, 20, "NA");
  put(g_versionInfo.Sap_kernel, 4, "NA");
  put(g_versionInfo.Sap_kernel_level, 10, "NA");
  put(g_versionInfo.Os_type, 10, "NA");
  put(g_versionInfo.Os_level, 10, "NA");
  put(g_versionInfo.Db_type, 10, "NA");
  put(g_versionInfo.Orq_version, 2, "NA");
  put(g_versionInfo.Orq_release, 2, "NA");
  put(g_versionInfo.Orq_fixpack, 2, "NA");
  put(g_versionInfo.Orq_lafix, 4, "NA");
  put(g_versionInfo.Orq_transport, 20, "unsupported version");
}

void installVersionInfo() {
  // The installed type is kept for the whole process. After a failed install the handle stays 0,
  // so the next load tries again.
  if (g_versionInfoType != 0) return;
  const qvn::RecordDesc& desc = qvn::versionInfoRecord();
  std::vector<RFC_TYPE_ELEMENT> elements;
  for (const qvn::ColumnDesc& c : desc.columnList())
    elements.push_back({c.name, TYPC_CHAR, static_cast<unsigned>(c.size), 0});
  RFC_TYPEHANDLE handle = 0;
  if (RfcInstallStructure("S_VANTOR_S_ORQ_EXP_FUNC_PARMS", elements.data(),
                          static_cast<unsigned>(elements.size()), &handle) == RFC_OK)
    g_versionInfoType = handle;
}

// Common exit of a load that got a connection but no usable answer. g_metadataLoaded stays 0, so a
// later orq_data call that finds the connection closed loads again.
int failLoad(RFC_TABLE* table) {
  errmsg(-302, kFuncParms, " ");
  rfc_table_drop(table);
  rfc_close_connection();
  return ORQ_METADATA_FAILED;
}

void traceVersionInfo() {
  auto show = [](const char* format, const char* field, size_t width) {
    std::string v = orq_field_text(field, width);
    TRC1_Printf(&trc, TRC1_POS, format, v.c_str());
  };
  const orq_version_info_t& vi = g_versionInfo;
  show("orq_data: SAP system info: Sap_version      = %s", vi.Sap_version, 4);
  show("orq_data: SAP system info: Sap_patchlevel   = %s", vi.Sap_patchlevel, 20);
  show("orq_data: SAP system info: Sap_kernel       = %s", vi.Sap_kernel, 4);
  show("orq_data: SAP system info: Sap_kernel_level = %s", vi.Sap_kernel_level, 10);
  show("orq_data: SAP system info: Os_type          = %s", vi.Os_type, 10);
  show("orq_data: SAP system info: Os_level         = %s", vi.Os_level, 10);
  show("orq_data: SAP system info: DB_type          = %s", vi.Db_type, 10);
  show("orq_data: SAP system info: ORQ_version      = %s", vi.Orq_version, 2);
  show("orq_data: SAP system info: ORQ_release      = %s", vi.Orq_release, 2);
  show("orq_data: SAP system info: ORQ_fixpack      = %s", vi.Orq_fixpack, 2);
  show("orq_data: SAP system info: ORQ_lafix        = %s", vi.Orq_lafix, 4);
  show("orq_data: SAP system info: ORQ_transport    = %s", vi.Orq_transport, 20);
  TRC1_Printf(&trc, TRC1_POS, "orq_data: SAP system info: ORQ_transp. req. = %s", TRANSPORT_VER);
}

// A length of six zero characters marks a row that describes a parameter or the table itself;
// other rows describe a field or the structure length.
bool isHeaderRow(const orq_func_parms_row_t& r) { return std::memcmp(r.length, "000000", 6) == 0; }
bool isLengthRow(const orq_func_parms_row_t& r) {
  return !isHeaderRow(r) && r.kind[0] == 'L' && orq_field_text(r.name, 30) == "STRUCTURE_LENGTH";
}
int lengthValue(const orq_func_parms_row_t& r) {
  // Copies the six characters first so that atoi stops at their end: "000072" gives 72.
  return std::atoi(std::string(r.length, 6).c_str());
}

// Needs g_sapLock held. It calls ORQ_FUNC_PARMS, then goes through the returned table twice: once
// to count header rows, once to install the structures and build the list. Returns 0,
// ORQ_NO_CONNECTION or ORQ_METADATA_FAILED; g_metadata is replaced just before the successful
// return, so a failed load leaves nothing half built there.
int loadMetadata() {
  unsigned flags = TRC1_Flags(&trc);
  installVersionInfo();
  prefillVersionInfo();

  if (rfc_open(&Rfchandle, &Rfcparms) != 0) return ORQ_NO_CONNECTION;

  logmsg("XXX", "X", "orq_data: table_name = ", "ORQ_FUNC_PARMS", " function = ", kFuncParms);
  RFC_TABLE table[2];
  std::memset(table, 0, sizeof table);
  rfc_table(&table[0], "ORQ_FUNC_PARMS", sizeof(orq_func_parms_row_t), 0);

  RFC_PARAMETER exporting[1] = {};
  RFC_PARAMETER importing[2] = {};
  importing[0].name = "VERSION_INFO";
  importing[0].nlen = 12;
  importing[0].type = g_versionInfoType;
  importing[0].leng = sizeof g_versionInfo;
  importing[0].addr = &g_versionInfo;
  RFC_RC rc;
  try {
    rc = RfcCallReceive(Rfchandle, kFuncParms, exporting, importing, table, &Rexception);
  } catch (const RfcLibraryException&) {
    // An exception from the library counts as a failed call, so the table is still dropped and the
    // connection closed below.
    rc = RFC_FAILURE;
  }
  if (flags & 0x100) log_rfc_ip_address(Rfchandle);
  if (rc != RFC_OK) return failLoad(table);

  if (flags & 0x100) {
    traceVersionInfo();
    std::string found = orq_field_text(g_versionInfo.Orq_transport, 20);
    if (std::strncmp(found.c_str(), TRANSPORT_VER, std::strlen(TRANSPORT_VER)) != 0) {
      TRC1_Printf(&trc, TRC1_POS, "ABAP version information: required: %s,  found: %s",
                  TRANSPORT_VER, found.c_str());
      agent_message.setf(1, "QVN5201I", "ABAP version information: required: %s,  found: %s",
                         TRANSPORT_VER, found.c_str());
    }
    if (std::strncmp(found.c_str(), TRANSPORT_RELEASE, std::strlen(TRANSPORT_RELEASE)) != 0) {
      TRC1_Printf(&trc, TRC1_POS, "ABAP structure mismatch: required: %s,  found: %s",
                  TRANSPORT_VER, found.c_str());
      agent_message.setf(1, "QVN5002E", "ABAP structure mismatch: required: %s,  found: %s",
                         TRANSPORT_VER, found.c_str());
      return failLoad(table);
    }
  }

  orq_func_parms_row_t row;
  size_t headers = 0;
  for (unsigned i = 1;; ++i) {
    try {
      if (ItCpyLine(table[0].ithandle, i, &row) != 0) break;
    } catch (const RfcLibraryException&) {
      break;
    }
    if (isHeaderRow(row)) ++headers;
  }
  std::vector<orq_func_parms_row_t> list;
  try {
    // One entry more than the headers, for the zeroed row that ends the list.
    list.reserve(headers + 1);
  } catch (const std::bad_alloc&) {
    logmsg("026", "L");
    logmsg("226", "E",
           "orq_data: ", "Error allocating memory for function parameters, agent ending");
    terminate(-303);
  }

  // Owns the name texts that the entries of `fields` point to. The pointers are set when the field
  // list is complete, because growing a vector may move its strings.
  std::vector<std::string> fieldNames;
  fieldNames.reserve(kMaxFields + 1);
  std::vector<RFC_TYPE_ELEMENT> fields;
  fields.reserve(kMaxFields + 1);
  std::map<std::string, int> fieldSums;  // bytes of each result structure's field list
  unsigned rows = ItFill(table[0].ithandle);
  for (unsigned i = 1; i <= rows; ++i) {
    try {
      if (ItCpyLine(table[0].ithandle, i, &row) != 0) break;
    } catch (const RfcLibraryException&) {
      break;
    }
    std::string function = orq_field_text(row.function, 30);
    if (isHeaderRow(row)) {
      if (row.kind[0] == 'T') {
        // Field rows come before the 'T' header of their table, so that header closes the list
        // collected so far. Fields of 4, 8 and 20 bytes give a sum of 32 for the function, and the
        // lists are then emptied for the next table.
        int fieldBytes = 0;
        for (const RFC_TYPE_ELEMENT& f : fields) fieldBytes += static_cast<int>(f.length);
        fieldSums[function] = fieldBytes;
        for (size_t f = 0; f < fields.size(); ++f) fields[f].name = fieldNames[f].c_str();
        RFC_TYPEHANDLE handle = 0;
        RFC_RC irc = RfcInstallStructure(function.c_str(), fields.empty() ? nullptr : fields.data(),
                                         static_cast<unsigned>(fields.size()), &handle);
        if (irc != RFC_OK) {
          // The module stays in the list with type handle 0; a failed install does not end the
          // load.
          handle = 0;
          logmsg("242", "E", "orq_data: Failed RfcInstallStructure for ", function.c_str());
          logmsg("042", "L", function.c_str());
          if (flags & 0x100)
            TRC1_Printf(&trc, TRC1_POS,
                        "Warning:  RfcInstallStructure for %s returned %d,  Expected %d.",
                        function.c_str(), static_cast<int>(irc), 0);
        }
        // Kept in the row so that lookup can pass the installed type to the call.
        row.typehandle = static_cast<int>(handle);
        fields.clear();
        fieldNames.clear();
      }
      list.push_back(row);
    } else if (isLengthRow(row)) {
      set_abap_version(&row);
    } else {
      // 199 fields are accepted; the 200th of one table ends the process with code -305.
      if (static_cast<int>(fields.size()) >= kMaxFields) {
        logmsg("241", "E", "orq_data: Table ", function.c_str(), " has too many fields - ", "200");
        logmsg("041", "L", function.c_str(), "200");
        terminate(-305);
      }
      fieldNames.push_back(orq_field_text(row.name, 30));
      fields.push_back({nullptr, row.kind[0] == 'I' ? TYPC_INT : TYPC_CHAR,
                        static_cast<unsigned>(lengthValue(row)), 0});
    }
  }
  // lookup stops at the first row with an empty function name, which this zeroed row supplies.
  orq_func_parms_row_t end;
  std::memset(&end, 0, sizeof end);
  list.push_back(end);
  rfc_table_drop(&table[0]);

  // A field list that does not add up to the structure length SAP reports
  // would cut every row at the wrong places: the module is refused as for a
  // wrong length.
  for (checkstruct_entry& e : checkstruct_table()) {
    auto sum = fieldSums.find(e.function);
    int found = e.found.load();
    // Left alone are modules without a field list or a reported length, those whose sum agrees,
    // and those set_abap_version has already marked. With a reported length of 120 and fields
    // adding up to 116, diff becomes 4 and orq_data refuses the module.
    if (sum == fieldSums.end() || found < 0 || sum->second == found || e.diff.load() != 0) continue;
    e.diff.store(found - sum->second, std::memory_order_release);
  }

  bool mismatch = false;
  if (flags & 0x100) {
    char line[128];
    std::snprintf(line, sizeof line, "%-30s  %8s %8s  %8s ", "FUNCTION-NAME", "Size-C", "Size-A",
                  "Status");
    TRC1_Printf(&trc, TRC1_POS, "orq_data: ABAP Check: %s", line);
    TRC1_Printf(&trc, TRC1_POS, "orq_data: ABAP Check: %s", std::string(59, '-').c_str());
  }
  for (checkstruct_entry& e : checkstruct_table()) {
    int diff = e.diff.load();
    // Any difference is a mismatch: differences of opposite sign must not
    // cancel out.
    if (diff != 0) mismatch = true;
    if (flags & 0x100) {
      char line[128];
      std::snprintf(line, sizeof line, "%-30s  %8d %8d  %8d ", e.function, e.required,
                    e.found.load(), diff);
      TRC1_Printf(&trc, TRC1_POS, "orq_data: ABAP Check: %s", line);
    }
  }
  // A mismatch leaves a message but does not fail the load: modules with diff 0 stay usable, and
  // check_abap_version turns away the others one by one.
  if (mismatch) {
    std::string found = orq_field_text(g_versionInfo.Orq_transport, 20);
    if (flags & 0x100)
      TRC1_Printf(&trc, TRC1_POS, "ABAP structure mismatch: required: %s,  found: %s",
                  TRANSPORT_VER, found.c_str());
    agent_message.setf(1, "QVN5002E", "ABAP structure mismatch: required: %s,  found: %s",
                       TRANSPORT_VER, found.c_str());
  }
  // A version-check refusal met while no metadata was there (the SAP system
  // down at start) is no longer pending once the metadata arrives; a module
  // refused after this load sets it again.
  agent_message.clearIf(1, "QVN5001E");
  // The list goes in before the flag is stored with release, so a thread that sees the flag set
  // also sees the finished list.
  g_metadata = std::move(list);
  g_metadataLoaded.store(1, std::memory_order_release);
  return 0;
}

// --- result-set start and rows ----------------------------------------------

struct ModuleMetadata {
  // Kept in metadata order, since startSet pairs parameter i with args[i].
  std::vector<std::string> parameters;
  std::string table;
  RFC_TYPEHANDLE type = 0;
  bool hasTable = false;
};

// Collects the import parameters and the result table of one module from g_metadata, so it needs
// g_sapLock held. An unknown function gives an empty result with hasTable false, which startSet
// reports as a failed call. A fifth import parameter ends the process.
ModuleMetadata lookup(const char* function) {
  ModuleMetadata m;
  for (const orq_func_parms_row_t& r : g_metadata) {
    if (r.function[0] == '\0') break;
    if (orq_field_text(r.function, 30) != function) continue;
    if (r.kind[0] == 'I') {
      if (static_cast<int>(m.parameters.size()) >= kMaxImportParameters) {
        logmsg("227", "E", "orq_data: Function module ", function, " has too many parameters - ",
               "4");
        logmsg("027", "L", function, "4");
        terminate(-304);
      }
      m.parameters.push_back(orq_field_text(r.name, 30));
    } else if (r.kind[0] == 'T') {
      m.table = orq_field_text(r.name, 30);
      m.type = static_cast<RFC_TYPEHANDLE>(r.typehandle);
      m.hasTable = true;
    }
  }
  return m;
}

void traceParameter(const RFC_PARAMETER& p) {
  if (!(TRC1_Flags(&trc) & 0x08)) return;
  TRC1_Printf(&trc, TRC1_POS, "orq_data: parameter %s, length %u", p.name, p.leng);
  TRC1_Dump(&trc, TRC1_POS, p.addr, static_cast<int>(p.leng), nullptr);
}

// Starts a result set; 0 when it is open (row count set), else the failure,
// with the lock released.
int startSet(const char* function, int rowlen, const char* const args[4]) {
  logmsg("000", "T", "orq_data: Requesting data for function ", function, " - ", args[0]);
  if (g_sampleMode) {
    g_rowCount = orq_filedata(function, nullptr, 0, -2);
    return 0;
  }
  if (rfc_open(&Rfchandle, &Rfcparms) != 0) {
    releaseLock();
    return ORQ_NO_CONNECTION;
  }
  char num[16];
  std::snprintf(num, sizeof num, "%u", Rfchandle);
  logmsg("000", "T", "orq_data: Using RFC handle ", num, " for function ", function);

  ModuleMetadata meta = lookup(function);
  if (!meta.hasTable) {
    // Without a result table there is nothing the rows could be read from.
    logmsg("-301", "E", "orq_data: ", "No result table in the metadata of function ", function);
    g_rowIndex = 1;
    releaseLock();
    return ORQ_CALL_FAILED;
  }

  orq_logon_t logon;
  adjust_Rfcparms(reinterpret_cast<char*>(&logon), &Rfcparms);

  // One entry more than the parameter limit: the zeroed last entry ends the list even when four
  // parameters are sent.
  RFC_PARAMETER exporting[kMaxImportParameters + 1];
  std::memset(exporting, 0, sizeof exporting);
  // Holds integer parameters by position. It is declared outside the loop because the addresses
  // given to rfc_param must stay valid until RfcCallReceive.
  std::int32_t numbers[kMaxImportParameters] = {};
  int n = 0;
  // The name's prefix decides how a parameter is filled. ORQ_LOGON uses up its position, so the
  // caller's argument at that place is ignored. A parameter without a value is left out, and `n`
  // counts just those sent, because a gap in `exporting` would end the list early.
  for (size_t i = 0; i < meta.parameters.size(); ++i) {
    const char* name = meta.parameters[i].c_str();
    const char* arg = args[i];
    if (startsWith(name, "ORQ_LOGON")) {
      rfc_param(&exporting[n++], name, &logon, sizeof logon);
    } else if (startsWith(name, "ORQ_NUMBER") && arg) {
      // The argument points to a raw integer, not to text. This case comes before the test of
      // arg[0] because a number can have a zero first byte, as 256 has on a little-endian machine.
      std::memcpy(&numbers[i], arg, sizeof numbers[i]);  // exactly four bytes
      rfc_param(&exporting[n++], name, &numbers[i], sizeof numbers[i]);
    } else if (arg && arg[0]) {
      rfc_param(&exporting[n++], name, const_cast<char*>(arg),
                static_cast<unsigned>(std::strlen(arg)));
    } else if (startsWith(name, "ORQ_TIMEZONE")) {
      // Reached when the caller gave no time zone; the offset then comes from qvn_ZuluOffset.
      numbers[i] = static_cast<std::int32_t>(qvn_ZuluOffset());
      rfc_param(&exporting[n++], name, &numbers[i], sizeof numbers[i]);
    } else {
      continue;
    }
    traceParameter(exporting[n - 1]);
  }

  // rowlen becomes the row width of the table, and nextRow copies rows of that width into the
  // caller's buffer, so the buffer must hold at least rowlen bytes.
  rfc_table(&g_result[0], meta.table.c_str(), static_cast<unsigned>(rowlen), meta.type);
  RFC_PARAMETER importing[1] = {};
  RFC_RC rc;
  try {
    rc = RfcCallReceive(Rfchandle, function, exporting, importing, g_result, &Rexception);
  } catch (const RfcLibraryException&) {
    rc = RFC_FAILURE;
  } catch (const std::bad_alloc&) {
    // An answer too large to hold fails this call, not the agent.
    rc = RFC_FAILURE;
  }
  if (TRC1_Flags(&trc) & 0x01) log_rfc_statistic(Rfchandle);
  if (rc != RFC_OK) {
    errmsg(-301, function, args[0]);
    g_rowIndex = 1;
    dropResult();
    rfc_close_connection();
    // The counter is shared by every thread: count and decide while the lock
    // is still held, write the message after it is released.
    if (rc == RFC_SYS_EXCEPTION)
      ++g_consecutiveFailures;
    else
      g_consecutiveFailures = 0;
    const int failures = g_consecutiveFailures;
    releaseLock();
    // Reports the 10th, 20th, 30th failure in a row and so on. Only RFC_SYS_EXCEPTION counts;
    // another failure or a successful call sets the count back to 0, which the first test keeps
    // from being reported, as 0 % 10 is 0 too.
    if (failures > 0 && failures % 10 == 0) {
      logmsg("043", "L", "Excessive consecutive RfcCallReceive failures");
      if (TRC1_Flags(&trc) & 0x100)
        TRC1_Printf(&trc, TRC1_POS, "Excessive consecutive RfcCallReceive failures: %d", failures);
    }
    return ORQ_CALL_FAILED;
  }
  g_consecutiveFailures = 0;
  // An empty table gives 0, so nextRow ends the set at once with ORQ_END.
  g_rowCount = static_cast<int>(ItFill(g_result[0].ithandle));
  if (startsWith(function, kHosts)) ++g_hostsCounter;
  return 0;
}

void traceReturningRow(int r) {
  if (!logmsg_writes("T")) return;  // formatted only when it is written
  char a[16], b[16];
  std::snprintf(a, sizeof a, "%d", r);
  std::snprintf(b, sizeof b, "%d", g_rowCount);
  logmsg("000", "T", "orq_data: Returning row ", a, " of ", b);
}

// Returns ORQ_ROW with the lock still held, or ORQ_END with it released. For a set of two rows the
// index goes 1, 2, 3: two calls return rows, and the third finds 3 > 2, resets the cursor and ends
// the set.
int nextRow(const char* function, char* row, int rowlen) {
  if (g_rowIndex <= g_rowCount) {
    int r = g_rowIndex;
    if (g_sampleMode) {
      traceReturningRow(r);
      orq_filedata(function, row, rowlen, r);
      ++g_rowIndex;
      return ORQ_ROW;
    }
    // A row that cannot be copied is treated as the end of the set, so the cursor is reset and the
    // lock released in that case too.
    bool copied = false;
    if (g_result[0].ithandle) {
      try {
        copied = ItCpyLine(g_result[0].ithandle, static_cast<unsigned>(r), row) == 0;
      } catch (const RfcLibraryException&) {
        copied = false;
      }
    }
    if (copied) {
      traceReturningRow(r);
      ++g_rowIndex;
      return ORQ_ROW;
    }
  }
  g_rowIndex = 1;
  g_rowCount = 0;
  if (!g_sampleMode) {
    dropResult();
    // startSet counts the host sets, so the connection is closed at the end of the 13th and the
    // count starts again.
    if (startsWith(function, kHosts) && g_hostsCounter > 12) {
      char num[16];
      std::snprintf(num, sizeof num, "%u", Rfchandle);
      logmsg("000", "T", "orq_data: Closed RFC handle ", num, " for function ", function);
      rfc_close_connection();
      g_hostsCounter = 0;
    }
    // With CloseRfc set, no connection is kept open between result sets.
    if (CloseRfc != 0 && Rfchandle != 0) rfc_close_connection();
  }
  logmsg("000", "T", "orq_data: Finished with function ", function);
  releaseLock();
  return ORQ_END;
}

}  // namespace

// --- public ------------------------------------------------------------------

const char* const exc_func[13] = {"/VANTOR/ORQ_ABAP_REPORT",
                                  "/VANTOR/ORQ_FUNC_PARMS",
                                  "/VANTOR/ORQ_LGFL",
                                  "/VANTOR/ORQ_LGIN",
                                  "/VANTOR/ORQ_COPY_OF_MODUS",
                                  "/VANTOR/ORQ_HOSTS",
                                  "/VANTOR/ORQ_LGIN",
                                  "/VANTOR/ORQ_GET_TEXT",
                                  "TLINE",
                                  "BNRIV",
                                  "TEXTPOOL",
                                  "UBLKS",
                                  "SOLI"};

std::span<checkstruct_entry> checkstruct_table() {
  // The order of the version summary; the required lengths are the sums of
  // the column widths of each table's record.
  static const char* const kOrder[45] = {"/VANTOR/ORQ_ALERTS",
                                         "/VANTOR/ORQ_CONFIG",
                                         "/VANTOR/ORQ_MAP",
                                         "/VANTOR/ORQ_OS_PERF",
                                         "/VANTOR/ORQ_RESP_TIME",
                                         "/VANTOR/ORQ_TRAN_PERF",
                                         "/VANTOR/ORQ_JOBS",
                                         "/VANTOR/ORQ_JOB_LOG",
                                         "/VANTOR/ORQ_CTS",
                                         "/VANTOR/ORQ_CTS_OBJECTS",
                                         "/VANTOR/ORQ_CTS_STEPS",
                                         "/VANTOR/ORQ_CTS_LOG",
                                         "/VANTOR/ORQ_SYS_LOG",
                                         "/VANTOR/ORQ_SYS_DETAIL",
                                         "/VANTOR/ORQ_SPOOL",
                                         "/VANTOR/ORQ_OUTPUT",
                                         "/VANTOR/ORQ_FILE_SYSTEM",
                                         "/VANTOR/ORQ_BUFFER_PERF",
                                         "/VANTOR/ORQ_BDC",
                                         "/VANTOR/ORQ_BDC_LOG",
                                         "/VANTOR/ORQ_ORA_SUMMARY",
                                         "/VANTOR/ORQ_ORA_DETAIL",
                                         "/VANTOR/ORQ_R3_ACTION",
                                         "/VANTOR/ORQ_SET_PERIOD",
                                         "/VANTOR/ORQ_USERS",
                                         "/VANTOR/ORQ_USER_INFORMATION",
                                         "/VANTOR/ORQ_WORK_PROCESSES",
                                         "/VANTOR/ORQ_ABAP_DUMPS",
                                         "/VANTOR/ORQ_LOCKS",
                                         "/VANTOR/ORQ_UPDATES",
                                         "/VANTOR/ORQ_GWY_CONNECTIONS",
                                         "/VANTOR/ORQ_GWY_STATISTICS",
                                         "/VANTOR/ORQ_NUM_SUMMARY",
                                         "/VANTOR/ORQ_NUM_DETAIL",
                                         "/VANTOR/ORQ_DEV_TRACES",
                                         "/VANTOR/ORQ_SAPROUTER_LOG",
                                         "/VANTOR/ORQ_DATABASE_LOGS",
                                         "/VANTOR/ORQ_TRAN_RFC",
                                         "/VANTOR/ORQ_LOGON_GROUPS",
                                         "/VANTOR/ORQ_IDOCS",
                                         "/VANTOR/ORQ_EDI_FILE",
                                         "/VANTOR/ORQ_LOGON_INFORMATION",
                                         "/VANTOR/ORQ_ARCHIVE",
                                         "/VANTOR/ORQ_SAP_OFFICE",
                                         "/VANTOR/ORQ_CCMS_MTE_STATE"};
  // Built once, on the first call, and kept until the process ends, so the returned span stays
  // valid. found and diff start at -1, meaning no length reported yet, and as that is not 0
  // orq_data refuses the module until set_abap_version stores a match. The size 45 must agree with
  // kOrder.
  static checkstruct_entry* table = [] {
    auto* t = new checkstruct_entry[45];
    for (int i = 0; i < 45; ++i) {
      const qvn::TableDesc* d = qvn::findTable(kOrder[i]);
      t[i].function = kOrder[i];
      t[i].required = d ? d->structureLength() : -1;
      t[i].found.store(-1);
      t[i].diff.store(-1);
    }
    return t;
  }();
  return {table, 45};
}

// Returns 0 when the module may be called. Other values refuse it: the length difference, or -1
// for a null or unknown name and for a module whose length has not been reported.
int check_abap_version(const char* function) {
  if (!function) return -1;
  // The row cursor asks for every row, mostly for the module of the row
  // before: that entry is compared first.
  std::span<checkstruct_entry> table = checkstruct_table();
  // Per thread, so threads reading different modules do not disturb each other's shortcut.
  thread_local size_t last = 0;
  if (last < table.size() && std::strcmp(table[last].function, function) == 0)
    return table[last].diff.load(std::memory_order_acquire);
  for (size_t i = 0; i < table.size(); ++i) {
    if (std::strcmp(table[i].function, function) == 0) {
      last = i;
      return table[i].diff.load(std::memory_order_acquire);
    }
  }
  for (const char* name : exc_func)
    if (std::strcmp(name, function) == 0) return 0;
  return -1;
}

// Records the structure length reported for a module. With a required length of 120, a report of
// 116 gives diff 4 and one of 124 gives -4; both refuse the module. found is stored before diff,
// so a reader that acquires diff also sees the matching found.
void set_abap_version(const void* funcparmRow) {
  const auto* row = static_cast<const orq_func_parms_row_t*>(funcparmRow);
  std::string function = orq_field_text(row->function, 30);
  for (checkstruct_entry& e : checkstruct_table()) {
    if (function == e.function) {
      int found = lengthValue(*row);
      e.found.store(found);
      e.diff.store(e.required - found, std::memory_order_release);
      return;
    }
  }
  // Exempt modules need no length; a name in neither table leaves a message in slot 1.
  for (const char* name : exc_func)
    if (function == name) return;
  if (TRC1_Flags(&trc) & 0x100)
    TRC1_Printf(&trc, TRC1_POS, "ABAP version error: function %s not found", function.c_str());
  agent_message.setf(1, "QVN5003E", "ABAP version error: function %s not found", function.c_str());
}

int orq_metadata_loaded() { return g_metadataLoaded.load(std::memory_order_acquire); }

// A thread in the middle of a result set already holds this lock and must not lock it again, as
// std::mutex is not recursive.
std::mutex& orq_sap_call_lock() { return g_sapLock; }

// Reads up to the first NUL or the full width, whichever comes first, so a field filled to its
// last byte needs no terminator. Trailing blanks are kept.
std::string orq_field_text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// Waits for a result set in progress to end, so it must not be called by the thread reading that
// set. `closing` runs under the lock before the close and gets the handle even when it is 0. After
// ForGood, orq_data answers ORQ_NO_CONNECTION instead of opening the connection again.
RFC_HANDLE orq_close_connection(OrqClose how, void (*closing)(RFC_HANDLE)) {
  std::lock_guard<std::mutex> hold(g_sapLock);
  RFC_HANDLE closed = Rfchandle;
  if (closing) closing(closed);
  if (closed != 0) rfc_close_connection();
  if (how == OrqClose::ForGood) g_closedForGood = true;
  return closed;
}

void adjust_Rfcparms(char* record594, const rfcopen_parms* parms) {
  // Blanks first, then each field without its NUL, so short values end up padded with blanks. Each
  // offset is the previous one plus the previous width: 7 + 65 = 72, 72 + 3 = 75, 75 + 65 = 140.
  // The last field ends at byte 184, and the rest of the 594 bytes stays blank.
  std::memset(record594, ' ', 594);
  auto put = [&](size_t offset, const char* field, size_t width) {
    std::memcpy(record594 + offset, field, strnlen(field, width));
  };
  put(0, parms->sysname, 7);
  put(7, parms->host, 65);
  put(72, parms->sysnrc, 3);
  put(75, parms->gateway, 65);
  put(140, parms->gatewaysvc, 33);
  put(173, parms->client, 4);
  put(177, parms->language, 3);
  put(180, parms->tracec, 2);
  put(182, parms->closerfcc, 2);
  if (TRC1_Flags(&trc) & 0x01) {
    const char* r = record594;
    // The record has no terminating NUL, so the precision in these formats is what stops the
    // output.
    TRC1_Printf(&trc, TRC1_POS, "new_parms: <%*.*s>", 594, 594, r);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->sysname: <%7.7s>", r);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->host: <%65.65s>", r + 7);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->sysnrc: <%3.3s>", r + 72);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->gateway: <%65.65s>", r + 75);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->gatewaysvc: <%33.33s>", r + 140);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->client: <%4.4s>", r + 173);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->language: <%3.3s>", r + 177);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->tracec: <%2.2s>", r + 180);
    TRC1_Printf(&trc, TRC1_POS, "new_parms->closerfcc: <%2.2s>", r + 182);
  }
}

void log_rfc_statistic(RFC_HANDLE handle) {
  RFC_STATISTIC s;
  std::memset(&s, 0, sizeof s);
  int rc = RfcStatistic(handle, &s);
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: RFC-RC       = '%d'", rc);
  // After a failed query just the return code is written, as the structure then holds only the
  // zeros set above.
  if (rc != 0) return;
  auto d = [](const char* label, int v) {
    TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: %-12s = '%d'", label, v);
  };
  auto f = [](const char* label, double v) {
    TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: %-12s = '%f'", label, v);
  };
  auto t = [](const char* label, const char* v, size_t width) {
    TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: %-12s = '%s'", label,
                orq_field_text(v, width).c_str());
  };
  d("statistic", s.statistic);
  f("data_rcv", s.data_rcv);
  f("dsum_rcv", s.dsum_rcv);
  f("sum_rcv", s.sum_rcv);
  f("data_snd", s.data_snd);
  f("sum_snd", s.sum_snd);
  f("dsum_snd", s.dsum_snd);
  f("sum_rexe", s.sum_rexe);
  f("sum_exe", s.sum_exe);
  f("sum_call", s.sum_call);
  f("dsum_call", s.dsum_call);
  f("sum_wtime", s.sum_wtime);
  f("dsum_wtime", s.dsum_wtime);
  f("sum_rtime", s.sum_rtime);
  f("dsum_rtime", s.dsum_rtime);
  f("calls", s.calls);
  t("ip", s.ip, sizeof s.ip);
  t("rip", s.rip, sizeof s.rip);
  t("dest", s.dest, sizeof s.dest);
  t("rdest", s.rdest, sizeof s.rdest);
  t("progname", s.progname, sizeof s.progname);
  t("funcname", s.funcname, sizeof s.funcname);
  t("userid", s.userid, sizeof s.userid);
  t("rfc_caller", s.rfc_caller, sizeof s.rfc_caller);
  t("rfc_cclient", s.rfc_cclient, sizeof s.rfc_cclient);
  t("start", s.start, sizeof s.start);
  t("rfc_tid", s.rfc_tid, sizeof s.rfc_tid);
  t("convers. id", s.conv_id, sizeof s.conv_id);
}

void log_rfc_ip_address(RFC_HANDLE handle) {
  RFC_STATISTIC s;
  std::memset(&s, 0, sizeof s);
  int rc = RfcStatistic(handle, &s);
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: RFC-RC             = '%d'", rc);
  if (rc != 0) return;
  const auto text = orq_field_text;
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: statistic          = '%d'", s.statistic);
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: ip address         = '%s'",
              text(s.ip, sizeof s.ip).c_str());
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: remote ip address  = '%s'",
              text(s.rip, sizeof s.rip).c_str());
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: destination        = '%s'",
              text(s.dest, sizeof s.dest).c_str());
  TRC1_Printf(&trc, TRC1_POS, "RFC Statistic: remote destination = '%s'",
              text(s.rdest, sizeof s.rdest).c_str());
}

// Returns one row per call. The first call of a set locks g_sapLock and runs the module; later
// calls from the same thread with the same function skip both and get the next row, so p1 to p4
// matter just at the start. Every return other than ORQ_ROW from below the locking code has
// released the lock.
int orq_data(const char* function, char* row, int rowlen, const char* p1, const char* p2,
             const char* p3, const char* p4) {
  // A null name becomes an empty one, which check_abap_version does not know, so the call ends in
  // ORQ_VERSION_CHECK.
  if (!function) function = "";
  const char* args[4] = {p1, p2, p3, p4};
  bool hosts = std::strcmp(function, kHosts) == 0;

  // Decided before the lock is taken, so a refused module does not wait for another thread's
  // result set.
  if (!hosts && check_abap_version(function) != 0) {
    logmsg("000", "T", "orq_data: ABAP version check error for function: ", function);
    agent_message.setf(1, "QVN5001E", "ABAP version check error for function: %s", function);
    return ORQ_VERSION_CHECK;
  }
  // Passes a pending connection failure on to the framework log; calls for the host list leave it
  // pending.
  if (!hosts) agent_message_send(0);

  ensureInitialised();

  if (g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (g_currentFunction == function) {
      logmsg("000", "T", "orq_data: ", "Skipped lock for function ", function);
    } else {
      // This thread left a set of another module unfinished: that set is
      // abandoned rather than waiting for a lock this thread holds itself.
      logmsg("000", "T", "orq_data: ", "Abandoned the result set of function ",
             g_currentFunction.c_str());
      if (!g_sampleMode) dropResult();
      g_rowIndex = 1;
      g_rowCount = 0;
    }
  } else {
    logmsg("000", "T", "orq_data: ", "Waiting for lock for function ", function);
    // Blocks until the thread reading another set has reached its end, not just its current row.
    g_sapLock.lock();
    g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    logmsg("000", "T", "orq_data: ", "Obtained the lock for function ", function);
  }
  // Tested under the lock, because orq_close_connection sets the flag while holding it.
  if (g_closedForGood) {
    logmsg("000", "T", "orq_data: ", "Connection closed for good, no call of function ", function);
    releaseLock();
    return ORQ_NO_CONNECTION;
  }
  g_currentFunction = function;

  // The connection is checked when a result set starts. Within a set the
  // rows are already here: asking the socket again for every row would cost
  // a system call per row and could only throw received rows away.
  if (!g_sampleMode && (Rfchandle == 0 || (g_rowIndex == 1 && RfcIsValidHandle(Rfchandle) != 0))) {
    if (g_result[0].ithandle) {
      // The set in progress, if any, ends at its next row.
      dropResult();
      g_rowCount = 0;
    }
    // Loaded once per process: after a later loss of the connection the list is kept, and rfc_open
    // in startSet is what connects again.
    if (!g_metadataLoaded.load(std::memory_order_relaxed)) {
      int rc = loadMetadata();
      if (rc == ORQ_NO_CONNECTION || rc == ORQ_METADATA_FAILED) {
        g_rowIndex = 1;
        releaseLock();
        return rc;
      }
      g_rowIndex = 1;
    }
  }

  // True for the first call of a set; once a row has been handed out the index is at least 2. When
  // startSet fails it has already released the lock, so its code is returned as it is.
  if (g_rowIndex == 1) {
    int rc = startSet(function, rowlen, args);
    if (rc != 0) return rc;
  }
  return nextRow(function, row, rowlen);
}
