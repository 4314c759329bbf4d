// Framework-private records behind plosk and the open requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework.h"
#include "plosk.h"
#include "trc1.h"

namespace qvn::fwcore {

// One open request as the framework keeps it.
struct RequestSlot {
  unsigned handle = 0;
  unsigned ident = 0;
  RequestSpec spec;
  int historyType = 0;
  TableManager* manager = nullptr;
  plosk* listed = nullptr;  // the object in the manager's list; set once at open

  // Taken by a sample (around TakeSample and Dispatch) and by a push
  // (UseHandle .. Drop). See the lock order in plosk.h.
  std::mutex use;

  // Under `use`:
  plosk* obj = nullptr;  // null once the request is closed
  bool closed = false;
  bool pushing = false;
  long sampleNo = 0;
  std::vector<std::string> raised;  // origin nodes of the running situation sample

  std::atomic<long> samples{0};  // finished samples, for listings
};

// The framework's part of a plosk.
struct PloskState {
  std::string appl, table, sitname;
  std::vector<std::string> subnodes;
  size_t nextSubnode = 0;

  struct Filter {
    std::string column;  // upper case, NUL-terminated storage below
    std::vector<char> columnBuf;
    std::string text;         // as given
    std::vector<char> value;  // bytes handed out
    short oper = EQ;
    bool raw = false;
    bool encoded = false;
    PWZ1_FILTERINFO info{};
  };
  std::vector<Filter> filters;
  size_t nextFilter = 0;
  bool filtersEncoded = false;

  struct Threshold {
    std::vector<char> column;  // upper case, NUL-terminated
    _IntfOper oper = EQ;
    std::vector<char> value;  // NUL-terminated text
  };
  std::vector<Threshold> thresholds;

  int historyType = 0;
  RequestSlot* slot = nullptr;
  int dispatchedUpTo = 0;
  // Rows of the last sample whose large row array was given back: the next
  // sample takes an array of that size at once instead of growing it step
  // by step, where each step may copy the whole array beside the answer.
  int reserveRows = 0;
  // What the sample in progress takes at its first row (plosk::InsertRow),
  // not at its start: while SAP answers, the block the last sample freed
  // lies unused and, after the pause, goes back.
  int reserveAtFirstRow = 0;
  // The memory of the row array (rows points into it), and whether a
  // delivery was handed a share of it since the request last wrote a row.
  SharedRows rowMemory;
  bool rowsLent = false;
};

// Makes the request's row array room for `rows` rows, keeping the rows it
// holds (count, at most `rows`); rows and allocated follow. false when
// memory cannot be had (the array is then as it was).
bool ResizeRowArray(plosk& p, size_t rows);
// Gives the request's share of its row array up (count 0).
void DropRowArray(plosk& p);

// The request registered under `handle`, or null.
std::shared_ptr<RequestSlot> FindSlot(unsigned handle);

// Column lookup and filter/threshold checking shared by open() and plosk.
// Reads the columns of a request object through its GetColumnInfo.
std::vector<ColumnCopy> ColumnsOf(plosk* p);
const ColumnCopy* FindColumn(const std::vector<ColumnCopy>& columns, const std::string& name);
// Encodes a filter value for its column: an integer column's decimal text
// becomes the int's 4 bytes; character columns keep their text. false with
// *error when the column is unknown or the number malformed.
bool EncodeFilterValue(const std::vector<ColumnCopy>& columns, const RequestFilter& filter,
                       std::string* bytes, std::string* error);
bool CheckThreshold(const std::vector<ColumnCopy>& columns, const RequestThreshold& threshold,
                    std::string* error);
// Parses decimal text (blanks around allowed) into a long long; false when it
// is not a whole number.
bool ParseInteger(const char* text, long long* out);

std::string ToUpper(std::string s);
// Origin node of a row: its first 64 bytes up to a NUL, trailing blanks off.
std::string OriginNodeOf(const char* row, int rowSize);

// Trace control block of the framework's own lines.
TRC1_BLOCK& FrameworkTrace();

// Resets the stop request (wexmain.cpp); for the tests' Framework::resetForTests.
void ResetStopRequest();
bool StopRequested();

}  // namespace qvn::fwcore
