// Registered tables, open requests, sampling, deliveries, situation results,
// history stores, subnodes and names.
#include "framework.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "core_internal.h"
#include "framework_impl.h"
#include "osk_time.h"
#include "osv1.h"
#include "plosk_log.h"
#include "qvn_blocks.h"
#include "qvn_records.h"
#include "trc1.h"

namespace qvn::fwcore {

namespace {

bool ValidSubnodeName(const std::string& name, std::string* error) {
  if (name.empty()) {
    *error = "empty subnode name";
    return false;
  }
  if (name.size() > 63) {
    *error = "subnode name longer than 63 characters: " + name.substr(0, 63) + "...";
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      *error = "subnode name with a control character";
      return false;
    }
  }
  return true;
}

void Log(const char* id, const std::string& text) {
  PLOSK_insert_log(id, text.c_str(), kFrameworkOrigin);
}

}  // namespace

TRC1_BLOCK& FrameworkTrace() {
  static TRC1_BLOCK block{"qvnframework"};
  return block;
}

std::string ToUpper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ParseInteger(const char* text, long long* out) {
  if (text == nullptr) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(start, &end, 10);
  if (errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = v;
  return true;
}

std::string OriginNodeOf(const char* row, int rowSize) {
  size_t n = 0;
  const size_t width = static_cast<size_t>(std::min(rowSize, 64));
  while (n < width && row[n] != '\0') ++n;
  while (n > 0 && row[n - 1] == ' ') --n;
  return std::string(row, n);
}

std::vector<ColumnCopy> ColumnsOf(plosk* p) {
  std::vector<ColumnCopy> out;
  if (p == nullptr) return out;
  const unsigned n = p->NumColumns();
  for (unsigned i = 0; i < n && i < 10000; ++i) {
    ColumnInfo ci{nullptr, 0, 0, 0};
    if (p->GetColumnInfo(&ci, static_cast<int>(i)) != 0) break;
    out.push_back({ci.name != nullptr ? ci.name : "", ci.offset, ci.size, ci.type});
  }
  return out;
}

const ColumnCopy* FindColumn(const std::vector<ColumnCopy>& columns, const std::string& name) {
  for (const ColumnCopy& c : columns) {
    if (c.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(c.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &c;
  }
  return nullptr;
}

bool EncodeFilterValue(const std::vector<ColumnCopy>& columns, const RequestFilter& filter,
                       std::string* bytes, std::string* error) {
  if (filter.oper < EQ || filter.oper > LE) {
    *error = "filter on " + ToUpper(filter.column) + ": operator code " +
             std::to_string(filter.oper) + " is none of 0..5";
    return false;
  }
  if (filter.raw) {
    *bytes = filter.value;
    return true;
  }
  const ColumnCopy* c = FindColumn(columns, filter.column);
  if (c == nullptr) {
    *error = "filter on " + ToUpper(filter.column) + ": no such column";
    return false;
  }
  if (c->type == 3) {
    long long v = 0;
    if (!ParseInteger(filter.value.c_str(), &v) || v < INT_MIN || v > INT_MAX) {
      *error = "filter on " + ToUpper(filter.column) + ": \"" + filter.value +
               "\" is not a 4-byte integer";
      return false;
    }
    const int iv = static_cast<int>(v);
    bytes->assign(reinterpret_cast<const char*>(&iv), sizeof iv);
    return true;
  }
  *bytes = filter.value;
  return true;
}

bool CheckThreshold(const std::vector<ColumnCopy>& columns, const RequestThreshold& t,
                    std::string* error) {
  if (t.oper < EQ || t.oper > LE) {
    *error = "threshold on " + ToUpper(t.column) + ": operator code " +
             std::to_string(static_cast<int>(t.oper)) + " is none of 0..5";
    return false;
  }
  const ColumnCopy* c = FindColumn(columns, t.column);
  if (c == nullptr) {
    *error = "threshold on " + ToUpper(t.column) + ": no such column";
    return false;
  }
  long long v = 0;
  if (c->type == 3 && !ParseInteger(t.value.c_str(), &v)) {
    *error = "threshold on " + ToUpper(t.column) + ": \"" + t.value + "\" is not a whole number";
    return false;
  }
  return true;
}

std::string AgentNames::nodeName() const {
  return subsystemId + separator + hostname + separator + nodeType;
}

// ---------------------------------------------------------------- state

namespace {

// A large sample's answer and row array are blocks of their own
// (qvn_blocks.h), not heap memory. A block freed is kept as it is for the
// next large sample; one that no sample took within this pause after it was
// freed (the gap from the end of one sample to the next one's need of it,
// however long SAP took to answer) is handed back by the blocks' own thread,
// whether or not anything samples: the kernel may take its pages whenever it
// needs memory, and the next large sample reuses whatever it left instead of
// faulting in fresh memory. The pause is shorter than the shortest interval
// a request can have (a second), so a table sampled on its own interval
// holds nothing the system cannot take between its samples; the samples of
// one round of requests, or of a report over many subnodes, follow each
// other far more closely. (The heap is not trimmed: the large buffers are
// no longer in it, and trimming it would only make the next sample fault in
// again the small memory it reuses.)
constexpr std::chrono::milliseconds kTrimPause{500};

// Blocks handed back and not taken by a large sample within this time are
// unmapped: one large report does not leave its memory mapped (and, until
// the kernel needs it, resident) for good, while a table sampled every
// minute still finds its blocks.
constexpr std::chrono::minutes kForgetHandedBack{2};

}  // namespace

Framework& Framework::instance() {
  static Framework* fw = [] {
    mem::handBackUnused(kTrimPause, kForgetHandedBack);
    return new Framework;
  }();
  return *fw;
}

Framework::Impl& Framework::impl() const {
  static Impl* impl = new Impl;
  return *impl;
}

HistoryStores& Framework::history() { return impl().history; }

std::shared_ptr<RequestSlot> FindSlot(unsigned handle) {
  return Framework::instance().findSlotForUse(handle);
}

// ---------------------------------------------------------------- tables

unsigned long Framework::registerManager(TableManager* manager) {
  if (manager == nullptr) return PLOSK_E_NULLMANAGER;
  TableEntry e;
  e.application = manager->GetApplication();
  e.table = manager->GetTable();
  e.manager = manager;
  if (const qvn::TableDesc* d = qvn::findTable(e.table); d != nullptr && e.table == d->tableName) {
    for (const qvn::ColumnDesc& c : d->record.columnList())
      e.columns.push_back({c.name, c.offset, c.size, c.type});
    e.rowSize = d->record.recordSize;
  }
  Impl& s = impl();
  {
    std::lock_guard<std::mutex> lk(s.tablesMu);
    for (const TableEntry& t : s.tables) {
      if (t.table == e.table) {
        Log("FWK1010E",
            "table " + e.table + " is registered already; the second manager is refused");
        return PLOSK_E_DUPTABLE;
      }
    }
    s.tables.push_back(std::move(e));
  }
  TRC1_BLOCK& trc = FrameworkTrace();
  if (TRC1_Flags(&trc) & 0x01)
    TRC1_Printf(&trc, TRC1_POS, "registered table %s", manager->GetTable());
  return PLOSK_OK;
}

std::vector<TableEntry> Framework::tables() const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.tablesMu);
  return s.tables;
}

bool Framework::table(const std::string& name, TableEntry* out) const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.tablesMu);
  for (const TableEntry& t : s.tables) {
    if (t.table == name || ToUpper(name) == t.table) {
      if (out != nullptr) *out = t;
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- requests

std::shared_ptr<RequestSlot> Framework::findSlotForUse(unsigned handle) const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.reqMu);
  auto it = s.requests.find(handle);
  return it != s.requests.end() ? it->second : nullptr;
}

