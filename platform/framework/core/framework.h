// The framework's inner API: registered tables, open requests, sampling,
// deliveries to watchers, situation results, history stores, subnodes and
// names. Used by wexmain, the client port and the test harness; agent code
// uses plosk.h and osk.h only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plosk.h"

namespace qvn::fwcore {

// What an opener asks for. Empty `subnodes` means every subnode registered
// (and sent) when the request is opened. A situation whose name begins
// "UADVISOR_" collects history: without an explicit history type it gets 1;
// an explicit one, 0 too, is kept.
struct RequestSpec {
  std::string name;  // label (schedule entry, client); free text
  std::string table;
  std::vector<std::string> subnodes;
  std::vector<RequestFilter> filters;
  std::vector<RequestThreshold> thresholds;
  int samptype = 0;
  std::string sitname;
  int historyType = 0;
  bool historyTypeGiven = false;  // historyType was asked for (hist=), not left to the default
  int interval = 0;               // seconds; 0 = one sample (scheduled requests)
};

enum class DeliveryKind { Sample, Push };

// Memory of a request's rows, shared by reference count between the request
// and the deliveries of its rows: a watcher keeps the rows it is handed
// without a copy of them, and the request writes into memory that a delivery
// still holds only after it has taken memory of its own. Row arrays from
// qvn::mem::kMappedBlock bytes on are blocks of qvn_blocks.h (grown in place,
// kept for the next sample that follows closely); smaller ones come from
// malloc.
class SharedRows {
 public:
  SharedRows() = default;
  SharedRows(const SharedRows& other) noexcept;
  SharedRows(SharedRows&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedRows& operator=(SharedRows other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~SharedRows() { reset(); }

  char* data() const;
  size_t capacity() const;  // bytes
  explicit operator bool() const { return rep_ != nullptr; }
  // Whether another holder shares the memory.
  bool shared() const;
  // Gives up this holder's share.
  void reset() noexcept;
  // Makes room for `bytes` bytes of which the first `used` are kept: in
  // place (or moved without a copy) when no one else holds the memory,
  // otherwise in memory of its own. false when memory cannot be had (the
  // memory is then as it was).
  bool resize(size_t used, size_t bytes);

 private:
  struct Rep;
  Rep* rep_ = nullptr;
};

// Rows a request handed over in one Dispatch.
struct Delivery {
  unsigned handle = 0;
  std::string table;
  std::string requestName;
  DeliveryKind kind = DeliveryKind::Sample;
  long sampleNo = 0;  // the request's sample count when dispatched
  int samptype = 0;
  std::string timestamp;  // 16-character framework time stamp
  int rowSize = 0;
  int rowCount = 0;
  // rowCount rows, rowSize bytes each, from `first` on; `data` keeps them:
  // they are the request's own rows, not a copy.
  SharedRows data;
  const char* first = nullptr;
  const char* row(int i) const {
    return first + static_cast<size_t>(i) * static_cast<size_t>(rowSize);
  }
};

// Called for every delivery it watches. It runs on the dispatching thread
// while the request's use lock (and, for a push, the agent's locks) are held:
// it must only copy what it needs and return; it must not call the framework.
using Watcher = std::function<void(const Delivery&)>;

// Result of one situation sample (or push) of a request: the origin nodes of
// the rows that passed the request's thresholds, in row order, each once.
struct SituationResult {
  unsigned handle = 0;
  std::string table;
  std::string sitname;
  DeliveryKind kind = DeliveryKind::Sample;
  long sampleNo = 0;
  std::string timestamp;
  std::vector<std::string> raisedNodes;
};

struct ColumnCopy {
  std::string name;
  short offset = 0;
  short size = 0;
  short type = 0;
};

struct TableEntry {
  std::string application;
  std::string table;
  TableManager* manager = nullptr;
  std::vector<ColumnCopy> columns;  // empty while unknown
  int rowSize = 0;                  // 0 while unknown
};

struct SubnodeEntry {
  std::string name;
  std::string product;
  std::string version;
  std::vector<std::string> affinities;
  bool sent = false;  // OSK_Subnode_SendRequest has been called since
};

struct RequestInfo {
  unsigned handle = 0;
  RequestSpec spec;
  long samples = 0;
};

struct AgentNames {
  std::string hostname, subsystemId, separator = ":", nodeType, product, version;
  std::vector<std::string> affinities;
  std::string nodeName() const;  // "<subsystem id><sep><host name><sep><node type>"
};

// Where history rows go (history_store.h).
class HistoryStores;

class Framework {
 public:
  static Framework& instance();

  // ---- tables
  unsigned long registerManager(TableManager* manager);
  std::vector<TableEntry> tables() const;
  bool table(const std::string& name, TableEntry* out) const;

  // ---- requests
  // Opens a request: checks the request's fields, calls CreatePlosk on the calling thread
  // with no lock held and puts the request into the manager's list. Returns the
  // handle, or 0 with *error naming what is wrong.
  unsigned open(const RequestSpec& spec, std::string* error);
  // Takes one sample on the calling thread: waits for the request's use lock,
  // clears the row count, TakeSample, Dispatch, situation result, PrintSelf.
  // false with *error when the request is not open.
  bool sample(unsigned handle, std::string* error = nullptr);
  // Destroys the request (waits for a running sample or push of it). false when
  // the handle is not open.
  bool close(unsigned handle);
  void closeAll();
  std::vector<RequestInfo> requests() const;
  bool request(unsigned handle, RequestInfo* out) const;
  // The request object, for tests that look at its fields; null when closed.
  plosk* object(unsigned handle) const;

  // ---- deliveries
  // Watches one request (handle != 0) or every request of a table (handle 0,
  // table given) or everything (handle 0, table ""). Returns an id.
  int addWatcher(unsigned handle, const std::string& table, Watcher watcher);
  // After this returns the watcher is not running and will not run again.
  void removeWatcher(int id);

  // ---- situations
  std::vector<SituationResult> situations(std::size_t max = 200) const;
  bool lastSituation(unsigned handle, SituationResult* out) const;

  // ---- history stores: written at each delivery of a history request,
  // read by the client port
  HistoryStores& history();

  // ---- subnodes and names (osk.h keeps them here)
  int registerSubnode(SubnodeEntry entry);
  void sendSubnodes();
  std::vector<SubnodeEntry> subnodes(bool sentOnly = true) const;
  AgentNames names() const;
  void setName(int which, const std::string& value);  // 0 host 1 subsystem 2 sep 3 node type
  void setProduct(const std::string& product, const std::string& version);
  void addAffinity(const std::string& affinity);

  // Forgets tables, requests (closing them), watchers, situations, subnodes,
  // names and the stop request. Defined only in the tests' support library
  // (tests/support/framework_testing.cpp).
  void resetForTests();

  // Used by plosk (Dispatch, UseHandle); not for other callers.
  void deliver(RequestSlot* slot, int firstRow, int endRow, DeliveryKind kind);
  std::shared_ptr<RequestSlot> findSlotForUse(unsigned handle) const;

 private:
  Framework() = default;
  struct Impl;
  Impl& impl() const;
};

// Lets the calling thread know which request's use lock it holds, so that a
// UseHandle of the same request on that thread (a push from inside its own
// sample) is reported instead of deadlocking.
void NoteUseLockHeld(RequestSlot* slot, bool held);

// ---- text form of requests (schedule file, client)
//
// One request per line, tokens separated by blanks; a token is key=value, the
// value may be double-quoted ("..." with \" and \\). Keys:
//   table=NAME          the table (required)
//   name=LABEL          a label (schedule: the entry's name; default "line N")
//   type=report|situation|history
//                       report: sample type 0; situation: sample type 1;
//                       history: history collection (history type 1 unless
//                       hist= says otherwise)
//   sit=NAME            situation name (implies type=situation)
//   hist=0|1|2          history type (1 agent's host, 2 central server)
//   interval=SECONDS    seconds between samples (0 = one sample)
//   subnodes=A,B,...    requested subnodes, in order ("*" or absent: all)
//   filter=COLUMN:OP:VALUE       a filter, in the order given (repeatable)
//   threshold=COLUMN:OP:VALUE    a threshold predicate (repeatable)
//   OP is EQ NE GT GE LT LE (any case) or its code 0..5; VALUE is the rest of
//   the token (it may contain ":"). An integer column's value is a decimal
//   number.
// Keys a caller allows besides these (e.g. the client's "samples=") are left
// in *extra.
struct ParsedRequest {
  RequestSpec spec;
  std::vector<std::pair<std::string, std::string>> extra;
};
// Splits a line into tokens (quotes honoured). false with *error for an
// unterminated quote.
bool SplitTokens(const std::string& line, std::vector<std::string>* tokens, std::string* error);
bool ParseRequestTokens(const std::vector<std::string>& tokens,
                        const std::vector<std::string>& extraKeys, ParsedRequest* out,
                        std::string* error);
bool ParseOperator(const std::string& text, short* op);
const char* OperatorName(int op);

// Schedule file: the lines above, "#" comments and blank lines skipped.
// Each well-formed line is opened (and then sampled every interval seconds by
// wexmain); each malformed one gives an error naming its line and entry, and
// the others still apply.
struct ScheduleEntry {
  int line = 0;
  RequestSpec spec;
};
void ParseSchedule(const std::string& text, std::vector<ScheduleEntry>* entries,
                   std::vector<std::string>* errors);

// The framework's log origin and ids of its own entries.
inline constexpr const char* kFrameworkOrigin = "Framework";

}  // namespace qvn::fwcore
