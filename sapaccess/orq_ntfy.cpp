/*
 * Makes one remote function call and reports its outcome as a return code. The first and third
 * arguments may name text files, whose lines are loaded into internal tables; arguments that name
 * no file travel as plain parameters. Tables and connection are released together once the call is
 * over or a table cannot be filled.
 */
#include "orq_ntfy.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "fwfiles.h"
#include "qvnerrmsg.h"
#include "rfc_aparms.h"
#include "rfc_open.h"

namespace {

constexpr unsigned kLineLength = 255;

const char* const kParameters[11] = {
    "ORQ_RECIPIENT",   "ORQ_USERTYPE", "ORQ_MESSAGE",    "ORQ_EXPRESS", "ORQ_NAME",  "ORQ_TITLE",
    "ORQ_SENSITIVITY", "ORQ_PRIORITY", "ORQ_CHANGEABLE", "ORQ_ACTION",  "ORQ_OBJECT"};

FILE* openTextFile(const char* name) {
  if (!name || !name[0]) return nullptr;
  std::string why;
  return qvn::fw::OpenInputStream(name, &why);
}

// Reads the file into a new table: one row per line, or per 255 characters
// of a longer line, line end kept, padded with blanks. 0, -723 or -724.
int fillTable(RFC_TABLE* entry, const char* tableName, FILE* f) {
  rfc_table(entry, tableName, kLineLength, 0);
  char piece[kLineLength + 1];
  unsigned n = 0;
  int rc = 0;
  while (std::fgets(piece, sizeof piece, f)) {
    char padded[kLineLength + 1];
    std::memset(padded, ' ', sizeof padded);
    // The terminating NUL is not copied, so the blanks behind the text stay.
    std::memcpy(padded, piece, std::strlen(piece));
    if (!ItAppLine(entry->ithandle)) {
      rc = -723;
      break;
    }
    if (ItPutLine(entry->ithandle, ++n, padded) != 0) {
      rc = -724;
      break;
    }
  }
  // Closed on success and failure alike; the caller must not use the stream again.
  std::fclose(f);
  return rc;
}

}  // namespace

int orq_notify(const char* function, char* a1, const char* a2, char* a3, const char* a4,
               const char* a5, const char* a6, const char* a7, const char* a8, const char* a9,
               const char* a10, const char* a11, char* retcode) {
  // A zero handle makes rfc_open log on anew rather than reuse a connection.
  Rfchandle = 0;
  if (rfc_open(&Rfchandle, &Rfcparms) != 0) return -700;

  // Two tables at most plus the entry that ends the array; zeroed so that cleanUp skips entries
  // never filled.
  RFC_TABLE tables[3];
  std::memset(tables, 0, sizeof tables);
  int t = 0;
  auto cleanUp = [&] {
    for (RFC_TABLE& e : tables) rfc_table_drop(&e);
    rfc_close_connection();
  };
  struct {
    char* arg;
    const char* table;
  } lists[2] = {{a1, "ORQ_RECIPIENTS"}, {a3, "ORQ_MAIL"}};
  for (auto& l : lists) {
    FILE* f = openTextFile(l.arg);
    if (!f) continue;
    // An emptied argument is left out by rfc_given_params, so the file name is not sent as a value
    // too; this must stay after the open and before that call.
    std::memset(l.arg, 0, std::strlen(l.arg));
    int rc = fillTable(&tables[t++], l.table, f);
    if (rc != 0) {
      cleanUp();
      return rc;
    }
  }

  const char* args[11] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
  RFC_PARAMETER exporting[12];
  rfc_given_params(exporting, kParameters, args, 11);
  RFC_PARAMETER importing[2];
  std::memset(importing, 0, sizeof importing);
  rfc_param(&importing[0], "ORQ_RETCODE", retcode,
            retcode ? static_cast<unsigned>(std::strlen(retcode)) : 0);

  RFC_RC rc;
  try {
    rc = RfcCallReceive(Rfchandle, function, exporting, importing, tables, &Rexception);
  } catch (const RfcLibraryException&) {
    rc = RFC_FAILURE;
  }
  cleanUp();
  if (rc != RFC_OK) {
    errmsg(-701, function, " ");
    return -701;
  }
  return 0;
}
