// The parts of the table binding that do not depend on the record type.
#include "qvn_binding.h"

#include <string>

namespace qvn::binding {

namespace {

// The column name in upper case equals `column` exactly.
bool upperNameIs(const char* lowerName, const char* column) {
  // Only a to z are folded; other characters must match as they are. Column "SYS_ID" matches the
  // name "sys_id", but "sys_id" does not. A shorter column fails at its NUL, before anything
  // behind it is read, and a longer one fails at the final test.
  size_t i = 0;
  for (; lowerName[i] != '\0'; ++i) {
    char c = lowerName[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (column[i] != c) return false;
  }
  return column[i] == '\0';
}

// Ends a push to one request however it is left.
class UseGuard {
 public:
  explicit UseGuard(unsigned long handle) { plosk::UseHandle(handle); }
  ~UseGuard() { plosk::Drop(); }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
};

// Holds the manager's lock for a scope, so that it is released on an exception as well. The
// manager must outlive the guard.
class ManagerLockGuard {
 public:
  explicit ManagerLockGuard(TableManager& manager) : manager_(manager) { manager_.lock(); }
  ~ManagerLockGuard() { manager_.unlock(); }
  ManagerLockGuard(const ManagerLockGuard&) = delete;
  ManagerLockGuard& operator=(const ManagerLockGuard&) = delete;

 private:
  TableManager& manager_;
};

}  // namespace

unsigned describeColumn(const TableDesc& table, ColumnInfo* info, int index) {
  // A null destination gives the same status as a bad index. Both are tested before the first
  // write, so a failed call changes nothing.
  if (info == nullptr || index < 0 || index >= table.columnCount()) return QVN_STATUS_BAD_COLUMN;
  const ColumnDesc& c = table.columns()[index];
  info->name = c.name;
  info->offset = c.offset;
  info->size = c.size;
  info->type = c.type;
  return 0;
}

unsigned columnIsException(plosk& request, const TableDesc& table, char* row, const char* column,
                           _IntfOper op, char* value) {
  if (row == nullptr || column == nullptr) return 0;
  for (const ColumnDesc& c : table.record.columnList()) {
    if (!upperNameIs(c.name, column)) continue;
    if (c.type == COL_INT) {
      // Copied out because the row is plain bytes, and an int read through a cast pointer would
      // rely on alignment and type.
      int field;
      std::memcpy(&field, row + c.offset, sizeof field);
      return static_cast<unsigned>(request.IsException(op, field, value));
    }
    // Text columns are passed by address together with their width, as they need not end in a NUL.
    return static_cast<unsigned>(request.IsException(op, row + c.offset, value, c.size));
  }
  return 0;
}

void printRequest(plosk& request, const TableDesc& table, const char* className, TRC1_BLOCK* trc) {
  // Read once, so the entry and exit events stay paired even if the flags change during the dump.
  unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  if (flags & 0x10) {
    TRC1_Printf(trc, TRC1_POS, "%s @%p <%u,%u>\n", className, static_cast<void*>(&request),
                request.ident, request.handle);
    // The interval is printed times 1000: 60 appears as 60000.
    TRC1_Printf(trc, TRC1_POS, "\t::appl=%s,table=%s,interval=%d,samptype=%d\n", request.appl,
                request.table, request.interval * 1000, request.samptype);
    request.DumpThresholds();
    TRC1_Printf(trc, TRC1_POS, "\t_data {\n");
    TRC1_Printf(trc, TRC1_POS, "\t\tcount=%d, allocated=%d, allocSize=%d\n", request.count,
                request.allocated, request.allocSize);
    // A request may have no row buffer; the header fields are then still printed and the rows left
    // out.
    for (int r = 0; r < request.count && request.rows != nullptr; ++r) {
      const char* row =
          request.rows + static_cast<size_t>(r) * static_cast<size_t>(request.rowSize);
      TRC1_Printf(trc, TRC1_POS, "\t\t{\n");
      for (const ColumnDesc& c : table.record.columnList()) {
        if (c.type == COL_INT) {
          int v;
          std::memcpy(&v, row + c.offset, sizeof v);
          TRC1_Printf(trc, TRC1_POS, "\t\t%s=%d\n", c.name, v);
        } else {
          // The precision stops the output at the column width, or earlier at a NUL, so text that
          // fills its column does not run into the next one.
          TRC1_Printf(trc, TRC1_POS, "\t\t%s=\"%.*s\"\n", c.name, static_cast<int>(c.size),
                      row + c.offset);
        }
      }
      TRC1_Printf(trc, TRC1_POS, "\t\t}\n");
    }
    TRC1_Printf(trc, TRC1_POS, "}\n");
  }
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT);
}

namespace {

// Each of n records through the exception test and, when it passes, to the
// request: copied (InsertRow), or taken where it is when it was written at
// the request's RowSlot (inPlace, n 1).
unsigned passRows(plosk& request, TRC1_BLOCK* trc, char* rows, int n, int recordSize,
                  bool inPlace) {
  unsigned flags = TRC1_Flags(trc);
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_ENTRY);
  unsigned result = 0;
  // The first non-zero result ends the loop, and the records after it are not tested. A record
  // that fails the exception test is dropped without affecting the result.
  for (int i = 0; i < n && result == 0; ++i) {
    char* record = rows + static_cast<size_t>(i) * static_cast<size_t>(recordSize);
    if (request.CheckForException(record) != 0) {
      if (flags & 0x01) TRC1_Printf(trc, TRC1_POS, "Passing row %d to InsertRow().", i);
      result = static_cast<unsigned>(inPlace ? request.KeepRow() : request.InsertRow(record));
    }
  }
  if (flags & 0x40) TRC1_Event(trc, TRC1_POS, TRC1_EXIT_RESULT, static_cast<long>(result));
  return result;
}

}  // namespace

unsigned addRows(plosk& request, TRC1_BLOCK* trc, char* rows, int n, int recordSize) {
  return passRows(request, trc, rows, n, recordSize, false);
}

// A record size of 0 is enough here: with one record, only index 0 is used and the offset is 0
// anyway.
unsigned keepRow(plosk& request, TRC1_BLOCK* trc, char* slot) {
  return passRows(request, trc, slot, 1, 0, true);
}

// One failing request does not keep the others from getting the rows. Dispatch results of 5, 0, 7,
// 0 return 7; what add returns is not part of the result.
unsigned pushToRequests(TableManager& manager, char* rows, int n,
                        unsigned (*add)(plosk& request, char* rows, int n)) {
  unsigned result = 0;
  // Declared before the iterator and therefore destroyed after it, so the list of requests is
  // walked entirely under the lock.
  ManagerLockGuard managerLock(manager);
  PloskListIter it(&manager);
  while (plosk* request = it.Next()) {
    UseGuard use(request->handle);
    add(*request, rows, n);
    unsigned long rc = request->Dispatch();
    if (rc != 0) result = static_cast<unsigned>(rc);
    // The rows have been dispatched; without the reset the next push would add to them and send
    // them again.
    request->count = 0;
  }
  return result;
}

// Values other than 1 and 2, including 0 and negative ones, get the last text. The results are
// string literals, so the caller must not free them.
const char* HistoryModeLine(int historyType) {
  switch (historyType) {
    case 1:
      return "History collection enabled for this object.  Data stored at the local machine.";
    case 2:
      return "History collection enabled for this object.  Data stored at the MXS.";
    default:
      return "History collection not required for this object.";
  }
}

}  // namespace qvn::binding
