// Support of the period-window table tests: a cursor that records what each
// result set was asked with (function module, row length, origin node and
// the three arguments) in front of the scripted SAP side, and one request of
// a table sampled directly, as the framework would.
#pragma once

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvn06agt.h"
#include "qvn07agt.h"
#include "qvn08agt.h"
#include "qvn10agt.h"
#include "qvn14agt.h"
#include "qvn16agt.h"
#include "qvn17agt.h"
#include "qvn20agt.h"
#include "qvn29agt.h"
#include "qvn31agt.h"
#include "qvn36agt.h"
#include "qvn37agt.h"
#include "qvn38agt.h"
#include "qvn39agt.h"
#include "qvn41agt.h"
#include "qvn43agt.h"
#include "qvn45agt.h"
#include "scripted_sap.h"

namespace qvn::testing {

struct RecordedCall {
  std::string function;
  int rowlen = 0;
  std::string origin;               // text of the first argument
  std::array<std::string, 3> args;  // texts of the other three ("" for none)
  std::string firstArgBytes;        // QVNOUTPUT: the 5 bytes of its spool number area
};

class PeriodSap {
 public:
  static void Install() {
    ScriptedSap::instance().clear();
    ScriptedSap::instance().install();
    qvn::collect::SetRowCursorForTests(&PeriodSap::Cursor);
    ClearAgentMessages();
    Clear();
  }
  static void Uninstall() {
    ScriptedSap::instance().uninstall();
    ClearAgentMessages();
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(lock());
    calls().clear();
  }
  // The calls recorded by this thread's samples since the last Take.
  static std::vector<RecordedCall> Take() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<RecordedCall> out;
    const auto self = std::this_thread::get_id();
    for (auto& c : calls())
      if (c.second == self) out.push_back(std::move(c.first));
    std::erase_if(calls(), [&](const auto& c) { return c.second == self; });
    return out;
  }

 private:
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<RecordedCall, std::thread::id>>& calls() {
    static std::vector<std::pair<RecordedCall, std::thread::id>> c;
    return c;
  }
  static int Cursor(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                    const char* p3, const char* p4) {
    thread_local bool inSet = false;
    if (!inSet) {
      RecordedCall call;
      call.function = function;
      call.rowlen = rowlen;
      call.origin = p1 ? p1 : "";
      const char* args[3] = {p2, p3, p4};
      for (int i = 0; i < 3; ++i) call.args[i] = args[i] ? args[i] : "";
      if (call.function == "/VANTOR/ORQ_OUTPUT" && p2) call.firstArgBytes.assign(p2, 5);
      std::lock_guard<std::mutex> guard(lock());
      calls().emplace_back(std::move(call), std::this_thread::get_id());
    }
    int rc = ScriptedSap::cursor(function, row, rowlen, p1, p2, p3, p4);
    inSet = rc == 0;
    return rc;
  }
};

struct Sampled {
  std::vector<RecordedCall> calls;
  std::vector<std::string> rows;  // raw records
};

// One request of a table, made and sampled as the framework does.
template <class Agent>
class Request {
 public:
  explicit Request(const RequestDetail& detail)
      : detail_(detail), agent_(&detail_, nullptr, nullptr) {
    agent_.TakeSampleConstructor();
  }
  Sampled Sample() {
    PeriodSap::Take();
    agent_.TakeSample();
    Sampled s;
    s.calls = PeriodSap::Take();
    const size_t size = sizeof(typename Agent::Record);
    for (int i = 0; i < agent_.count; ++i)
      s.rows.emplace_back(agent_.rows + static_cast<size_t>(i) * size, size);
    return s;
  }
  Agent& agent() { return agent_; }

 private:
  RequestDetail detail_;
  Agent agent_;
};

}  // namespace qvn::testing