namespace {

// Checks filters and thresholds against the table's columns and turns the
// filter values into the bytes the table will read.
bool PrepareDetail(const std::vector<ColumnCopy>& columns, const std::string& table,
                   RequestDetail* detail, std::string* error) {
  for (RequestFilter& f : detail->filters) {
    std::string bytes;
    if (!EncodeFilterValue(columns, f, &bytes, error)) {
      *error = table + ": " + *error;
      return false;
    }
    f.value = bytes;
    f.raw = true;
  }
  for (const RequestThreshold& t : detail->thresholds) {
    if (!CheckThreshold(columns, t, error)) {
      *error = table + ": " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

unsigned Framework::open(const RequestSpec& spec, std::string* error) {
  std::string dummy;
  if (error == nullptr) error = &dummy;
  TableEntry entry;
  if (spec.table.empty()) {
    *error = "no table given";
    return 0;
  }
  if (!table(spec.table, &entry)) {
    *error = "no table " + spec.table + " is registered";
    return 0;
  }
  if (spec.samptype != 0 && spec.samptype != 1) {
    *error = "sample type " + std::to_string(spec.samptype) + " is neither 0 nor 1";
    return 0;
  }
  if (spec.interval < 0 || spec.interval > 31 * 24 * 3600) {
    *error =
        "interval " + std::to_string(spec.interval) + " is out of range (0 .. 2678400 seconds)";
    return 0;
  }
  RequestDetail detail;
  detail.application = entry.application;
  detail.table = entry.table;
  detail.filters = spec.filters;
  detail.thresholds = spec.thresholds;
  detail.samptype = spec.samptype;
  detail.sitname = spec.samptype == 1 ? spec.sitname : std::string();
  detail.historyType = spec.historyType;
  // A "UADVISOR_" situation collects history at the agent unless the opener
  // chose a type itself (hist=0 included).
  if (!spec.historyTypeGiven && detail.historyType == 0 && spec.samptype == 1 &&
      detail.sitname.rfind("UADVISOR_", 0) == 0)
    detail.historyType = 1;
  if (detail.historyType < 0 || detail.historyType > 2) {
    *error = "history type " + std::to_string(spec.historyType) + " is none of 0, 1, 2";
    return 0;
  }
  detail.interval = spec.interval;
  if (spec.subnodes.empty()) {
    for (const SubnodeEntry& n : subnodes(true)) detail.subnodes.push_back(n.name);
  } else {
    for (const std::string& n : spec.subnodes) {
      if (!ValidSubnodeName(n, error)) return 0;
      detail.subnodes.push_back(n);
    }
  }
  const bool columnsKnown = !entry.columns.empty();
  if (columnsKnown && !PrepareDetail(entry.columns, entry.table, &detail, error)) return 0;

  Impl& s = impl();
  auto slot = std::make_shared<RequestSlot>();
  {
    std::lock_guard<std::mutex> lk(s.reqMu);
    do {
      ++s.nextHandle;
    } while (s.nextHandle == 0 || s.requests.count(s.nextHandle) != 0);
    slot->handle = s.nextHandle;
    slot->ident = ++s.nextIdent;
  }
  slot->spec = spec;
  slot->spec.table = entry.table;
  slot->spec.subnodes = detail.subnodes;
  slot->historyType = detail.historyType;
  slot->manager = entry.manager;
  ContextInfo ctx;
  ctx.handle = slot->handle;
  ctx.ident = slot->ident;
  ctx.slot = slot.get();

  // CreatePlosk runs with no framework lock held: a table may push into its
  // own open requests from inside it.
  plosk* p = nullptr;
  try {
    p = entry.manager->CreatePlosk(&detail, &ctx);
  } catch (const std::exception& e) {
    *error = entry.table + ": CreatePlosk failed: " + e.what();
    return 0;
  } catch (...) {
    *error = entry.table + ": CreatePlosk failed";
    return 0;
  }
  if (p == nullptr) {
    *error = entry.table + ": the table made no request object";
    return 0;
  }
  if (p->fwState() == nullptr || p->fwState()->slot != slot.get()) {
    delete p;
    *error = entry.table + ": the request object was not made with the framework's context";
    return 0;
  }
  std::vector<ColumnCopy> columns = ColumnsOf(p);
  if (!columns.empty()) {
    std::lock_guard<std::mutex> lk(s.tablesMu);
    for (TableEntry& t : s.tables) {
      if (t.table == entry.table) {
        t.columns = columns;
        t.rowSize = p->rowSize;
      }
    }
  }
  if (!columnsKnown) {
    std::string err;
    RequestDetail check = detail;
    if (!PrepareDetail(columns, entry.table, &check, &err)) {
      delete p;
      *error = err;
      return 0;
    }
  }
  slot->obj = p;
  slot->listed = p;
  {
    std::lock_guard<std::mutex> lk(s.reqMu);
    s.requests[slot->handle] = slot;
  }
  entry.manager->lock();
  entry.manager->ploskList.AddEntry(p);
  entry.manager->unlock();

  TRC1_BLOCK& trc = FrameworkTrace();
  if (TRC1_Flags(&trc) & 0x01)
    TRC1_Printf(&trc, TRC1_POS,
                "opened request %u on %s (samptype %d, situation \"%s\", history %d, interval %d)",
                slot->handle, entry.table.c_str(), detail.samptype, detail.sitname.c_str(),
                detail.historyType, detail.interval);
  return slot->handle;
}

namespace {

// A request keeps a small row array for its next sample, but one that held
// a large result gives it back: hundreds of requests sampled once a minute
// must not each hold their largest result between samples. (A watcher that
// was handed the rows holds them until it lets go.)
constexpr size_t kKeptRowArrayBytes = 16 * 1024;

void ReleaseLargeRowArray(plosk& p) {
  if (p.rows == nullptr || p.allocated <= 0 || p.rowSize <= 0) return;
  const size_t bytes = static_cast<size_t>(p.allocated) * static_cast<size_t>(p.rowSize);
  if (bytes <= kKeptRowArrayBytes) return;
  const int used = std::max(p.count, 0);
  if (static_cast<size_t>(used) * static_cast<size_t>(p.rowSize) <= kKeptRowArrayBytes) {
    // A small result in an array reserved after a large one: keep it small.
    ResizeRowArray(p, static_cast<size_t>(std::max(used, 1)));
    return;
  }
  p.fwState()->reserveRows = used;
  // A block goes to the keep of qvn_blocks.h, for the next large sample
  // (see kTrimPause).
  DropRowArray(p);
}

void ReserveRowArray(plosk& p) {
  // Taken once: only a sample that gives its array back asks for the next.
  // Without it the sample grows its array as before.
  PloskState& st = *p.fwState();
  const int rows = std::exchange(st.reserveRows, 0);
  st.reserveAtFirstRow = p.rows == nullptr && p.rowSize > 0 ? std::max(rows, 0) : 0;
}

}  // namespace

bool Framework::sample(unsigned handle, std::string* error) {
  std::shared_ptr<RequestSlot> slot = findSlotForUse(handle);
  if (!slot) {
    if (error != nullptr) *error = "no open request " + std::to_string(handle);
    return false;
  }
  std::lock_guard<std::mutex> use(slot->use);
  plosk* p = slot->obj;
  if (slot->closed || p == nullptr) {
    if (error != nullptr) *error = "request " + std::to_string(handle) + " is closed";
    return false;
  }
  NoteUseLockHeld(slot.get(), true);
  slot->pushing = false;
  slot->raised.clear();
  ++slot->sampleNo;
  p->count = 0;
  p->fwState()->dispatchedUpTo = 0;
  ReserveRowArray(*p);
  try {
    p->TakeSample();
  } catch (const std::exception& e) {
    Log("FWK1011E", std::string(p->table) + ": sample of request " + std::to_string(handle) +
                        " failed: " + e.what());
  } catch (...) {
    Log("FWK1011E",
        std::string(p->table) + ": sample of request " + std::to_string(handle) + " failed");
  }
  p->Dispatch();
  if (p->samptype == 1) {
    SituationResult r;
    r.handle = handle;
    r.table = p->table;
    r.sitname = p->sitname;
    r.kind = DeliveryKind::Sample;
    r.sampleNo = slot->sampleNo;
    char ts[OSK_TIMESTAMP_SIZE];
    OSK_GenerateTimeStamp(ts, 0);
    r.timestamp = ts;
    r.raisedNodes = slot->raised;
    Impl& s = impl();
    std::lock_guard<std::mutex> lk(s.sitMu);
    s.lastSituation[handle] = r;
    s.situations.push_back(std::move(r));
    while (s.situations.size() > 1000) s.situations.pop_front();
  }
  try {
    p->PrintSelf();
  } catch (...) {
  }
  ReleaseLargeRowArray(*p);
  ++slot->samples;
  NoteUseLockHeld(slot.get(), false);
  return true;
}

bool Framework::close(unsigned handle) {
  std::shared_ptr<RequestSlot> slot = findSlotForUse(handle);
  if (!slot) return false;
  // Out of the manager's list first, so that no push reaches it any more, then
  // out of the registry; then wait for a sample that still runs.
  slot->manager->lock();
  slot->manager->ploskList.RemoveEntry(slot->listed);
  slot->manager->unlock();
  Impl& s = impl();
  {
    std::lock_guard<std::mutex> lk(s.reqMu);
    s.requests.erase(handle);
  }
  plosk* p = nullptr;
  {
    std::lock_guard<std::mutex> use(slot->use);
    p = slot->obj;
    slot->obj = nullptr;
    slot->closed = true;
  }
  if (p == nullptr) return false;
  try {
    delete p;
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lk(s.sitMu);
    s.lastSituation.erase(handle);
  }
  TRC1_BLOCK& trc = FrameworkTrace();
  if (TRC1_Flags(&trc) & 0x01) TRC1_Printf(&trc, TRC1_POS, "closed request %u", handle);
  return true;
}

void Framework::closeAll() {
  std::vector<unsigned> handles;
  {
    Impl& s = impl();
    std::lock_guard<std::mutex> lk(s.reqMu);
    for (auto& [h, slot] : s.requests) handles.push_back(h);
  }
  for (unsigned h : handles) close(h);
}

std::vector<RequestInfo> Framework::requests() const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.reqMu);
  std::vector<RequestInfo> out;
  for (auto& [h, slot] : s.requests) out.push_back({h, slot->spec, slot->samples.load()});
  return out;
}

bool Framework::request(unsigned handle, RequestInfo* out) const {
  std::shared_ptr<RequestSlot> slot = findSlotForUse(handle);
  if (!slot) return false;
  if (out != nullptr) *out = {handle, slot->spec, slot->samples.load()};
  return true;
}

plosk* Framework::object(unsigned handle) const {
  std::shared_ptr<RequestSlot> slot = findSlotForUse(handle);
  if (!slot) return nullptr;
  std::lock_guard<std::mutex> use(slot->use);
  return slot->obj;
}

// ---------------------------------------------------------------- deliveries

int Framework::addWatcher(unsigned handle, const std::string& table, Watcher watcher) {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.watchMu);
  const int id = s.nextWatcher++;
  s.watchers.push_back({id, handle, table, std::move(watcher)});
  return id;
}

void Framework::removeWatcher(int id) {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.watchMu);
  s.watchers.erase(std::remove_if(s.watchers.begin(), s.watchers.end(),
                                  [id](const Impl::WatcherEntry& w) { return w.id == id; }),
                   s.watchers.end());
}

