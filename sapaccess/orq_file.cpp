/*
 * Answers function-module calls from a hand-written sample file instead of an SAP system. Index -1
 * parses the file into records, -2 picks one module's records that are due by the minutes since
 * the load and returns the row count, and 1 upward delivers the rows. Rows of the hosts module
 * fill a host table, and other sets are repeated for each host in it unless their scope is 'S', so
 * hosts must be read first. The state is shared with no lock here, and starting a set discards the
 * one before.
 */
#include "orq_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwfiles.h"
#include "internal/sapaccess_state.h"
#include "osk_time.h"
#include "osv1.h"
#include "qvnlogmsg.h"

namespace qvn::sapaccess::sample {

std::vector<SampleRecord> g_records;  // index 0 unused: records count from 1
int g_recordCount = 0;
char g_hosts[kMaxHosts + 1][kHostEntrySize];
int g_hostCount = 0;

// The current result set: the records it hands out, in file order. Records
// of other modules may stand between them in the file.
std::vector<int> g_set;
int g_first = 0;
int g_groupRows = 0;
// Rows handed out for g_currentHost so far; dataRow moves to the next host when this passes
// g_groupRows.
int g_rowCounter = 0;
int g_currentHost = 1;

}  // namespace qvn::sapaccess::sample

using namespace qvn::sapaccess::sample;

