// The table-request interface of our agent framework.
//
// A table is served through one TableManager (made by the table's
// registration and handed to TableManager::RegisterWithManager) and one plosk
// object per open request, which the framework makes through
// TableManager::CreatePlosk and destroys when the request ends. The framework
// calls TakeSample() once per sample; the table hands rows back through
// CheckForException() and InsertRow(), and the framework sends what was
// inserted to whoever watches the request (Dispatch()).
//
// Pushes: code of the table may push rows into every open request of its table
// at any time from any thread (EventArrived / AddDataToEvent in the binding):
//   manager->lock();
//   for each plosk p of the manager's list (PloskListIter):
//     plosk::UseHandle(p->handle); p->AddData(...); p->Dispatch();
//     p->count = 0; plosk::Drop();            // or MEM7_Drop(p->handle)
//   manager->unlock();
//
// Lock order of a push (outermost first):
//   1. the agent's locks the pusher holds (the alert collector: its refresh
//      lock only; it pushes after its result set has ended, so never under
//      the SAP-call lock)
//   2. TableManager::lock() of the pushed table
//   3. the use lock of one request of that table (plosk::UseHandle)
//   4. the framework's inner locks (request registry, subnode registry,
//      watchers, history stores); never held while agent code runs.
// A sample holds only its request's use lock (3) around TakeSample, Dispatch
// and PrintSelf; inside TakeSample the table may take agent locks (the
// SAP-call lock of orq_data). The framework calls CreatePlosk, plosk
// destructors and TableManager::Shutdown with no lock held at all.
// So: a TakeSample must not push into its own table (2 under 3), and the
// TakeSample of a table that is pushed under an agent lock must not take that
// lock (the alerts table samples from its cache and never holds the cache lock
// while it pushes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "osv1.h"

class TableManager;
class plosk;

namespace qvn::fwcore {
struct PloskState;   // the framework's part of a request, see plosk.cpp
struct RequestSlot;  // the framework's record of an open request
}  // namespace qvn::fwcore

// Comparison operators of thresholds and filters. The numeric values are the
// operator codes a PWZ1_FILTERINFO carries: 3 (GE) on a period column marks
// the start of a period, every other code its end.
enum _IntfOper { EQ = 0, NE = 1, GT = 2, GE = 3, LT = 4, LE = 5 };

// Description of one record column, filled by plosk::GetColumnInfo.
struct ColumnInfo {
  const char* name;  // lower case, a constant text
  short offset;      // bytes from the start of the record
  short size;        // bytes
  short type;        // 3 four-byte integer, 9 fixed characters, 12 fixed UTF-8 text
};

// One filter of a request, as plosk::GetFilterInfo hands it out. The framework
// owns the storage; it stays valid while the request lives.
struct PWZ1_FILTERINFO {
  short operator_;   // an _IntfOper value
  char* columnName;  // upper case, NUL-terminated ("PERIODEND")
  short valueLen;    // number of bytes at value
  char* value;       // valueLen bytes, not terminated: the text of a character
                     // column, the 4 bytes of an int (host order) for an int column
};

// Passed through untouched; no table looks inside.
struct PloskAutomationCapsule;

// A filter as a request is opened with it. `value` is text: the framework turns
// it into the 4 raw bytes of the integer for an integer column (a value that is
// not a whole number in the int range is refused when the request is opened).
// With raw = true the bytes of `value` are handed to the table as they are.
struct RequestFilter {
  std::string column;  // any case; handed to the table in upper case
  short oper = EQ;
  std::string value;
  bool raw = false;
};

// A threshold predicate of a request (situation). CheckForException applies all
// of them to each row (a row passes when every one holds). The value is always
// text: decimal for an integer column.
struct RequestThreshold {
  std::string column;  // any case; handed to ColumnIsException in upper case
  _IntfOper oper = EQ;
  std::string value;
};

// What a request is. The table passes it to plosk's constructor untouched.
struct RequestDetail {
  std::string application = "QVN";
  std::string table;
  std::vector<std::string> subnodes;   // in order; GetSubnode hands them out
  std::vector<RequestFilter> filters;  // in order; GetFilterInfo hands them out
  std::vector<RequestThreshold> thresholds;
  int samptype = 0;     // 1 = situation sample
  std::string sitname;  // situation name, may be empty
  int historyType = 0;  // 1 history at the agent's host, 2 at the central server
  int interval = 0;     // seconds between samples, 0 = one sample
};