namespace {

// Hands `d` the `bytes` bytes of rows at `base`, which lie in the request's
// row array: a share of its memory, so the rows are not copied. false when
// they could not be had.
bool ShareRows(plosk& p, const char* base, size_t bytes, Delivery* d) {
  PloskState& st = *p.fwState();
  if (p.rows == st.rowMemory.data()) {
    d->data = st.rowMemory;
    d->first = base;
    st.rowsLent = true;
    return true;
  }
  // Rows the table keeps in memory of its own are copied.
  SharedRows copy;
  if (!copy.resize(0, bytes)) return false;
  std::memcpy(copy.data(), base, bytes);
  d->first = copy.data();
  d->data = std::move(copy);
  return true;
}

}  // namespace

void Framework::deliver(RequestSlot* slot, int firstRow, int endRow, DeliveryKind kind) {
  plosk* p = slot->obj;
  if (p == nullptr || p->rows == nullptr || p->rowSize <= 0 || endRow <= firstRow) return;
  Impl& s = impl();
  Delivery d;
  d.handle = slot->handle;
  d.table = p->table;
  d.requestName = slot->spec.name;
  d.kind = kind;
  d.sampleNo = slot->sampleNo;
  d.samptype = p->samptype;
  char ts[OSK_TIMESTAMP_SIZE];
  OSK_GenerateTimeStamp(ts, 0);
  d.timestamp = ts;
  d.rowSize = p->rowSize;
  d.rowCount = endRow - firstRow;
  const char* base = p->rows + static_cast<size_t>(firstRow) * static_cast<size_t>(p->rowSize);
  const size_t bytes = static_cast<size_t>(d.rowCount) * static_cast<size_t>(p->rowSize);
  // The rows are read where the request holds them; watchers are handed a
  // share of the request's row memory, not a copy.
  auto row = [&](int i) { return base + static_cast<size_t>(i) * static_cast<size_t>(d.rowSize); };

  if (slot->historyType == 1 || slot->historyType == 2)
    s.history.Append(slot->historyType, d.table, d.timestamp, d.handle, d.sampleNo, base, d.rowSize,
                     d.rowCount);

  if (p->samptype == 1) {
    std::vector<std::string> nodes;
    for (int i = 0; i < d.rowCount; ++i) {
      std::string n = OriginNodeOf(row(i), d.rowSize);
      if (n.empty()) continue;
      if (kind == DeliveryKind::Sample) {
        if (std::find(slot->raised.begin(), slot->raised.end(), n) == slot->raised.end())
          slot->raised.push_back(n);
      } else if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) {
        nodes.push_back(n);
      }
    }
    if (kind == DeliveryKind::Push) {
      SituationResult r;
      r.handle = d.handle;
      r.table = d.table;
      r.sitname = p->sitname;
      r.kind = kind;
      r.sampleNo = d.sampleNo;
      r.timestamp = d.timestamp;
      r.raisedNodes = std::move(nodes);
      std::lock_guard<std::mutex> lk(s.sitMu);
      s.situations.push_back(std::move(r));
      while (s.situations.size() > 1000) s.situations.pop_front();
    }
  }

  std::lock_guard<std::mutex> lk(s.watchMu);
  for (const Impl::WatcherEntry& w : s.watchers) {
    const bool match =
        w.handle != 0 ? w.handle == d.handle : (w.table.empty() || w.table == d.table);
    if (!match) continue;
    if (!d.data && !ShareRows(*p, base, bytes, &d)) return;
    w.fn(d);
  }
}

