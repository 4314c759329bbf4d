// In-process test harness of the agent framework, for GoogleTest.
//
//   qvn::fwtest::Harness h;                    // fresh framework state
//   h.Register(&myManager);                    // or h.RunLoader(LoadAgents)
//   h.AddSubnode("SAP-A");
//   qvn::fwtest::RequestSpec spec;  spec.table = "QVNALERTS"; ...
//   unsigned req = h.Open(spec);
//   auto rows = h.Sample(req);                 // rows of one sample
//   h.WaitForPushes(req, 1, 2s);  h.Pushes(req);
//   h.LogLines();  h.Messages();  h.TraceLines();
//   h.FreezeClock(t);  h.AdvanceClock(5s);
//
// Samples run on the calling thread through the same path wexmain uses (use
// lock, TakeSample, Dispatch, situation result). StartLoop runs wexmain itself
// on a thread of its own (with the client port off unless QVN_FW_PORT is set)
// and StopLoop ends it through OSK_Shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework.h"
#include "osk_time.h"
#include "plosk.h"
#include "plosk_log.h"
#include "trc1.h"
#include "tunms.h"

namespace qvn::fwtest {

using qvn::fwcore::ColumnCopy;
using qvn::fwcore::Delivery;
using qvn::fwcore::DeliveryKind;
using qvn::fwcore::RequestSpec;
using qvn::fwcore::SituationResult;

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // ---- tables and subnodes
  unsigned long Register(TableManager* manager);
  // Calls the loader on this thread, as wexmain does before any request.
  unsigned RunLoader(unsigned (*loader)());
  // Registers and sends a subnode, as the agent's start-up does.
  void AddSubnode(const std::string& name, const std::string& product = "ST",
                  const std::string& version = "620");

  // ---- requests
  // Opens a request; throws std::runtime_error with the framework's message
  // when it is refused.
  unsigned Open(const RequestSpec& spec);
  // Same, returning 0 and the message instead of throwing.
  unsigned TryOpen(const RequestSpec& spec, std::string* error);
  // One sample on this thread; returns the rows it dispatched (each rowSize
  // bytes). Throws std::runtime_error when the request is not open.
  std::vector<std::string> Sample(unsigned handle);
  bool Close(unsigned handle);
  plosk* Object(unsigned handle) const;
  std::vector<ColumnCopy> Columns(const std::string& table) const;

  // ---- what the requests dispatched (collected since the harness was made)
  std::vector<Delivery> Deliveries(unsigned handle) const;
  // Lets go of the deliveries collected so far (and of the rows they hold).
  void ForgetDeliveries();
  std::vector<std::string> Pushes(unsigned handle) const;  // rows of pushes, in order
  // Waits (bounded) until `count` pushed rows reached the request.
  bool WaitForPushes(unsigned handle, size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` rows were dispatched by samples of any request of the table.
  bool WaitForSampleRows(const std::string& table, size_t count,
                         std::chrono::milliseconds timeout) const;
  std::vector<Delivery> TableDeliveries(const std::string& table) const;
  // Waits (bounded) until `pred` holds for everything dispatched so far.
  bool WaitForDeliveries(const std::function<bool(const std::vector<Delivery>&)>& pred,
                         std::chrono::milliseconds timeout) const;
  std::optional<SituationResult> LastSituation(unsigned handle) const;
  std::vector<std::string> RaisedNodes(unsigned handle) const;

  // ---- services (collected since the harness was made)
  std::vector<qvn::fw::LogEntry> LogLines() const;
  std::vector<qvn::fw::OperatorMessage> Messages() const;
  std::vector<qvn::fw::TraceRecord> TraceLines() const;
  // True when a log line / message / trace line whose text contains `needle`
  // arrived within the timeout.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool WaitForMessage(const std::string& needle, std::chrono::milliseconds timeout) const;
  bool WaitForTrace(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Sets trace flags of a unit (or pattern) for the harness's lifetime.
  void SetTraceFlags(const std::string& unit, unsigned mask);

  // ---- the framework clock
  void FreezeClock(qvn::fw::FwClock::time_point t);
  void AdvanceClock(std::chrono::milliseconds d);
  void ResetClock();

  // ---- wexmain on a thread of its own
  void StartLoop(unsigned (*loader)() = nullptr);
  // OSK_Shutdown(1) and waits for wexmain to return; its result.
  int StopLoop();
  // Waits until the loop's wexmain returned on its own (e.g. after a signal).
  bool WaitForLoopEnd(std::chrono::milliseconds timeout);
  bool LoopRunning() const;

  // A column of a row as text (character columns up to the first NUL, without
  // trailing blanks) or, for an integer column, as its decimal value.
  static std::string Field(const std::string& row, const ColumnCopy& column);
  std::string Field(const std::string& table, const std::string& row,
                    const std::string& column) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qvn::fwtest