namespace {

constexpr const char* kHosts = "/VANTOR/ORQ_HOSTS";
constexpr int kMaxRecords = 1000;
constexpr int kLineSize = 700;  // at most 699 characters per read
constexpr int kOriginNode = 64;
constexpr const char* kPlaceholder = "TIMSTIMSTIMSTIMS";

struct Field {
  std::string type;  // at most 7 characters
  int length;
};

qvn::fw::FwClock::time_point g_loadTime;

// The decimal value of a text of the hand-written file, held to the range of
// an int so that no value of the file can overflow what is computed from it.
int decimalValue(const char* text) {
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Compares only the length of `function`, so a record named "ABCD" also belongs to "ABC", and an
// empty name matches every record.
bool belongs(const SampleRecord& r, const char* function) {
  return std::strncmp(r.function, function, std::strlen(function)) == 0;
}

void loadError(const char* number, const char* text, const char* function, const char* message) {
  logmsg(number, "E", text, function);
  if (function)
    logmsg(message, "L", function);
  else
    logmsg(message, "L");
  logmsg("013", "L");
}

// Cuts line end, blanks, commas and blanks again, in that order: "A, B ,, " plus a line end leaves
// "A, B".
void stripEnd(char* line) {
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  while (n > 0 && line[n - 1] == ' ') --n;
  while (n > 0 && line[n - 1] == ',') --n;
  while (n > 0 && line[n - 1] == ' ') --n;
  line[n] = '\0';
}

// The blank fill makes data bytes that no field covers read as blanks. It also overwrites the
// numbers and the name's last byte, so these must be set after it.
void blankRecord(SampleRecord& r) {
  std::memset(&r, ' ', sizeof r);
  r.function[sizeof r.function - 1] = '\0';
  r.scope = 'I';
  r.elapsed = r.sampleno = r.rowno = 0;
}

int minutesSinceLoad() {
  auto d = qvn::fw::Now() - g_loadTime;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

// The framework time stamp of now - ms, 16 characters (no NUL) into dst.
void putTimeStamp(char* dst, long long ms) {
  char stamp[OSK_TIMESTAMP_SIZE];
  // Held within about 23 days either way so that the cast to int keeps the value; a negative ms
  // gives a time in the future.
  if (ms > 2000000000LL) ms = 2000000000LL;
  if (ms < -2000000000LL) ms = -2000000000LL;
  OSK_GenerateTimeStamp(stamp, static_cast<int>(ms));
  std::memcpy(dst, stamp, OSK_TIMESTAMP_LEN);
}

// Fills one data line into `rec`; 0 or the error number.
int fillDataLine(SampleRecord& rec, char* line, const std::vector<Field>& structure) {
  char* end = line + std::strlen(line);
  int place = 0;
  char* value = nullptr;
  for (size_t i = 0; i < structure.size(); ++i) {
    const Field& f = structure[i];
    bool present;
    if (i == 0) {
      value = getvalue(line, "", 1, end);
      present = value < end;
    } else {
      // Passing the value as its own prefix makes getvalue continue behind it. When nothing is
      // left, value stays put here and jumps to the end below, so every later field is missing
      // too.
      char* next = getvalue(value, value, 1, end);
      present = next < end && *next;
      if (present) value = next;
    }
    if (place + f.length > kDataSize) return 218;
    char* dst = rec.data + place;
    // A value starting with '?' asks for the default of the field's type, just as an absent one
    // does: 0 for INT, zero bytes for H, '0' characters for N, a time stamp for T and blanks
    // otherwise.
    bool missing = !present || value[0] == '?';
    if (f.type.compare(0, 3, "INT") == 0) {
      int n = missing ? 0 : decimalValue(value);
      std::memcpy(dst, &n, sizeof n);
    } else if (!missing) {
      std::memset(dst, ' ', static_cast<size_t>(f.length));
      size_t n = std::strlen(value);
      std::memcpy(dst, value,
                  n < static_cast<size_t>(f.length) ? n : static_cast<size_t>(f.length));
    } else {
      char letter = static_cast<char>(
          std::toupper(static_cast<unsigned char>(f.type.empty() ? ' ' : f.type[0])));
      size_t len = static_cast<size_t>(f.length);
      switch (letter) {
        case 'H':
          std::memset(dst, 0, len);
          break;
        case 'N':
          std::memset(dst, '0', len);
          break;
        case 'T': {
          std::memset(dst, ' ', len);
          char stamp[OSK_TIMESTAMP_LEN];
          // TIMF is fixed at load to the minute the row falls due: elapsed 5 gives -300000 ms,
          // five minutes from now. Other T types get a marker that dataRow replaces when the row
          // is read.
          if (f.type.compare(0, 4, "TIMF") == 0)
            putTimeStamp(stamp, -static_cast<long long>(rec.elapsed) * 60000LL);
          else
            std::memcpy(stamp, kPlaceholder, OSK_TIMESTAMP_LEN);
          std::memcpy(dst, stamp, len < OSK_TIMESTAMP_LEN ? len : OSK_TIMESTAMP_LEN);
          break;
        }
        default:
          std::memset(dst, ' ', len);
          break;
      }
    }
    place += f.length;
    if (!present && i > 0) value = end;
  }
  // Text left after the last field's value?
  if (value && value < end) {
    char* next = getvalue(value, value, 1, end);
    if (next < end && *next) return 219;
  }
  return 0;
}

// Parses a structure line into `structure`; false on a syntax error.
bool parseStructure(char* line, const char* keyword, std::vector<Field>& structure) {
  // "CHAR(10), INT4(4)" gives two fields, of 10 and 4 bytes. An empty list passes with no fields,
  // and the next data line then fails with 016.
  structure.clear();
  char* end = line + std::strlen(line);
  char* value = getvalue(line, keyword, 0, end);
  while (value < end && *value) {
    char* open = std::strchr(value, '(');
    char* close = open ? std::strchr(open, ')') : nullptr;
    if (!open || !close) return false;
    Field f;
    f.type.assign(value, static_cast<size_t>(open - value));
    if (f.type.size() > 7) f.type.resize(7);
    // Any length beyond the record fails the first data line (218) all the
    // same; held there, the running total cannot overflow.
    f.length = std::min(decimalValue(std::string(open + 1, close).c_str()), kDataSize + 1);
    bool isInt = f.type.compare(0, 3, "INT") == 0;
    if (isInt ? f.length != 4 : f.length <= 0) return false;
    structure.push_back(f);
    value = getvalue(value, value, 0, end);
  }
  return true;
}

int load() {
  const char* path = OSV1_GetEnv("QVNDATAFILE");
  std::string file = path ? path : "";
  g_loadTime = qvn::fw::Now();
  // g_records keeps its size from here on, so the references taken to its elements during the load
  // stay valid.
  g_records.assign(kMaxRecords + 2, SampleRecord{});
  g_recordCount = 0;
  int cur = 1;
  blankRecord(g_records[cur]);
  bool named = false;
  std::string lastNamed;
  std::vector<Field> structure;

  std::string why;
  FILE* f = qvn::fw::OpenInputStream(file, &why);
  if (!f) {
    logmsg("021", "E", "orq_filedata: Unable to open sample data input file ", file.c_str());
    logmsg("021", "L", file.c_str());
    logmsg("013", "L");
    return -1;
  }
  logmsg("000", "T", "orq_filedata: Reading sample data from file", file.c_str());

  char line[kLineSize];
  int error = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || line[0] == ' ' || line[0] == '\n' || line[0] == '\r' || line[0] == '\0')
      continue;
    stripEnd(line);
    SampleRecord& rec = g_records[cur];
    char* end = line + std::strlen(line);
    if (std::strncmp(line, "*R3_FUNCTION_MODULE:", 20) == 0) {
      char* v = getvalue(line, "*R3_FUNCTION_MODULE:", 0, end);
      std::string name = v < end ? v : "";
      if (name.size() > sizeof rec.function - 1) name.resize(sizeof rec.function - 1);
      std::snprintf(rec.function, sizeof rec.function, "%s", name.c_str());
      named = true;
      // Naming the same module again keeps its elapsed time, scope and structure, so a later group
      // needs just a new *ELAPSED_TIME: line; another name starts from the defaults.
      if (name != lastNamed) {
        lastNamed = name;
        rec.elapsed = 0;
        rec.scope = 'I';
        structure.clear();
      }
    } else if (std::strncmp(line, "*R3_TABLE_STRUCTURE:", 20) == 0) {
      if (!named) {
        error = 212;
        loadError("212", "orq_filedata: Table structure defined before function module name",
                  nullptr, "012");
        break;
      }
      if (!parseStructure(line, "*R3_TABLE_STRUCTURE:", structure)) {
        error = 214;
        loadError("214", "orq_filedata: Syntax error in structure line for function module ",
                  rec.function, "014");
        break;
      }
    } else if (std::strncmp(line, "*ELAPSED_TIME:", 14) == 0) {
      char* v = getvalue(line, "*ELAPSED_TIME:", 0, end);
      rec.elapsed = v < end ? decimalValue(v) : 0;
    } else if (std::strncmp(line, "*R3_TABLE_SCOPE:", 16) == 0) {
      char* v = getvalue(line, "*R3_TABLE_SCOPE:", 0, end);
      if (v < end && *v) rec.scope = *v;
    } else if (line[0] == '*') {
      continue;
    } else {
      if (!named) {
        error = 215;
        loadError("215", "orq_filedata: Table data entered before function module name", nullptr,
                  "015");
        break;
      }
      if (structure.empty()) {
        error = 16;
        loadError("016", "orq_filedata: Table data entered before table structure", nullptr, "016");
        break;
      }
      int rc = fillDataLine(rec, line, structure);
      if (rc == 218) {
        error = rc;
        loadError("218", "orq_filedata: Table data length greater than memory row length ",
                  rec.function, "018");
        break;
      }
      if (rc == 219) {
        error = rc;
        loadError("219", "orq_filedata: More table data fields than table structure fields for ",
                  rec.function, "019");
        break;
      }
      g_recordCount = cur;
      // Record 1000 is still kept. Reading then stops with a trace and no error, so the load
      // succeeds.
      if (cur + 1 > kMaxRecords) {
        logmsg("220", "T", "orq_filedata: ", "Too many data rows - excess rows ignored ",
               rec.function);
        logmsg("020", "L", rec.function);
        break;
      }
      // The next record inherits the keyword values, so they hold for all data lines until a
      // keyword line changes them.
      SampleRecord& next = g_records[cur + 1];
      blankRecord(next);
      std::memcpy(next.function, rec.function, sizeof next.function);
      next.scope = rec.scope;
      next.elapsed = rec.elapsed;
      next.sampleno = rec.sampleno;
      next.rowno = rec.rowno;
      ++cur;
    }
  }
  // fgets also ends at a read error (a directory, an I/O error): that is a
  // failed load, not the end of the file.
  if (!error && std::ferror(f)) {
    int code = errno;
    error = 21;
    std::string detail = file + " (" + std::strerror(code) + ")";
    logmsg("021", "E", "orq_filedata: Unable to read sample data input file ", detail.c_str());
    logmsg("021", "L", file.c_str());
    logmsg("013", "L");
  }
  std::fclose(f);
  if (error) {
    g_recordCount = 0;
    return -1;
  }
  logmsg("000", "T", "orq_filedata: ", "Finished reading sample data from file", file.c_str());
  return 0;
}

int startSet(const char* function) {
  int minutes = minutesSinceLoad();
  // The host rows of this set rebuild the table from empty. As the count is 0 now, the hosts
  // module needs scope 'S' to return any rows.
  if (std::strcmp(function, kHosts) == 0) g_hostCount = 0;
  bool selected = false;
  int elapsed = 0;
  // Finds the latest elapsed time already due, stopping at the first record still to come, so a
  // module's records must stand in rising order of elapsed. With 0, 0, 5, 5, 10 and 7 minutes
  // gone, 5 is chosen.
  for (int i = 1; i <= g_recordCount; ++i) {
    const SampleRecord& r = g_records[i];
    if (!belongs(r, function)) continue;
    if (r.elapsed > minutes) break;
    elapsed = r.elapsed;
    selected = true;
  }
  g_first = 0;
  g_groupRows = 0;
  g_set.clear();
  int multiplier = 0;
  if (selected) {
    for (int i = 1; i <= g_recordCount; ++i) {
      const SampleRecord& r = g_records[i];
      if (!belongs(r, function)) continue;
      multiplier = r.scope == 'S' ? 1 : g_hostCount;
      if (r.elapsed == elapsed) {
        if (g_first == 0) g_first = i;
        g_set.push_back(i);
        ++g_groupRows;
      } else if (g_first != 0) {
        break;
      }
    }
  }
  g_rowCounter = 0;
  g_currentHost = 1;
  // Two records for three hosts make 6 rows; with no hosts read, a set not of scope 'S' is empty.
  return g_groupRows * multiplier;
}

// The record of row `index` (from 1) of the current set; 0 when none.
int setRecord(int index) {
  if (index < 1 || index > static_cast<int>(g_set.size())) return 0;
  return g_set[static_cast<size_t>(index - 1)];
}

void hostRow(char* row, int rowlen, int index) {
  // Each call counts one more host, so every index is to be asked for once per set.
  if (++g_hostCount > kMaxHosts) {
    logmsg("222", "E", "orq_filedata: Too many hosts defined - some hosts ignored");
    logmsg("022", "L");
    g_hostCount = kMaxHosts;
  }
  int r = setRecord(index);
  if (r < 1 || r > g_recordCount) return;
  // The entry keeps the row's first 300 bytes from its byte 4 on, so that the
  // host's name (the row's first field) is the text at byte 4 of the entry.
  char* entry = g_hosts[g_hostCount];
  std::memset(entry, 0, 4);
  std::memcpy(entry + 4, g_records[r].data, kHostEntrySize - 4);
  // Ends the name for strnlen in dataRow; blanks inside a field turn into NULs as well, and the
  // caller's row gets the same bytes.
  for (int i = 4; i < kHostEntrySize; ++i)
    if (entry[i] == ' ') entry[i] = '\0';
  int n = rowlen < kHostEntrySize - 4 ? rowlen : kHostEntrySize - 4;
  if (row && n > 0) std::memcpy(row, entry + 4, static_cast<size_t>(n));
}

void dataRow(char* row, int rowlen, int index) {
  if (!row || rowlen <= 0) return;
  // Hosts advance by counting calls, not from the index, so rows must be read in order from 1.
  // With 2 records, index 3 moves to host 2 and becomes 3 - 2 * 1 = 1, the first record again.
  if (++g_rowCounter > g_groupRows) {
    ++g_currentHost;
    g_rowCounter = 1;
  }
  if (index > g_groupRows) index -= g_groupRows * (g_currentHost - 1);
  size_t len = static_cast<size_t>(rowlen);
  std::memset(row, ' ', len);
  if (g_currentHost >= 1 && g_currentHost <= g_hostCount) {
    const char* name = g_hosts[g_currentHost] + 4;
    size_t n = strnlen(name, kHostEntrySize - 4);
    if (n > kOriginNode) n = kOriginNode;
    std::memcpy(row, name, n < len ? n : len);
  }
  int r = setRecord(index);
  if (r < 1 || r > g_recordCount) return;
  const SampleRecord& rec = g_records[r];
  size_t pos = kOriginNode;
  // Appends after the name and cuts at rowlen, so a short row gets just the front of the record.
  auto put = [&](const void* src, size_t n) {
    if (pos >= len) return;
    size_t m = n < len - pos ? n : len - pos;
    std::memcpy(row + pos, src, m);
    pos += m;
  };
  put(&rec.sampleno, sizeof rec.sampleno);
  put(&rec.rowno, sizeof rec.rowno);
  put(rec.data, kDataSize);
  const size_t ts = OSK_TIMESTAMP_LEN;
  // Testing len first keeps the unsigned len - ts from wrapping on short rows. The stamp is made
  // at each read, so it lies 45 seconds back however long ago the file was loaded.
  for (size_t i = 0; len >= ts && i <= len - ts; ++i) {
    if (std::memcmp(row + i, kPlaceholder, ts) == 0)
      putTimeStamp(row + i, 45000);
    else if (row[i] == '\\')
      row[i] = '\n';
  }
}

}  // namespace