// The framework's context of a request. The table passes it to plosk's
// constructor untouched.
struct ContextInfo {
  unsigned handle = 0;
  unsigned ident = 0;
  qvn::fwcore::RequestSlot* slot = nullptr;
};

// One open request.
class plosk {
 public:
  plosk(RequestDetail* detail, ContextInfo* context, TableManager* manager);
  plosk(const plosk&) = delete;
  plosk& operator=(const plosk&) = delete;

  // Virtual operations, in slot order.
  virtual void PrintSelf() = 0;
  virtual void TakeSample() = 0;
  virtual unsigned NumColumns() = 0;
  virtual unsigned GetColumnInfo(ColumnInfo* info, int index) = 0;
  virtual long ExecuteCommand(char* command, int length, char* result);
  virtual ~plosk();
  // Copies rowSize bytes of `row` behind the rows held, growing the row array by
  // allocSize rows when it is full. 0 = taken.
  virtual unsigned long InsertRow(char* row);
  // Where the next row goes when the row array has room for it as it is
  // (not full, not held by a delivery): a row written there is taken by
  // KeepRow, so it is unpacked where it stays instead of copied there; a
  // slot not kept is the next row's. Null otherwise: InsertRow then makes
  // the room. (Asking never grows the array, so a caller may ask before it
  // knows whether a row follows.)
  char* RowSlot();
  // Takes the row written at RowSlot(). 0 = taken.
  unsigned long KeepRow();
  // Non-zero when the row passes every threshold of the request (tested through
  // ColumnIsException); non-zero for every row of a request without thresholds.
  virtual unsigned long CheckForException(char* row);
  virtual unsigned ColumnIsException(char* row, char* column, _IntfOper op, char* value) = 0;
  virtual void CommandCompleted(PloskAutomationCapsule* capsule);

  // 1 history stored at the agent's host, 2 at the central server, else none.
  int IsHistoryRequest();
  // The next requested subnode; "" after the last (never null).
  const char* GetSubnode();
  void ResetGetSubnode();
  void ResetFilterIndex();
  // 0 and *filter set while a filter is left, in the order the request gave
  // them; non-zero after the last.
  unsigned long GetFilterInfo(PWZ1_FILTERINFO** filter);
  // Character form: the field is `width` bytes, taken up to its first NUL;
  // field and value are compared without their trailing blanks, byte by byte
  // (unsigned), a shorter text that is a prefix of the longer one being less.
  // 1 when `field op value` holds, else 0.
  int IsException(_IntfOper op, char* field, char* value, int width);
  // Integer form: `value` is decimal text (blanks around it allowed); 1 when
  // `field op value` holds, 0 when it does not or when value is no number.
  int IsException(_IntfOper op, int field, char* value);
  // Writes the thresholds to the framework trace.
  void DumpThresholds();
  // Sends the rows inserted since the sample began (or since UseHandle, in a
  // push) and not yet sent to whoever watches the request. 0 = sent.
  unsigned long Dispatch();

  // Bracket a push to a request: UseHandle waits until no sample or other push
  // of that request runs and keeps it until Drop (or MEM7_Drop). Unknown
  // handles are ignored.
  static void UseHandle(unsigned long handle);
  static void Drop();

  // Request fields.
  int samptype = 0;          // 1 = situation sample
  int interval = 0;          // seconds
  const char* sitname = "";  // situation name, "" when none
  int count = 0;             // rows held
  int allocated = 0;         // rows the row array has room for
  int allocSize = 1;         // growth step in rows (set by the table)
  int rowSize = 0;           // bytes per row (set by the table)
  char* rows = nullptr;      // the row array: count rows, rowSize bytes apart
  unsigned handle = 0;       // the request's handle
  unsigned ident = 0;        // the request's second identifier
  const char* appl = "";     // application name
  const char* table = "";    // table name
  TableManager* manager = nullptr;

  // The framework's part of the request (subnodes, filters, thresholds, state).
  qvn::fwcore::PloskState* fwState() { return fw_; }

