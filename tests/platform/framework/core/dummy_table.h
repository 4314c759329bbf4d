// A small table bound to the framework the way the agent's tables are: a
// manager, a request class with a fixed-width record, the exception test per
// column, AddData and the push (EventArrived / AddDataToEvent).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plosk.h"

// Binds a fixed-width record to the framework through a request and its manager. Rows reach a
// request in two ways: TakeSample pulls the ones stored per subnode, and AddDataToEvent pushes the
// caller's rows into each open request. Both go through AddData, where CheckForException decides
// whether a row is inserted. The mutex mu guards the stored rows, while lock() covers the walk
// over the requests. A request uses its manager through owner up to its destructor, so the manager
// has to outlive it.
struct dummy_data_t {
  char originnode[64];
  int sampleno;
  int rowno;
  char name[12];
  int value;
  char text[20];
};
// The fields add up without padding: 64+4+4+12+4+20 = 108. A changed field fails the build here
// instead of shifting the offsets that kDummyColumns repeats by hand.
static_assert(sizeof(dummy_data_t) == 108);
static_assert(offsetof(dummy_data_t, name) == 72 && offsetof(dummy_data_t, value) == 84 &&
              offsetof(dummy_data_t, text) == 88);

inline const ColumnInfo kDummyColumns[] = {
    {"originnode", 0, 64, 9}, {"sampleno", 64, 4, 3}, {"rowno", 68, 4, 3},
    {"name", 72, 12, 9},      {"value", 84, 4, 3},    {"text", 88, 20, 12},
};
// Same order as kDummyColumns, since ColumnIsException uses one index for both.
inline const char* const kDummyUpper[] = {"ORIGINNODE", "SAMPLENO", "ROWNO",
                                          "NAME",       "VALUE",    "TEXT"};

// One filter as the request saw it through GetFilterInfo.
struct SeenFilter {
  short op;
  std::string column;
  std::string bytes;
};

class DummyManager;

class DummyRequest : public plosk {
 public:
  DummyRequest(RequestDetail* d, ContextInfo* c, DummyManager* m);
  ~DummyRequest() override;

  void PrintSelf() override {}
  void TakeSample() override;
  unsigned NumColumns() override { return 6; }
  unsigned GetColumnInfo(ColumnInfo* info, int index) override {
    if (index < 0 || index >= 6) return 0x21060007;
    *info = kDummyColumns[index];
    return 0;
  }
  unsigned ColumnIsException(char* row, char* column, _IntfOper op, char* value) override {
    for (int i = 0; i < 6; ++i) {
      if (std::strcmp(column, kDummyUpper[i]) != 0) continue;
      const ColumnInfo& c = kDummyColumns[i];
      if (c.type == 3) {
        int v;
        // Copied out because row is plain bytes with no promise of int alignment.
        std::memcpy(&v, row + c.offset, 4);
        return static_cast<unsigned>(IsException(op, v, value));
      }
      // The width goes along because a full column has no terminating zero.
      return static_cast<unsigned>(IsException(op, row + c.offset, value, c.size));
    }
    return 0;
  }

  unsigned AddData(dummy_data_t* rowsIn, int n) {
    unsigned long result = 0;
    for (int i = 0; i < n && result == 0; ++i) {
      char* r = reinterpret_cast<char*>(rowsIn + i);
      // A row that fails the test is passed over without an error; the first failed insert ends
      // the loop and is returned.
      if (CheckForException(r) != 0) result = InsertRow(r);
    }
    return static_cast<unsigned>(result);
  }

  DummyManager* owner;
  std::vector<SeenFilter> seenFilters;    // of the last sample
  std::vector<std::string> seenSubnodes;  // of the last sample
  int historyType = 0;
  std::atomic<bool> inTakeSample{false};
};

class DummyManager : public TableManager {
 public:
  explicit DummyManager(const char* table = "QVNDUMMY") : TableManager("QVN", table) {}