// Skips the prefix by its length without comparing, ends the value by writing a NUL over its
// separator and returns its start, or `end` when none is left. From "A,B" the first call returns
// "A"; a second one with "A" as text and prefix returns "B". The text must be writable.
char* getvalue(char* text, const char* prefix, int keepBlanks, const char* end) {
  char* p = text + std::strlen(prefix);
  // The NULs here end values taken before; the line goes on behind them up
  // to `end`, and nothing past it is read.
  while (p < end && *p == '\0') ++p;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return const_cast<char*>(end);
  // A comma at the front belongs to this value.
  char* q = p + (*p == ',' ? 1 : 0);
  for (; q < end && *q; ++q) {
    if (*q == ',' || *q == '\n' || *q == '\r' || (!keepBlanks && *q == ' ')) {
      *q = '\0';
      break;
    }
  }
  return p;
}

#ifndef _WIN32
// Reverses at most the first 699 characters in place. In "abcd" characters 0 and 3 are swapped,
// then 1 and 2.
char* _strrev(char* text) {
  if (!text) return text;
  size_t n = strnlen(text, 699);
  for (size_t i = 0, j = n; i + 1 < j; ++i, --j) {
    char c = text[i];
    text[i] = text[j - 1];
    text[j - 1] = c;
  }
  return text;
}
#endif

// Call with -1, then -2 for a module, then 1 up to the count that -2 returned. Row calls return 0
// even when the index has no record, so that count is the caller's only sign of the end.
int orq_filedata(const char* function, char* row, int rowlen, int index) {
  if (index == -1) return load();
  if (!function) function = "";
  if (index == -2) return startSet(function);
  if (index >= 1) {
    if (std::strcmp(function, kHosts) == 0)
      hostRow(row, rowlen, index);
    else
      dataRow(row, rowlen, index);
  }
  return 0;
}