// ---------------------------------------------------------------- situations

std::vector<SituationResult> Framework::situations(std::size_t max) const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.sitMu);
  std::vector<SituationResult> out;
  const size_t n = std::min(max, s.situations.size());
  out.assign(s.situations.end() - static_cast<long>(n), s.situations.end());
  return out;
}

bool Framework::lastSituation(unsigned handle, SituationResult* out) const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.sitMu);
  auto it = s.lastSituation.find(handle);
  if (it == s.lastSituation.end()) return false;
  if (out != nullptr) *out = it->second;
  return true;
}

// ---------------------------------------------------------------- subnodes, names

int Framework::registerSubnode(SubnodeEntry entry) {
  std::string error;
  if (!ValidSubnodeName(entry.name, &error)) return 1;
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  for (SubnodeEntry& n : s.subnodes) {
    if (n.name == entry.name) {
      entry.sent = n.sent;
      n = std::move(entry);
      return 0;
    }
  }
  entry.sent = false;
  s.subnodes.push_back(std::move(entry));
  return 0;
}

void Framework::sendSubnodes() {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  for (SubnodeEntry& n : s.subnodes) n.sent = true;
}

std::vector<SubnodeEntry> Framework::subnodes(bool sentOnly) const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  std::vector<SubnodeEntry> out;
  for (const SubnodeEntry& n : s.subnodes)
    if (n.sent || !sentOnly) out.push_back(n);
  return out;
}

AgentNames Framework::names() const {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  return s.names;
}

void Framework::setName(int which, const std::string& value) {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  switch (which) {
    case 0:
      s.names.hostname = value;
      break;
    case 1:
      s.names.subsystemId = value;
      break;
    case 2:
      s.names.separator = value;
      break;
    case 3:
      s.names.nodeType = value;
      break;
    default:
      break;
  }
}

void Framework::setProduct(const std::string& product, const std::string& version) {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  s.names.product = product;
  s.names.version = version;
}

void Framework::addAffinity(const std::string& affinity) {
  Impl& s = impl();
  std::lock_guard<std::mutex> lk(s.namesMu);
  s.names.affinities.push_back(affinity);
}

}  // namespace qvn::fwcore