  plosk* CreatePlosk(RequestDetail* d, ContextInfo* c) override {
    auto* r = new DummyRequest(d, c, this);
    // The request is fully built here, but the caller has not received it yet.
    if (onCreate) onCreate(r);
    return r;
  }

  // The push of the binding: every open request under the manager's lock.
  unsigned AddDataToEvent(dummy_data_t* rowsIn, int n) {
    unsigned long result = 0;
    lock();
    PloskListIter it(this);
    while (plosk* p = it.Next()) {
      plosk::UseHandle(p->handle);
      static_cast<DummyRequest*>(p)->AddData(rowsIn, n);
      // A failure doesn't stop the push to the remaining requests; the last nonzero result is
      // returned, so 0, 5, 0 gives 5.
      if (unsigned long r = p->Dispatch(); r != 0) result = r;
      p->count = 0;
      plosk::Drop();
    }
    unlock();
    return static_cast<unsigned>(result);
  }

  // Rows each subnode answers with (origin node filled in by the sample).
  void SetRows(const std::string& subnode, std::vector<dummy_data_t> rowsOf) {
    std::lock_guard<std::mutex> lk(mu);
    data[subnode] = std::move(rowsOf);
  }
  // Returns a copy, so the caller walks the rows without holding mu; an unknown subnode gives no
  // rows.
  std::vector<dummy_data_t> RowsOf(const std::string& subnode) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = data.find(subnode);
    return it != data.end() ? it->second : std::vector<dummy_data_t>{};
  }

  unsigned long Shutdown(unsigned long reason) override {
    ++shutdowns;
    return TableManager::Shutdown(reason);
  }

  std::atomic<int> shutdowns{0};
  std::function<void(DummyRequest*)> onCreate;  // runs inside CreatePlosk
  std::function<void(DummyRequest*)> onSample;  // runs inside TakeSample, before the rows
  std::atomic<int> alive{0};
  std::mutex mu;
  std::map<std::string, std::vector<dummy_data_t>> data;
};

inline DummyRequest::DummyRequest(RequestDetail* d, ContextInfo* c, DummyManager* m)
    : plosk(d, c, m), owner(m) {
  rowSize = sizeof(dummy_data_t);
  allocSize = 2;
  historyType = IsHistoryRequest();
  ++m->alive;
}

inline DummyRequest::~DummyRequest() { --owner->alive; }

inline void DummyRequest::TakeSample() {
  inTakeSample = true;
  count = 0;
  seenFilters.clear();
  seenSubnodes.clear();
  // Starts the walk at the first filter again, so each sample records the full set.
  ResetFilterIndex();
  PWZ1_FILTERINFO* f = nullptr;
  while (GetFilterInfo(&f) == 0)
    seenFilters.push_back(
        {f->operator_, f->columnName, std::string(f->value, static_cast<size_t>(f->valueLen))});
  if (owner->onSample) owner->onSample(this);
  ResetGetSubnode();
  // An empty name ends the list.
  for (const char* s = GetSubnode(); *s != '\0'; s = GetSubnode()) {
    seenSubnodes.push_back(s);
    // Each row is a copy, so filling in the origin node leaves the stored rows unchanged.
    for (dummy_data_t r : owner->RowsOf(s)) {
      // Blanks first, then the name without its terminator: "SAP-A" is followed by 59 blanks.
      std::memset(r.originnode, ' ', sizeof r.originnode);
      std::memcpy(r.originnode, s, std::strlen(s));
      AddData(&r, 1);
    }
  }
  inTakeSample = false;
}

// Zeroing first makes equal arguments give identical bytes, which matters when rows are compared
// as hex. The name is cut at 12 bytes and padded with blanks ("ALPHA" gets 7), while text is cut
// at 20 and padded with zeros.
inline dummy_data_t DummyRow(const std::string& name, int value, const std::string& text = "") {
  dummy_data_t r;
  std::memset(&r, 0, sizeof r);
  std::memset(r.name, ' ', sizeof r.name);
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
  r.value = value;
  std::memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text));
  return r;
}
