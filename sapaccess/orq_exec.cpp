/*
 * Runs one SAP function module on a connection of its own and hands its report lines back one per
 * call. The first call opens the connection, calls the module and keeps the filled report table;
 * later calls just copy the next line out of it. Progress lives in namespace variables shared by
 * every call, so one run must reach a nonzero result before another starts.
 */
#include "orq_exec.h"

#include <cstring>

#include "internal/sapaccess_state.h"
#include "qvnerrmsg.h"
#include "rfc_aparms.h"
#include "rfc_open.h"

namespace qvn::sapaccess::exec {

// At 1 the next call starts a new run; after that it is the number of the next line to copy,
// counted from 1.
int g_rowIndex = 1;
int g_rowCount = 0;
RFC_TABLE g_table[2];

}  // namespace qvn::sapaccess::exec

using namespace qvn::sapaccess::exec;

namespace {

constexpr unsigned kLineLength = 255;

const char* const kParameters[14] = {"ORQ_JOB",      "ORQ_ABAP",    "ORQ_TRANSACTION", "ORQ_DIALOG",
                                     "ORQ_FUNCTION", "ORQ_VARIANT", "ORQ_DESTINATION", "ORQ_WAIT",
                                     "ORQ_EXPORT",   "ORQ_IMPORT",  "ORQ_CHANGE",      "ORQ_TABLE",
                                     "ORQ_REPORT",   "ORQ_SAPGUI"};

// Writes "501" into the caller's return-code text, never past the length of
// the text the caller put there.
void setFailureCode(char* retcode) {
  if (!retcode) return;
  size_t room = std::strlen(retcode);
  const char* code = "501";
  // Four bytes take the NUL along, so a longer text ends after "501"; a shorter one keeps its own
  // NUL and gets the front of the code: "00" becomes "50".
  if (room >= 3) {
    std::memcpy(retcode, code, 4);
  } else {
    std::memcpy(retcode, code, room);
  }
}

}  // namespace

int orq_execute(const char* function, char* row, int rowlen, const char* a1, const char* a2,
                const char* a3, const char* a4, const char* a5, const char* a6, const char* a7,
                const char* a8, const char* a9, const char* a10, const char* a11, const char* a12,
                const char* a13, const char* a14, char* retcode) {
  if (g_rowIndex == 1) {
    Rfchandle = 0;
    if (rfc_open(&Rfchandle, &Rfcparms) != 0) return -500;

    const char* args[14] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14};
    RFC_PARAMETER exporting[15];
    rfc_given_params(exporting, kParameters, args, 14);
    RFC_PARAMETER importing[2];
    std::memset(importing, 0, sizeof importing);
    rfc_param(&importing[0], "ORQ_RETCODE", retcode,
              retcode ? static_cast<unsigned>(std::strlen(retcode)) : 0);
    std::memset(g_table, 0, sizeof g_table);
    rfc_table(&g_table[0], "ORQ_REPORT_TABLE", kLineLength, 0);

    RFC_RC rc;
    try {
      rc = RfcCallReceive(Rfchandle, function, exporting, importing, g_table, &Rexception);
    } catch (const RfcLibraryException&) {
      rc = RFC_FAILURE;
    }
    bool transaction = a3 && a3[0];
    // With a transaction in a3, a system exception still counts as a finished call, and the lines
    // received are read as usual.
    if (rc != RFC_OK && !(rc == RFC_SYS_EXCEPTION && transaction)) {
      errmsg(-501, function, a1);
      rfc_table_drop(&g_table[0]);
      rfc_close_connection();
      setFailureCode(retcode);
      return -501;
    }
    g_rowCount = static_cast<int>(ItFill(g_table[0].ithandle));
  }

  bool copied = false;
  if (g_rowIndex <= g_rowCount) {
    char line[kLineLength];
    std::memset(line, ' ', sizeof line);
    try {
      ItCpyLine(g_table[0].ithandle, static_cast<unsigned>(g_rowIndex), line);
      copied = true;
    } catch (const RfcLibraryException&) {
      copied = false;
    }
    if (copied) {
      size_t n = (rowlen > 0 && static_cast<unsigned>(rowlen) < kLineLength)
                     ? static_cast<size_t>(rowlen)
                     : kLineLength;
      std::memcpy(row, line, n);
      ++g_rowIndex;
      return 0;
    }
  }
  // Reached after the last line, on an empty table and on a failed line copy alike; the reset lets
  // the next call start a new run.
  g_rowIndex = 1;
  g_rowCount = 0;
  rfc_table_drop(&g_table[0]);
  rfc_close_connection();
  return 1;
}
