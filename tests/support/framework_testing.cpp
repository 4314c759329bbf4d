// The framework's reset between the "agents" of one test program (declared in
// framework.h, used by the in-process harness): linked only into tests.
#include "framework_impl.h"

namespace qvn::fwcore {

void Framework::resetForTests() {
  closeAll();
  Impl& s = impl();
  {
    std::lock_guard<std::mutex> lk(s.tablesMu);
    s.tables.clear();
  }
  {
    std::lock_guard<std::mutex> lk(s.watchMu);
    s.watchers.clear();
  }
  {
    std::lock_guard<std::mutex> lk(s.sitMu);
    s.situations.clear();
    s.lastSituation.clear();
  }
  s.history.Reset();
  {
    std::lock_guard<std::mutex> lk(s.namesMu);
    s.names = AgentNames{};
    s.subnodes.clear();
  }
  ResetStopRequest();
}

}  // namespace qvn::fwcore
