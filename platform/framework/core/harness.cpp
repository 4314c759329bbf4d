/*
 * Records what the process-wide framework dispatches, logs, sends as messages and traces, and lets
 * a test drive it and look at the result. The constructor resets the framework and then registers
 * four observers; each appends to the shared State under one mutex and wakes the waiters. The
 * getters copy from those records and the waits test a predicate over them, so what arrived before
 * a wait began counts too. Requests go straight to Framework::instance(), so a second harness made
 * meanwhile resets the framework under the first. The main loop's thread has a mutex and a
 * condition variable of its own.
 */
#include "harness.h"

#include <condition_variable>
#include <cstring>
#include <stdexcept>

#include "clock_testing.h"
#include "core_internal.h"
#include "osk.h"

namespace qvn::fwtest {

using qvn::fwcore::Framework;

struct Harness::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Entry i here and entry i of deliveredOn describe the same delivery: both are appended to and
  // cleared under one hold of mu.
  std::vector<Delivery> deliveries;
  std::vector<std::thread::id> deliveredOn;  // the dispatching thread of each delivery
  std::vector<qvn::fw::LogEntry> log;
  std::vector<qvn::fw::OperatorMessage> messages;
  std::vector<qvn::fw::TraceRecord> trace;
  int watcher = 0, logObserver = 0, msgObserver = 0, traceObserver = 0;
  std::string traceSpecBefore;
  bool traceChanged = false;

  // Guards the loop fields below, apart from mu, so waiting for the loop's end does not hold up
  // the observers. Before the first start loopRunning and loopEnded are both false; loopEnded then
  // stays true from wexmain's return until the next StartLoop.
  std::mutex loopMu;
  std::thread loop;
  bool loopRunning = false;
  bool loopEnded = false;
  int loopResult = 0;
  std::condition_variable loopCv;

  // Runs `pred` with mu held, so it must read the vectors directly: a getter that locks mu again
  // would deadlock. At the timeout the result is what `pred` says then.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, timeout, pred);
  }
};

Harness::Harness() : state_(std::make_shared<State>()) {
  Framework::instance().resetForTests();
  qvn::fw::ResetClock();
  std::weak_ptr<State> weak = state_;
  // The callbacks hold this bare pointer and do not keep the State alive; the destructor takes
  // them out before state_ is released.
  State* s = state_.get();
  s->watcher = Framework::instance().addWatcher(0, "", [s](const Delivery& d) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->deliveries.push_back(d);
    s->deliveredOn.push_back(std::this_thread::get_id());
    s->cv.notify_all();
  });
  s->logObserver = qvn::fw::AddLogObserver([s](const qvn::fw::LogEntry& e) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->log.push_back(e);
    s->cv.notify_all();
  });
  s->msgObserver = qvn::fw::AddMessageObserver([s](const qvn::fw::OperatorMessage& m) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->messages.push_back(m);
    s->cv.notify_all();
  });
  s->traceObserver = qvn::fw::AddTraceObserver([s](const qvn::fw::TraceRecord& r) {
    std::lock_guard<std::mutex> lk(s->mu);
    s->trace.push_back(r);
    s->cv.notify_all();
  });
}

Harness::~Harness() {
  // The loop is ended first, while the observers it may still call are registered.
  if (LoopRunning()) StopLoop();
  {
    std::lock_guard<std::mutex> lk(state_->loopMu);
    // A loop that returned by itself leaves a joinable thread, and destroying that would terminate
    // the process. Joining under loopMu cannot deadlock: loopRunning was seen false, and the
    // thread clears it in its last hold of this lock.
    if (state_->loop.joinable()) state_->loop.join();
  }
  Framework::instance().closeAll();
  Framework::instance().removeWatcher(state_->watcher);
  qvn::fw::RemoveLogObserver(state_->logObserver);
  qvn::fw::RemoveMessageObserver(state_->msgObserver);
  qvn::fw::RemoveTraceObserver(state_->traceObserver);
  if (state_->traceChanged) qvn::fw::SetTraceSpec(state_->traceSpecBefore);
  Framework::instance().resetForTests();
  qvn::fw::ResetClock();
}

unsigned long Harness::Register(TableManager* manager) {
  return TableManager::RegisterWithManager(manager);
}

unsigned Harness::RunLoader(unsigned (*loader)()) { return loader != nullptr ? loader() : 0; }

void Harness::AddSubnode(const std::string& name, const std::string& product,
                         const std::string& version) {
  // A refusal throws before anything is sent.
  if (OSK_Subnode_Register_nAff(name.c_str(), product.c_str(), version.c_str(), 0) != 0)
    throw std::runtime_error("subnode refused: " + name);
  OSK_Subnode_SendRequest();
}

