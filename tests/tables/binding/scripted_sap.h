// A scripted SAP side for table tests: it stands in for orq_data as the row
// cursor of the tables and answers each result set from a handler per
// function module, serialising result sets like the real SAP-call lock.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent_messages.h"
#include "clock_testing.h"
#include "osk_time.h"
#include "scripted_cursor.h"
#include "qvnmain.h"

namespace qvn::testing {

struct SapCall {
  std::string function;
  std::string p1, p2, p3, p4;
};

struct SapAnswer {
  std::vector<std::string> rows;  // raw record bytes
  int endRc = 1;                  // 1 end of set, or a failure code
};

class ScriptedSap {
 public:
  using Handler = std::function<SapAnswer(const SapCall&)>;

  static ScriptedSap& instance() {
    static ScriptedSap* sap = new ScriptedSap;
    return *sap;
  }

  void install() { qvn::collect::SetRowCursorForTests(&ScriptedSap::cursor); }
  void uninstall() { qvn::collect::SetRowCursorForTests(nullptr); }

  void on(const std::string& function, Handler handler) {
    std::lock_guard<std::mutex> guard(dataLock_);
    handlers_[function] = std::move(handler);
  }
  void clear() {
    std::lock_guard<std::mutex> guard(dataLock_);
    handlers_.clear();
    calls_.clear();
  }
  std::vector<SapCall> calls(const std::string& function = "") const {
    std::lock_guard<std::mutex> guard(dataLock_);
    std::vector<SapCall> out;
    for (const auto& c : calls_)
      if (function.empty() || c.function == function) out.push_back(c);
    return out;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> guard(dataLock_);
    calls_.clear();
  }
  // Whether some thread is inside a result set (holds the call lock).
  bool setInProgress() {
    if (!setLock_.try_lock()) return true;
    setLock_.unlock();
    return false;
  }

  static int cursor(const char* function, char* row, int rowlen, const char* p1, const char* p2,
                    const char* p3, const char* p4) {
    return instance().next(function, row, rowlen, p1, p2, p3, p4);
  }

 private:
  struct Current {
    bool inSet = false;
    SapAnswer answer;
    size_t index = 0;
  };
  static Current& current() {
    thread_local Current c;
    return c;
  }

  int next(const char* function, char* row, int rowlen, const char* p1, const char* p2,
           const char* p3, const char* p4) {
    Current& cur = current();
    if (!cur.inSet) {
      setLock_.lock();
      SapCall call{function, p1 ? p1 : "", p2 ? p2 : "", p3 ? p3 : "", p4 ? p4 : ""};
      Handler handler;
      {
        std::lock_guard<std::mutex> guard(dataLock_);
        calls_.push_back(call);
        auto it = handlers_.find(function);
        if (it != handlers_.end()) handler = it->second;
      }
      cur.answer = handler ? handler(call) : SapAnswer{};
      cur.index = 0;
      cur.inSet = true;
    }
    if (cur.index < cur.answer.rows.size()) {
      const std::string& r = cur.answer.rows[cur.index++];
      std::memset(row, 0, static_cast<size_t>(rowlen));
      std::memcpy(row, r.data(), std::min(r.size(), static_cast<size_t>(rowlen)));
      return 0;
    }
    int rc = cur.answer.endRc;
    cur.inSet = false;
    cur.answer = {};
    setLock_.unlock();
    return rc;
  }

  mutable std::mutex dataLock_;
  std::mutex setLock_;
  std::map<std::string, Handler> handlers_;
  std::vector<SapCall> calls_;
};

// Raw bytes of a record built by `fill` from zeros.
template <class Rec, class Fill>
std::string MakeRow(Fill fill) {
  Rec rec;
  std::memset(&rec, 0, sizeof rec);
  fill(rec);
  return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
}

// `text` blank-padded to `width`.
inline std::string Padded(const std::string& text, size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

inline void PutText(char* field, size_t width, const std::string& text, char pad = ' ') {
  std::memset(field, pad, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Replaces the agent's subnode list.
inline void SetSubNodes(const std::vector<std::pair<std::string, int>>& entries) {
  std::lock_guard<std::mutex> guard(SubNodesLock);
  std::memset(SubNodes, 0, sizeof SubNodes);
  for (size_t i = 0; i < entries.size() && i < QVN_MAX_SUBNODES; ++i) {
    std::snprintf(SubNodes[i].name, sizeof SubNodes[i].name, "%s", entries[i].first.c_str());
    SubNodes[i].active = entries[i].second;
  }
}

// Freezes the framework clock an hour after the previous call's time: far
// from any earlier situation sample of a table, so that the next situation
// sample's first subnode gets the backslash.
inline void NextHourClock() {
  static const auto base = std::chrono::system_clock::now();
  static int hours = 0;
  qvn::fw::SetTestClock(base + std::chrono::hours(++hours));
}

inline void ClearAgentMessages() {
  agent_message.clear(0);
  agent_message.clear(1);
}

}  // namespace qvn::testing
