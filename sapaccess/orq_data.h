// The row cursor over function-module results, the SAP-call lock, and the
// function-module metadata with the ABAP version check.
#pragma once

#include <atomic>
#include <mutex>
#include <span>
#include <string>

#include "saprfc.h"

// Results of orq_data.
enum : int {
  ORQ_ROW = 0,                // one row was copied into the row buffer
  ORQ_END = 1,                // the result set has ended; nothing copied
  ORQ_VERSION_CHECK = -1,     // the ABAP version check refused the module
  ORQ_NO_CONNECTION = -300,   // no connection could be opened
  ORQ_CALL_FAILED = -301,     // the RFC call of the module failed
  ORQ_METADATA_FAILED = -302  // "/VANTOR/ORQ_FUNC_PARMS" or the transport check failed
};

// Hands out the rows of function module `function` (at most 30 characters)
// one per call: 0 with a row (rowlen bytes copied into `row`), 1 at the end
// of the set, or a failure (see above). The first call of a result set takes
// the SAP-call lock, opens or verifies the connection and calls the module
// with the arguments matched by position to the module's import parameters
// (at most four): "ORQ_LOGON" gets the logon record whatever is passed;
// "ORQ_NUMBER" gets a 4-byte integer read from its argument, which must then
// point to at least 4 bytes (an int), never to a shorter text such as "";
// an absent (null) argument sends no number; a non-empty text goes as its
// text; an empty or absent argument goes as no value, except that
// "ORQ_TIMEZONE" then gets qvn_ZuluOffset(). Pass nullptr, not "", for an
// argument that is not given. The lock stays with the calling thread until a
// result other than 0; every other thread waits meanwhile. Read every result
// set to its end. Arguments are read only by the first call, so `row` may be
// passed as p1.
//
// Ends the process on a metadata load that runs out of memory (-303) or meets
// a structure of 200 fields (-305), and on a module with more than four
// import parameters (-304).
int orq_data(const char* function, char* row, int rowlen, const char* p1 = nullptr,
             const char* p2 = nullptr, const char* p3 = nullptr, const char* p4 = nullptr);

// The SAP-call lock: held by orq_data from the first row of a result set to
// its end. Whoever closes the connection from outside (the agent's stop, the
// Windows service stop) does so through orq_close_connection, which takes it;
// whoever writes Rfcparms while the agent runs takes it too.
std::mutex& orq_sap_call_lock();

// How orq_close_connection leaves the row cursor.
enum class OrqClose {
  ForNow,   // the next result set opens a new connection
  ForGood,  // the stop: every later orq_data call fails with -300 at once,
            // and no call reaches SAP again
};

// Takes the SAP-call lock (waiting for a result set in progress), hands the
// open handle to `closing` when one is given, closes Rfchandle when it is
// open, sets it to 0 and releases the lock. Returns the handle that was closed
// (0 when none).
RFC_HANDLE orq_close_connection(OrqClose how = OrqClose::ForNow,
                                void (*closing)(RFC_HANDLE) = nullptr);

// A text field of a row (a function-module row, the metadata, the library's
// records): its bytes up to its first NUL or the end of its `width` bytes.
std::string orq_field_text(const char* field, size_t width);

// Builds the 594-byte "ORQ_LOGON" record from `parms`: blanks, with the first
// nine fields copied over at their offsets without their NULs.
struct rfcopen_parms;
void adjust_Rfcparms(char* record594, const rfcopen_parms* parms);

// Traces the library's statistics of the connection.
void log_rfc_statistic(RFC_HANDLE handle);

// ---------------------------------------------------------------------------
// Metadata and ABAP version check.

// The ABAP transport the agent requires, and its release prefix.
#define TRANSPORT_VER "ORQK620_00049"
#define TRANSPORT_RELEASE "ORQK620_"

// One entry per table function module: the structure length the agent
// requires, the one the SAP side reported (-1 until seen) and their
// difference (-1 until seen).
struct checkstruct_entry {
  const char* function;
  int required;
  std::atomic<int> found;
  std::atomic<int> diff;
};
// The 45 entries.
std::span<checkstruct_entry> checkstruct_table();

// The 13 names exempt from the version check (a name appears twice).
extern const char* const exc_func[13];

// 0 when `function` may be called: its checkstruct_table entry has diff 0,
// or it is not listed and is exempt. Any other value refuses it.
int check_abap_version(const char* function);

// Records the structure length of one "STRUCTURE_LENGTH" row of
// ORQ_FUNC_PARMS (72 bytes, see orq_func_parms_row_t).
void set_abap_version(const void* funcparmRow);

// Traces the connection's addresses and destinations.
void log_rfc_ip_address(RFC_HANDLE handle);

// 1 once the metadata of "/VANTOR/ORQ_FUNC_PARMS" has been loaded.
int orq_metadata_loaded();