unsigned Harness::TryOpen(const RequestSpec& spec, std::string* error) {
  return Framework::instance().open(spec, error);
}

unsigned Harness::Open(const RequestSpec& spec) {
  std::string error;
  const unsigned h = Framework::instance().open(spec, &error);
  if (h == 0) throw std::runtime_error(error);
  return h;
}

// Notes how many deliveries exist, samples, then picks its own from those added since. With 5
// recorded before, a sample delivery of 2 rows at index 5 and a push at index 6 give 2 rows.
// ForgetDeliveries must not run meanwhile, since `before` is an index. The lock is released before
// sampling because the watcher takes mu on this same thread.
std::vector<std::string> Harness::Sample(unsigned handle) {
  size_t before = 0;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    before = state_->deliveries.size();
  }
  std::string error;
  if (!Framework::instance().sample(handle, &error)) throw std::runtime_error(error);
  // The sample's own deliveries were made on this thread; pushes and samples
  // of other threads may sit between them and are left out.
  std::vector<std::string> rows;
  std::lock_guard<std::mutex> lk(state_->mu);
  for (size_t i = before; i < state_->deliveries.size(); ++i) {
    const Delivery& d = state_->deliveries[i];
    if (d.handle != handle || d.kind != DeliveryKind::Sample) continue;
    if (state_->deliveredOn[i] != std::this_thread::get_id()) continue;
    for (int r = 0; r < d.rowCount; ++r)
      rows.emplace_back(d.row(r), static_cast<size_t>(d.rowSize));
  }
  return rows;
}

bool Harness::Close(unsigned handle) { return Framework::instance().close(handle); }

plosk* Harness::Object(unsigned handle) const { return Framework::instance().object(handle); }

// An unknown table gives an empty list, not an error.
std::vector<ColumnCopy> Harness::Columns(const std::string& table) const {
  qvn::fwcore::TableEntry t;
  if (!Framework::instance().table(table, &t)) return {};
  return t.columns;
}

std::vector<Delivery> Harness::Deliveries(unsigned handle) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<Delivery> out;
  for (const Delivery& d : state_->deliveries)
    if (d.handle == handle) out.push_back(d);
  return out;
}

void Harness::ForgetDeliveries() {
  // Declared before the lock, so it is destroyed after the unlock and the observers do not wait
  // while the rows are freed.
  std::vector<Delivery> gone;
  std::lock_guard<std::mutex> lk(state_->mu);
  gone.swap(state_->deliveries);
  state_->deliveredOn.clear();
}

std::vector<Delivery> Harness::TableDeliveries(const std::string& table) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<Delivery> out;
  for (const Delivery& d : state_->deliveries)
    if (d.table == table) out.push_back(d);
  return out;
}

std::vector<std::string> Harness::Pushes(unsigned handle) const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::vector<std::string> rows;
  for (const Delivery& d : state_->deliveries) {
    if (d.handle != handle || d.kind != DeliveryKind::Push) continue;
    for (int r = 0; r < d.rowCount; ++r)
      rows.emplace_back(d.row(r), static_cast<size_t>(d.rowSize));
  }
  return rows;
}

// Counts rows, not deliveries: pushes of 3 and 2 rows satisfy a count of 5. Rows dropped by
// ForgetDeliveries no longer count.
bool Harness::WaitForPushes(unsigned handle, size_t count,
                            std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] {
    size_t n = 0;
    for (const Delivery& d : state_->deliveries)
      if (d.handle == handle && d.kind == DeliveryKind::Push) n += static_cast<size_t>(d.rowCount);
    return n >= count;
  });
}

bool Harness::WaitForSampleRows(const std::string& table, size_t count,
                                std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] {
    size_t n = 0;
    for (const Delivery& d : state_->deliveries)
      if (d.table == table && d.kind == DeliveryKind::Sample) n += static_cast<size_t>(d.rowCount);
    return n >= count;
  });
}

// `pred` sees the live vector under the lock; it must not call the harness's getters for
// deliveries or keep references into the vector.
bool Harness::WaitForDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] { return pred(state_->deliveries); });
}

std::optional<SituationResult> Harness::LastSituation(unsigned handle) const {
  SituationResult r;
  if (!Framework::instance().lastSituation(handle, &r)) return std::nullopt;
  return r;
}

// Empty both when there is no result yet and when the result raised no node.
std::vector<std::string> Harness::RaisedNodes(unsigned handle) const {
  auto r = LastSituation(handle);
  return r ? r->raisedNodes : std::vector<std::string>{};
}

std::vector<qvn::fw::LogEntry> Harness::LogLines() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->log;
}

std::vector<qvn::fw::OperatorMessage> Harness::Messages() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->messages;
}

std::vector<qvn::fw::TraceRecord> Harness::TraceLines() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->trace;
}

