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
#include "history_store.h"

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

  HistoryStores history;

  mutable std::mutex namesMu;
  AgentNames names;
  std::vector<SubnodeEntry> subnodes;
};

}  // namespace qvn::fwcore
