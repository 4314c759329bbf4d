// The framework's state (framework.cpp), for the units that work on it
// directly: framework.cpp and the tests' reset of it
// (tests/support/framework_testing.cpp).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_internal.h"
#include "framework.h"
#include "osk_time.h"
#include "refusal_log.h"

namespace qvn::fwcore {

struct Framework::Impl {
  mutable std::mutex tablesMu;
  std::vector<TableEntry> tables;

  mutable std::mutex reqMu;
  std::map<unsigned, std::shared_ptr<RequestSlot>> requests;
  unsigned nextHandle = 0;
  unsigned nextIdent = 0x10000;

  struct WatcherEntry {
    int id;
    unsigned handle;
    std::string table;
    Watcher fn;
  };
  mutable std::mutex watchMu;
  std::vector<WatcherEntry> watchers;
  int nextWatcher = 1;

  mutable std::mutex sitMu;
  std::deque<SituationResult> situations;
  std::map<unsigned, SituationResult> lastSituation;

  std::mutex histMu;
  std::map<std::string, size_t> histRows;  // rows in each store written to (under histMu)
  // What refuses a store, by the log line that says it (under histMu).
  std::map<std::string, RateBoundLog<qvn::fw::FwClock>> histRefusals;

  mutable std::mutex namesMu;
  AgentNames names;
  std::vector<SubnodeEntry> subnodes;
};

}  // namespace qvn::fwcore