 private:
  qvn::fwcore::PloskState* fw_ = nullptr;
};

// Ends a UseHandle of that handle by the calling thread.
void MEM7_Drop(unsigned long handle);

// A list of untyped elements, in insertion order. Not synchronised: the owner
// guards it. Made with an element deleter, the list frees the elements it
// still holds when it is destroyed.
class LinkedList {
 public:
  explicit LinkedList(void (*deleter)(void*) = nullptr);
  ~LinkedList();
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Appends; 0 = added, non-zero for a null element.
  int AddEntry(void* element);
  // Unlinks the first occurrence (not freed); 0 = found.
  int RemoveEntry(void* element);
  int Count() const { return count_; }

 private:
  friend class LinkedListIter;
  struct Node {
    void* element;
    Node* prev;
    Node* next;
  };
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int count_ = 0;
  void (*deleter_)(void*);
};

class LinkedListIter {
 public:
  explicit LinkedListIter(LinkedList& list) : list_(&list) {}
  explicit LinkedListIter(LinkedList* list) : list_(list) {}
  // The next element; null after the last.
  void* Next();
  // Unlinks the element Next returned last (the caller frees it); iteration
  // goes on with the one after it.
  void Remove();
  void Reset();

 private:
  LinkedList* list_;
  LinkedList::Node* current_ = nullptr;  // returned last
  LinkedList::Node* next_ = nullptr;     // to return next when current_ was removed
  bool started_ = false;
  bool removed_ = false;
};

// Iterator over a list of plosk* (a manager's open requests).
class PloskListIter {
 public:
  explicit PloskListIter(LinkedList& list) : it_(list) {}
  explicit PloskListIter(LinkedList* list) : it_(list) {}
  explicit PloskListIter(TableManager* manager);
  plosk* Next() { return static_cast<plosk*>(it_.Next()); }
  void Remove() { it_.Remove(); }
  void Reset() { it_.Reset(); }

 private:
  LinkedListIter it_;
};

// The manager of one table.
class TableManager {
 public:
  TableManager(const char* application, const char* table);
  TableManager(const TableManager&) = delete;
  TableManager& operator=(const TableManager&) = delete;

  // Virtual operations, in slot order.
  virtual ~TableManager();
  // Called once by the framework when it stops, after the table's requests were
  // destroyed; 0 = done.
  virtual unsigned long Shutdown(unsigned long reason);
  virtual plosk* CreatePlosk(RequestDetail* detail, ContextInfo* context) = 0;

  // Hands a manager to the framework; 0 = registered. The framework keeps the
  // pointer (it never deletes the manager). A second manager for a table name
  // already registered is refused (0x21060010), so is null (0x21060011).
  static unsigned long RegisterWithManager(TableManager* manager);

  // Guards the list of open requests. The same lock as OSV1_GetLock(GetLock())
  // / OSV1_ReleaseLock(GetLock()); it is recursive for the holding thread.
  void lock() { OSV1_GetLock(lock_); }
  void unlock() { OSV1_ReleaseLock(lock_); }
  OSV1_LOCK GetLock() const { return lock_; }

  const char* GetApplication() const { return application_.c_str(); }
  const char* GetTable() const { return table_.c_str(); }
  // The open requests (plosk*), guarded by lock(); walk it with PloskListIter.
  LinkedList* GetPloskList() { return &ploskList; }

  LinkedList ploskList;

 private:
  std::string application_;
  std::string table_;
  OSV1_LOCK lock_ = nullptr;
};

inline PloskListIter::PloskListIter(TableManager* manager) : it_(manager->GetPloskList()) {}

// Status codes of the framework.
enum : unsigned long {
  PLOSK_OK = 0,
  PLOSK_E_NOMEM = 0x21060008,        // the row array could not grow
  PLOSK_E_BADROW = 0x21060009,       // row size not set, or a null row
  PLOSK_E_DUPTABLE = 0x21060010,     // table already registered
  PLOSK_E_NULLMANAGER = 0x21060011,  // RegisterWithManager(nullptr)
  PLOSK_E_NOFILTER = 1,              // GetFilterInfo: no filter left
};
