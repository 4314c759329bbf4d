// The SAP side's monitoring alerts: one store behind "/VANTOR/ORQ_ALERTS"
// and "/VANTOR/ORQ_R3_ACTION".
//
// "/VANTOR/ORQ_ALERTS" lists every open alert and, for a while after an alert
// went away, a deletion row: the alert with alerttime "9999999999999999",
// which tells the agent to drop it from its cache. An alert that changes gets
// a later alerttime, so the agent replaces and pushes it again.
//
// Actions ("/VANTOR/ORQ_R3_ACTION"), by their first word:
//   CLOSE1 <number>   close the alert with that aluniqnum
//   RESET1 <number>   reset (acknowledge) it; it leaves the open alerts too
//   CLOSEA            close every open alert of the subnode the call names
// Each closed alert gives one result row: action, message, returncode 0 and
// returnvalu "<SID> <number>" (the number in characters 5-14). CLOSEA ends
// with a row whose number is blank. An alert that is not open gives
// returncode 4, an action that is not understood returncode 8.
#pragma once

#include "demo_gen.h"
#include "record_buf.h"
#include "sim_time.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qvn::sapsim {

using FieldList = std::vector<std::pair<std::string, std::string>>;

class AlertStore {
 public:
  explicit AlertStore(std::vector<SimSubnode> subnodes);

  struct Result {
    bool ok = false;
    std::string error;
    int32_t number = 0;  // aluniqnum
  };

  // A new open alert. Fields are alert columns by name, plus "node" (the
  // subnode; default the first one). Unset columns get defaults; aluniqnum
  // is assigned unless given (then it must not be in use).
  Result add(const FieldList& fields, SimTime now);
  // Sets columns of an open alert and gives it a later alerttime (unless
  // the fields set alerttime themselves).
  Result change(int32_t number, const FieldList& fields, SimTime now);
  // Ends an open alert: it leaves the list and a deletion row is kept.
  bool remove(int32_t number, SimTime now);

  // The rows of "/VANTOR/ORQ_ALERTS" (agent layout): open alerts of the
  // subnode ("" = all), oldest first, then the deletion rows still kept.
  std::vector<std::string> rows(const std::string& subnode, SimTime now);
  // Open alerts (agent layout), oldest first.
  std::vector<std::string> open() const;

  // One action; the result rows of "/VANTOR/ORQ_R3_ACTION" (agent layout,
  // originnode and sysid of `sn`).
  std::vector<std::string> act(const SimSubnode& sn, const std::string& action, SimTime now);

  // The collector period reported in every alert row (seconds).
  void setPeriod(int32_t seconds);
  int32_t period() const;
  // How long deletion rows are listed.
  void setDeletionRetention(std::chrono::seconds s);

 private:
  struct Tombstone {
    SimTime until;
    std::string bytes;
  };
  const SimSubnode* subnode(const std::string& name) const;
  std::string nextStamp(const std::string& previous, SimTime now) const;
  bool applyFields(RecordBuf& row, const FieldList& fields, std::string& error) const;
  void endLocked(size_t index, SimTime now);
  std::string actionRow(const SimSubnode& sn, const std::string& action, const std::string& message,
                        int32_t rc, const std::string& number) const;

  std::vector<SimSubnode> subnodes_;
  mutable std::mutex m_;
  std::vector<std::string> open_;  // alert records
  std::vector<Tombstone> deleted_;
  int32_t nextNumber_ = 1000;
  int32_t period_ = 60;
  std::chrono::seconds retention_{600};
};

}  // namespace qvn::sapsim
