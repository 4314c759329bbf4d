// History stores: the rows of history requests, kept in one file per table
// and history type, written by the framework at each delivery and read back
// for the client port's history command. Both sides reach a store alike:
// the same directory, walked and checked the same way, the same file name,
// the same refusals. A store line is
//   <16-char time stamp> <handle> <sample no> <row as hex>
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "osk_time.h"
#include "refusal_log.h"

namespace qvn::fwcore {

// The history directory: QVN_FW_HISTORY_DIR, default "qvnhist" in the
// working directory, without trailing slashes.
std::string HistoryDir();
// <dir>/agent/<TABLE>.hist (history type 1, the agent's host) or
// <dir>/central/<TABLE>.hist (type 2, the central server).
std::string HistoryFile(int historyType, const std::string& table);

// A row of a store as read back.
struct HistoryRow {
  unsigned handle = 0;
  long sampleNo = 0;
  std::string hex;  // the row's bytes as hex digits
};

// What a read of a store found.
struct HistoryRead {
  std::string path;             // the store (HistoryFile)
  std::deque<HistoryRow> rows;  // its newest rows, oldest first
  size_t tooLong = 0;           // lines longer than a row of the table can be: skipped
  size_t malformed = 0;         // other lines that are no row of the table: skipped
};

// The stores of one agent: what they hold and what refuses them.
class HistoryStores {
 public:
  // Appends `rowCount` rows of `rowSize` bytes from `rows` to the store of
  // `historyType` (1 or 2) and `table`, one line each, and drops its oldest
  // quarter once it holds more than QVN_FW_HISTORY_ROWS. A store refused is
  // not written; the log says why (FWK1012E), at once and then once a minute
  // per store and reason with the count.
  void Append(int historyType, const std::string& table, const std::string& timestamp,
              unsigned handle, long sampleNo, const char* rows, int rowSize, int rowCount);

  enum class Outcome { Read, Refused, Stopped };
  // Reads the newest `max` rows of a store whose table has rows of
  // `rowSize` bytes (0: not known). A missing store has no rows. The file is
  // read in pieces, never a line longer than a row can be held, and
  // `stopping` is asked between them: Stopped as soon as it says so.
  // Refused, with *refusal saying why (logged as a refused write is), where
  // the store would not be written to.
  Outcome Read(int historyType, const std::string& table, int rowSize, size_t max,
               const std::function<bool()>& stopping, HistoryRead* out, std::string* refusal);

  // Forgets the counted rows and refusals (the tests' reset).
  void Reset();

 private:
  // Notes a refusal for the log (under mu_).
  void Refuse(const std::string& text, qvn::fw::FwClock::time_point now);

  std::mutex mu_;
  std::map<std::string, size_t> rows_;  // rows in each store written to
  // What refuses a store, by the log line that says it.
  std::map<std::string, RateBoundLog<qvn::fw::FwClock>> refusals_;
};

}  // namespace qvn::fwcore
