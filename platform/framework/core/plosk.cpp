// plosk, TableManager, LinkedList and the push bracket UseHandle/Drop.
#include "plosk.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "core_internal.h"
#include "framework.h"
#include "plosk_log.h"
#include "qvn_blocks.h"
#include "thread_slot.h"
#include "trc1.h"

using qvn::fwcore::PloskState;
using qvn::fwcore::RequestSlot;
using qvn::fwcore::SharedRows;

// ---------------------------------------------------------------- row memory

struct SharedRows::Rep {
  // Starts at 1 for the SharedRows that makes the Rep, so resize stores a fresh one without
  // counting it again.
  std::atomic<long> refs{1};
  char* heap = nullptr;   // malloc'ed, below qvn::mem::kMappedBlock
  qvn::mem::Block block;  // otherwise
  size_t capacity = 0;
  char* data() const { return heap != nullptr ? heap : block.get(); }
  ~Rep() { std::free(heap); }
};

// A copy shares the memory, not a duplicate of the rows. Relaxed order is enough for the increment
// because the holder copied from keeps the count above zero meanwhile.
SharedRows::SharedRows(const SharedRows& other) noexcept : rep_(other.rep_) {
  if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

void SharedRows::reset() noexcept {
  // Emptying rep_ first makes a second reset do nothing, so one holder can't give back its
  // reference twice.
  Rep* r = std::exchange(rep_, nullptr);
  // The holder that lets go last frees the memory, after every other
  // holder's reads of it.
  if (r != nullptr && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete r;
}

char* SharedRows::data() const { return rep_ != nullptr ? rep_->data() : nullptr; }

size_t SharedRows::capacity() const { return rep_ != nullptr ? rep_->capacity : 0; }

bool SharedRows::shared() const {
  // Acquire: a holder that let go read the rows before this one writes them.
  return rep_ != nullptr && rep_->refs.load(std::memory_order_acquire) > 1;
}

// Grows or shrinks in place only where this holder is alone and the size stays with the same
// allocator. Otherwise it copies the first `used` bytes into fresh memory, so other holders keep
// seeing their rows unchanged.
bool SharedRows::resize(size_t used, size_t bytes) {
  // A size of zero could make malloc or realloc return null, which would be taken for a lack of
  // memory.
  if (bytes == 0) bytes = 1;
  // Keeps the copy below inside both the old and the new memory: used 400 with capacity 400 and
  // bytes 300 gives 300.
  used = std::min({used, bytes, capacity()});
  const bool small = bytes < qvn::mem::kMappedBlock;
  if (rep_ != nullptr && !shared()) {
    Rep& r = *rep_;
    if (r.heap != nullptr && small) {
      void* p = std::realloc(r.heap, bytes);
      // A failed realloc leaves the old memory valid, so heap and capacity still describe it.
      if (p == nullptr) return false;
      r.heap = static_cast<char*>(p);
      r.capacity = bytes;
      return true;
    }
    if (r.block && !small) {
      // A large block is not shrunk while the new size is still large; the spare capacity serves
      // later growth.
      if (bytes <= r.capacity) return true;
      const size_t grown = qvn::mem::growBlock(r.block, r.capacity, used, bytes);
      if (grown == 0) return false;
      r.capacity = grown;
      return true;
    }
  }
  // Memory of its own: none yet, shared, or from the other allocator.
  Rep* fresh = new (std::nothrow) Rep;
  if (fresh == nullptr) return false;
  if (small) {
    fresh->heap = static_cast<char*>(std::malloc(bytes));
    fresh->capacity = bytes;
  } else {
    fresh->block = qvn::mem::allocBlock(bytes);
    fresh->capacity = qvn::mem::blockCapacity(fresh->block, bytes);
  }
  if (fresh->data() == nullptr) {
    delete fresh;
    return false;
  }
  // data() still names the old memory here, so the copy has to come before reset() gives it up.
  if (used > 0) std::memcpy(fresh->data(), data(), used);
  reset();
  rep_ = fresh;
  return true;
}

namespace qvn::fwcore {

// Brings rows, allocated and count into line with the framework's memory after a resize. The
// pointer may move, so addresses taken from p.rows earlier must not be used after a success.
bool ResizeRowArray(plosk& p, size_t rows) {
  PloskState& st = *p.fwState();
  if (p.rowSize <= 0) return false;
  const size_t size = static_cast<size_t>(p.rowSize);
  // allocated is an int, hence the first bound; the division keeps rows * size from wrapping
  // around.
  if (rows > static_cast<size_t>(INT_MAX) || rows > SIZE_MAX / size) return false;
  if (p.rows != st.rowMemory.data()) {
    // Rows the table put there itself: the framework's memory takes them over.
    st.rowMemory.reset();
    if (p.rows != nullptr) {
      SharedRows own;
      // Only rows in use are carried over. The new memory takes at least those, even when fewer
      // are asked for: 5 rows of 100 bytes with rows = 3 first get 500 bytes, and the resize
      // further down cuts them.
      const size_t keep = static_cast<size_t>(std::clamp(p.count, 0, p.allocated)) * size;
      if (!own.resize(0, std::max(keep, rows * size))) return false;
      if (keep > 0) std::memcpy(own.data(), p.rows, keep);
      std::free(p.rows);
      st.rowMemory = std::move(own);
    }
  }
  const size_t used = static_cast<size_t>(std::clamp(p.count, 0, p.allocated)) * size;
  if (!st.rowMemory.resize(used, rows * size)) return false;
  st.rowsLent = false;
  p.rows = st.rowMemory.data();
  // Counted from the capacity obtained, which can exceed the request, and rounded down to whole
  // rows: 4096 bytes with rows of 100 give 40, and the last 96 bytes stay unused.
  p.allocated =
      static_cast<int>(std::min(st.rowMemory.capacity() / size, static_cast<size_t>(INT_MAX)));
  p.count = std::min(p.count, p.allocated);
  return true;
}

void DropRowArray(plosk& p) {
  PloskState& st = *p.fwState();
  st.rowMemory.reset();
  st.rowsLent = false;
  p.rows = nullptr;
  p.allocated = 0;
  p.count = 0;
  // Has to go back with count. If it stayed at 10 and a new sample put in 4 rows, Dispatch would
  // start at min(10, 4) = 4 and deliver none of them.
  st.dispatchedUpTo = 0;
}

}  // namespace qvn::fwcore

// ---------------------------------------------------------------- plosk

plosk::plosk(RequestDetail* detail, ContextInfo* context, TableManager* mgr) : manager(mgr) {
  fw_ = new PloskState;
  if (detail != nullptr) {
    fw_->appl = detail->application;
    fw_->table = detail->table;
    fw_->sitname = detail->sitname;
    fw_->subnodes = detail->subnodes;
    fw_->historyType = detail->historyType;
    samptype = detail->samptype;
    interval = detail->interval;
    fw_->filters.reserve(detail->filters.size());
    for (const RequestFilter& f : detail->filters) {
      PloskState::Filter pf;
      pf.column = qvn::fwcore::ToUpper(f.column);
      // The table gets the column name as a writable, NUL-terminated char*, so each filter holds a
      // buffer of its own beside the string.
      pf.columnBuf.assign(pf.column.begin(), pf.column.end());
      pf.columnBuf.push_back('\0');
      pf.text = f.value;
      pf.oper = f.oper;
      pf.raw = f.raw;
      fw_->filters.push_back(std::move(pf));
    }
    for (const RequestThreshold& t : detail->thresholds) {
      PloskState::Threshold pt;
      std::string col = qvn::fwcore::ToUpper(t.column);
      pt.column.assign(col.begin(), col.end());
      pt.column.push_back('\0');
      pt.oper = t.oper;
      pt.value.assign(t.value.begin(), t.value.end());
      pt.value.push_back('\0');
      fw_->thresholds.push_back(std::move(pt));
    }
  }
  // The request's own names come first, the manager's fill the gaps. The public pointers are taken
  // only afterwards, because assigning a string can move its text.
  if (fw_->appl.empty() && mgr != nullptr) fw_->appl = mgr->GetApplication();
  if (fw_->table.empty() && mgr != nullptr) fw_->table = mgr->GetTable();
  appl = fw_->appl.c_str();
  table = fw_->table.c_str();
  sitname = fw_->sitname.c_str();
  if (context != nullptr) {
    handle = context->handle;
    ident = context->ident;
    fw_->slot = context->slot;
  }
}

plosk::~plosk() {
  // An array the table put in rows itself is freed here, so it must come from malloc. The
  // framework's memory is let go with fw_ instead, and a delivery still holding it keeps it alive.
  if (fw_ != nullptr && rows != fw_->rowMemory.data()) std::free(rows);
  rows = nullptr;
  delete fw_;
  fw_ = nullptr;
}

long plosk::ExecuteCommand(char*, int, char*) { return 0; }

void plosk::CommandCompleted(PloskAutomationCapsule*) {}

unsigned long plosk::InsertRow(char* row) {
  if (row == nullptr || rowSize <= 0) return PLOSK_E_BADROW;
  if (count < 0) count = 0;
  if (count > allocated) count = allocated;
  // Full, or handed to a delivery that may still hold it: a delivery's rows
  // are never written again.
  if (RowSlot() == nullptr) {
    const size_t step = static_cast<size_t>(allocSize > 0 ? allocSize : 1);
    // With allocated 20, count 20 and allocSize 10, 30 rows are wanted. With count 15, where the
    // slot is missing for another reason, the size stays 20 and only the memory is made writable.
    size_t want = static_cast<size_t>(allocated) + (count == allocated ? step : 0);
    // The first row of a sample after a large one: the array as large as
    // that one's result, taken only now that SAP has answered.
    if (rows == nullptr)
      want = std::max(want, static_cast<size_t>(std::exchange(fw_->reserveAtFirstRow, 0)));
    // Once no delivery shares the memory it can be written again in place. While one does,
    // ResizeRowArray copies the rows to memory of this object's own.
    if (count < allocated && fw_->rowsLent && !fw_->rowMemory.shared()) {
      fw_->rowsLent = false;  // every delivery let go of it
    } else if (!qvn::fwcore::ResizeRowArray(*this, want)) {
      return PLOSK_E_NOMEM;
    }
  }
  std::memcpy(rows + static_cast<size_t>(count) * static_cast<size_t>(rowSize), row,
              static_cast<size_t>(rowSize));
  ++count;
  return PLOSK_OK;
}

// The place for the next row, to be filled directly and then counted with KeepRow. Null when the
// array is full, lent to a delivery or not the framework's; InsertRow handles those cases.
char* plosk::RowSlot() {
  if (rows == nullptr || rowSize <= 0 || count < 0 || count >= allocated || fw_->rowsLent ||
      rows != fw_->rowMemory.data())
    return nullptr;
  return rows + static_cast<size_t>(count) * static_cast<size_t>(rowSize);
}

// Until this call a row written into the slot is not part of count, so Dispatch doesn't deliver
// it.
unsigned long plosk::KeepRow() {
  if (RowSlot() == nullptr) return PLOSK_E_BADROW;  // no slot was there for it
  ++count;
  return PLOSK_OK;
}

// The thresholds are joined by AND: the first that fails ends the check with 0. With no thresholds
// a row passes, and a null row never does.
unsigned long plosk::CheckForException(char* row) {
  if (row == nullptr) return 0;
  for (PloskState::Threshold& t : fw_->thresholds) {
    if (ColumnIsException(row, t.column.data(), t.oper, t.value.data()) == 0) return 0;
  }
  return 1;
}

int plosk::IsHistoryRequest() { return fw_->historyType; }

// Each call moves on by one. The empty string marks the end and comes again on further calls until
// ResetGetSubnode.
const char* plosk::GetSubnode() {
  if (fw_->nextSubnode >= fw_->subnodes.size()) return "";
  return fw_->subnodes[fw_->nextSubnode++].c_str();
}

void plosk::ResetGetSubnode() { fw_->nextSubnode = 0; }

namespace {

// Turns the filters' texts into the bytes the table reads, once per request.
void EncodeFilters(plosk* p, PloskState* st) {
  if (st->filtersEncoded) return;
  st->filtersEncoded = true;
  std::vector<qvn::fwcore::ColumnCopy> columns;
  bool haveColumns = false;
  for (PloskState::Filter& f : st->filters) {
    std::string bytes = f.text;
    if (!f.raw) {
      // The table's columns are looked up once, and only if some filter is not raw.
      if (!haveColumns) {
        columns = qvn::fwcore::ColumnsOf(p);
        haveColumns = true;
      }
      RequestFilter rf{f.column, f.oper, f.text, false};
      std::string error;
      if (!qvn::fwcore::EncodeFilterValue(columns, rf, &bytes, &error)) {
        // The framework checks filters when it opens a request; a request
        // made some other way keeps the text.
        bytes = f.text;
      }
    }
    // valueLen is a short: a longer value is cut (no column is that wide).
    if (bytes.size() > 32767) bytes.resize(32767);
    f.value.assign(bytes.begin(), bytes.end());
    f.value.push_back('\0');  // not part of the value; keeps text readers safe
    // info points into this filter's own buffers, so the filter and its buffers must stay
    // unchanged as long as the table may read them.
    f.info.operator_ = f.oper;
    f.info.columnName = f.columnBuf.data();
    f.info.valueLen = static_cast<short>(bytes.size());
    f.info.value = f.value.data();
    f.encoded = true;
  }
}

}  // namespace

void plosk::ResetFilterIndex() {
  EncodeFilters(this, fw_);
  fw_->nextFilter = 0;
}

unsigned long plosk::GetFilterInfo(PWZ1_FILTERINFO** filter) {
  EncodeFilters(this, fw_);
  if (fw_->nextFilter >= fw_->filters.size()) {
    if (filter != nullptr) *filter = nullptr;
    return PLOSK_E_NOFILTER;
  }
  PloskState::Filter& f = fw_->filters[fw_->nextFilter++];
  if (filter != nullptr) *filter = &f.info;
  return PLOSK_OK;
}

namespace {

// Compares rather than subtracts, since a difference could overflow.
int Compare(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

int Holds(_IntfOper op, int cmp) {
  switch (op) {
    case EQ:
      return cmp == 0;
    case NE:
      return cmp != 0;
    case GT:
      return cmp > 0;
    case GE:
      return cmp >= 0;
    case LT:
      return cmp < 0;
    case LE:
      return cmp <= 0;
  }
  return 0;
}

}  // namespace

// Text compare without trailing blanks: the field ends at a NUL or at width, so a blank-padded
// "AB" equals "AB". If one text begins the other, the shorter is less: "AB" against "ABC" is LT.
int plosk::IsException(_IntfOper op, char* field, char* value, int width) {
  if (field == nullptr || value == nullptr || width < 0) return 0;
  size_t flen = 0;
  while (flen < static_cast<size_t>(width) && field[flen] != '\0') ++flen;
  while (flen > 0 && field[flen - 1] == ' ') --flen;
  size_t vlen = std::strlen(value);
  while (vlen > 0 && value[vlen - 1] == ' ') --vlen;
  int cmp = std::memcmp(field, value, std::min(flen, vlen));
  if (cmp == 0) cmp = Compare(static_cast<long long>(flen), static_cast<long long>(vlen));
  return Holds(op, cmp < 0 ? -1 : (cmp > 0 ? 1 : 0));
}

int plosk::IsException(_IntfOper op, int field, char* value) {
  long long v = 0;
  // A value that is no integer fails under every operator, NE included.
  if (value == nullptr || !qvn::fwcore::ParseInteger(value, &v)) return 0;
  return Holds(op, Compare(field, v));
}

void plosk::DumpThresholds() {
  TRC1_BLOCK& trc = qvn::fwcore::FrameworkTrace();
  TRC1_Printf(&trc, TRC1_POS, "\tthresholds=%llu {",
              static_cast<unsigned long long>(fw_->thresholds.size()));
  for (const PloskState::Threshold& t : fw_->thresholds) {
    TRC1_Printf(&trc, TRC1_POS, "\t\t%s %s \"%s\"", t.column.data(),
                qvn::fwcore::OperatorName(t.oper), t.value.data());
  }
  TRC1_Printf(&trc, TRC1_POS, "\t}");
}

unsigned long plosk::Dispatch() {
  RequestSlot* slot = fw_->slot;
  if (count < 0) count = 0;
  if (count > allocated) count = allocated;
  // Only rows added since the last call go out: with 5 dispatched and count 8, delivery starts at
  // 5. Without a slot nothing is delivered, but the mark still moves.
  int start = std::min(fw_->dispatchedUpTo, count);
  if (slot != nullptr && count > start) {
    qvn::fwcore::Framework::instance().deliver(
        slot, start, count,
        slot->pushing ? qvn::fwcore::DeliveryKind::Push : qvn::fwcore::DeliveryKind::Sample);
  }
  fw_->dispatchedUpTo = count;
  return PLOSK_OK;
}

// ---------------------------------------------------------------- UseHandle

namespace {

struct HeldUse {
  unsigned long handle;
  std::shared_ptr<RequestSlot> slot;
  // False for an unknown handle or a nested use; Release then leaves the lock and the request
  // alone.
  bool locked;
};

// Sampling and pushing threads end at the agent's stop: slots, not plain
// thread_local vectors (see thread_slot.h).
thread_local qvn::fw::ThreadSlot<std::vector<HeldUse>> tlsHeldSlot;
thread_local qvn::fw::ThreadSlot<std::vector<RequestSlot*>> tlsSamplingSlot;
std::vector<HeldUse>& Held() { return tlsHeldSlot.get(); }
std::vector<RequestSlot*>& Sampling() { return tlsSamplingSlot.get(); }

bool HeldByThisThread(RequestSlot* slot) {
  const std::vector<RequestSlot*>& sampling = Sampling();
  if (std::find(sampling.begin(), sampling.end(), slot) != sampling.end()) return true;
  for (const HeldUse& h : Held())
    if (h.slot.get() == slot && h.locked) return true;
  return false;
}

void Release(HeldUse& h) {
  if (!h.locked) return;
  plosk* p = h.slot->obj;
  h.slot->pushing = false;
  // Rows pushed but not dispatched within the bracket count as done, so a later Dispatch doesn't
  // send them. This must precede the unlock, after which another thread may use the request.
  if (p != nullptr && p->fwState() != nullptr) p->fwState()->dispatchedUpTo = p->count;
  h.slot->use.unlock();
  h.locked = false;
}

}  // namespace

namespace qvn::fwcore {

void NoteUseLockHeld(RequestSlot* slot, bool held) {
  if (held) {
    Sampling().push_back(slot);
  } else {
    std::vector<RequestSlot*>& sampling = Sampling();
    auto it = std::find(sampling.begin(), sampling.end(), slot);
    if (it != sampling.end()) sampling.erase(it);
  }
}

}  // namespace qvn::fwcore

void plosk::UseHandle(unsigned long h) {
  std::shared_ptr<RequestSlot> slot = qvn::fwcore::FindSlot(static_cast<unsigned>(h));
  if (!slot) {
    // An entry is kept even for an unknown handle, so that the matching Drop takes this one and
    // not an outer bracket's.
    Held().push_back({h, nullptr, false});
    return;
  }
  if (HeldByThisThread(slot.get())) {
    // A push into the request whose sample (or push) this thread is running:
    // waiting would never end. The rows still go in, under the lock this
    // thread already holds.
    TRC1_BLOCK& trc = qvn::fwcore::FrameworkTrace();
    TRC1_Printf(&trc, TRC1_POS, "UseHandle(%lu): request already in use by this thread", h);
    PLOSK_insert_log(
        "FWK1008E",
        "UseHandle of a request already in use by the same thread (push from inside its sample)",
        qvn::fwcore::kFrameworkOrigin);
    Held().push_back({h, slot, false});
    return;
  }
  slot->use.lock();
  slot->pushing = true;
  if (plosk* p = slot->obj; p != nullptr && p->fwState() != nullptr) {
    if (p->count < 0) p->count = 0;
    // Rows already in the array are not part of the push; Dispatch sends only what comes after
    // them.
    p->fwState()->dispatchedUpTo = p->count;
  }
  Held().push_back({h, std::move(slot), true});
}

void plosk::Drop() {
  std::vector<HeldUse>& held = Held();
  if (held.empty()) return;
  HeldUse h = std::move(held.back());
  held.pop_back();
  Release(h);
}

// Ends the newest bracket of this handle on the calling thread, even if others were opened since;
// Drop takes the newest of any handle.
void MEM7_Drop(unsigned long handle) {
  std::vector<HeldUse>& held = Held();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->handle == handle) {
      HeldUse h = std::move(*it);
      // A reverse iterator's base() lies one element further on, so the next one's base() is the
      // entry itself.
      held.erase(std::next(it).base());
      Release(h);
      return;
    }
  }
}

// ---------------------------------------------------------------- LinkedList

LinkedList::LinkedList(void (*deleter)(void*)) : deleter_(deleter) {}

LinkedList::~LinkedList() {
  Node* n = head_;
  while (n != nullptr) {
    Node* next = n->next;
    if (deleter_ != nullptr) deleter_(n->element);
    delete n;
    n = next;
  }
}

int LinkedList::AddEntry(void* element) {
  if (element == nullptr) return 1;
  Node* n = new Node{element, tail_, nullptr};
  if (tail_ != nullptr)
    tail_->next = n;
  else
    head_ = n;
  tail_ = n;
  ++count_;
  return 0;
}

// Unlinks the first match without calling the deleter, so the element stays the caller's; the
// deleter runs only for what the list still holds when destroyed.
int LinkedList::RemoveEntry(void* element) {
  for (Node* n = head_; n != nullptr; n = n->next) {
    if (n->element == element) {
      if (n->prev != nullptr)
        n->prev->next = n->next;
      else
        head_ = n->next;
      if (n->next != nullptr)
        n->next->prev = n->prev;
      else
        tail_ = n->prev;
      delete n;
      --count_;
      return 0;
    }
  }
  return 1;
}

// After Remove the walk goes on from the saved successor: with A, B, C, removing B makes the next
// call return C. Past the end it keeps returning null until Reset.
void* LinkedListIter::Next() {
  if (list_ == nullptr) return nullptr;
  LinkedList::Node* n;
  if (!started_) {
    n = list_->head_;
    started_ = true;
  } else if (removed_) {
    n = next_;
  } else {
    n = current_ != nullptr ? current_->next : nullptr;
  }
  removed_ = false;
  current_ = n;
  return n != nullptr ? n->element : nullptr;
}

// Takes out the element Next returned last, at most once per Next. During a walk use this, not
// RemoveEntry, on the current element: the iterator would keep a pointer to the deleted node.
void LinkedListIter::Remove() {
  if (list_ == nullptr || current_ == nullptr || removed_) return;
  LinkedList::Node* n = current_;
  next_ = n->next;
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    list_->head_ = n->next;
  if (n->next != nullptr)
    n->next->prev = n->prev;
  else
    list_->tail_ = n->prev;
  --list_->count_;
  delete n;
  current_ = nullptr;
  removed_ = true;
}

void LinkedListIter::Reset() {
  current_ = nullptr;
  next_ = nullptr;
  started_ = false;
  removed_ = false;
}

// ---------------------------------------------------------------- TableManager

TableManager::TableManager(const char* application, const char* tableName)
    : application_(application != nullptr ? application : ""),
      table_(tableName != nullptr ? tableName : "") {
  OSV1_CreateLock(&lock_);
}

TableManager::~TableManager() { OSV1_DestroyLock(&lock_); }

unsigned long TableManager::Shutdown(unsigned long) { return 0; }

unsigned long TableManager::RegisterWithManager(TableManager* manager) {
  // Registers the manager passed in, not this object.
  return qvn::fwcore::Framework::instance().registerManager(manager);
}