// `needle` may be a part of the text or the whole message id; part of an id matches only if the
// text has it.
bool Harness::WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] {
    for (const auto& e : state_->log)
      if (e.text.find(needle) != std::string::npos || e.id == needle) return true;
    return false;
  });
}

bool Harness::WaitForMessage(const std::string& needle, std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] {
    for (const auto& m : state_->messages)
      if (m.text.find(needle) != std::string::npos || m.id == needle) return true;
    return false;
  });
}

bool Harness::WaitForTrace(const std::string& needle, std::chrono::milliseconds timeout) const {
  return state_->WaitFor(timeout, [&] {
    for (const auto& t : state_->trace)
      if (t.text.find(needle) != std::string::npos) return true;
    return false;
  });
}

void Harness::SetTraceFlags(const std::string& unit, unsigned mask) {
  // Saved at the first change only; a second call would otherwise save the altered spec as the one
  // to restore.
  if (!state_->traceChanged) {
    state_->traceSpecBefore = qvn::fw::TraceSpec();
    state_->traceChanged = true;
  }
  qvn::fw::SetTraceFlags(unit, mask);
}

void Harness::FreezeClock(qvn::fw::FwClock::time_point t) { qvn::fw::SetTestClock(t); }
void Harness::AdvanceClock(std::chrono::milliseconds d) { qvn::fw::AdvanceTestClock(d); }
void Harness::ResetClock() { qvn::fw::ResetClock(); }

void Harness::StartLoop(unsigned (*loader)()) {
  std::lock_guard<std::mutex> lk(state_->loopMu);
  if (state_->loopRunning) throw std::runtime_error("the loop runs already");
  // Reaps a loop that ended without StopLoop; assigning to a joinable thread would terminate the
  // process.
  if (state_->loop.joinable()) state_->loop.join();
  if (loader != nullptr) OSK_RegisterAgentLoader(loader);
  // Cleared before the thread starts, so an earlier stop does not carry over and a later one is
  // not wiped out.
  qvn::fwcore::ResetStopRequest();
  // Set while loopMu is held: even if wexmain returns at once, the thread can record its end only
  // after StartLoop lets go.
  state_->loopRunning = true;
  state_->loopEnded = false;
  State* s = state_.get();
  state_->loop = std::thread([s] {
    const int rc = wexmain(1, nullptr);
    std::lock_guard<std::mutex> lk2(s->loopMu);
    s->loopResult = rc;
    s->loopRunning = false;
    s->loopEnded = true;
    s->loopCv.notify_all();
  });
}

// With no thread to wait for it returns at once, with the last loop's result or 0 if none ran.
int Harness::StopLoop() {
  OSK_Shutdown(1);
  std::thread t;
  {
    std::unique_lock<std::mutex> lk(state_->loopMu);
    state_->loopCv.wait(lk, [&] { return state_->loopEnded || !state_->loop.joinable(); });
    // Taken out so that the join happens without loopMu.
    t.swap(state_->loop);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lk(state_->loopMu);
  return state_->loopResult;
}

// Without a loop ever started this waits out the timeout and returns false.
bool Harness::WaitForLoopEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(state_->loopMu);
  return state_->loopCv.wait_for(lk, timeout, [&] { return state_->loopEnded; });
}

bool Harness::LoopRunning() const {
  std::lock_guard<std::mutex> lk(state_->loopMu);
  return state_->loopRunning;
}

std::string Harness::Field(const std::string& row, const ColumnCopy& c) {
  // A column reaching past the row gives an empty string: offset 8 and size 4 need a row of 12
  // bytes. The sum is made in size_t, where two ints cannot overflow it.
  if (c.offset < 0 || c.size < 0 ||
      static_cast<size_t>(c.offset) + static_cast<size_t>(c.size) > row.size())
    return "";
  // Type 3 of another size is read as text. The copy avoids an unaligned read.
  if (c.type == 3 && c.size == 4) {
    int v;
    std::memcpy(&v, row.data() + c.offset, 4);
    return std::to_string(v);
  }
  // Stops at the column's end if there is no NUL: "AB", two blanks and a NUL give n = 4, then
  // "AB".
  size_t n = 0;
  while (n < static_cast<size_t>(c.size) && row[static_cast<size_t>(c.offset) + n] != '\0') ++n;
  std::string s = row.substr(static_cast<size_t>(c.offset), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// An unknown table ends in the same exception as an unknown column, as its column list is empty.
std::string Harness::Field(const std::string& table, const std::string& row,
                           const std::string& column) const {
  const std::vector<ColumnCopy> cols = Columns(table);
  const ColumnCopy* c = qvn::fwcore::FindColumn(cols, column);
  if (c == nullptr) throw std::runtime_error("no column " + column + " in " + table);
  return Field(row, *c);
}

}  // namespace qvn::fwtest
