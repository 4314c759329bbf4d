// Shared helpers of the SAP access library tests: environment scopes, capture
// of trace lines, log entries and operator messages, and a simulated SAP
// system on ephemeral loopback ports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plosk_log.h"
#include "sapaccess.h"
#include "sapaccess_testing.h"
#include "trc1.h"
#include "tunms.h"

#ifdef _WIN32
// The Windows C runtime has no setenv; an empty value removes the variable.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
// An empty value given to EnvScope::set therefore leaves the variable unset on Windows, while on
// POSIX systems it stays defined and empty. A test must not depend on the difference.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace sapaccess_test {

// The environment variables the library reads; every test starts with all of
// them unset.
inline const char* const kLibraryVariables[] = {"SAPSYSTEMNAME",
                                                "SAPHOST",
                                                "SAPHOST1",
                                                "SAPHOST2",
                                                "SAPHOST3",
                                                "SAPSYSTEMNUMBER",
                                                "SAPSYSTEMNUMBER2",
                                                "SAPSYSTEMNUMBER3",
                                                "SAPGATEWAY",
                                                "SAPGATEWAY1",
                                                "SAPGATEWAY2",
                                                "SAPGATEWAY3",
                                                "SAPGATEWAYSERVICE",
                                                "SAPGATEWAYSERVICE2",
                                                "SAPGATEWAYSERVICE3",
                                                "SAPCLIENT",
                                                "SAPUSER",
                                                "SAPPASSWORD",
                                                "SAPLANGUAGE",
                                                "SAPTRACE",
                                                "SAPCLOSERFC",
                                                "SAPLOGONGROUP",
                                                "SAPMSGSERVER",
                                                "SAPMSGSERVICE",
                                                "SAPROUTESTRING",
                                                "SAP_CODEPAGE",
                                                "QVNTRACE",
                                                "QVN_MSGBASE",
                                                "QVN_AGENTPATH",
                                                "QVNDATAFILE"};

// Sets and unsets variables; restores the old values when destroyed.
class EnvScope {
 public:
  // Goes through unset(), so the value each variable had before the test is recorded before it is
  // removed and the destructor can put it back.
  EnvScope() {
    for (const char* name : kLibraryVariables) unset(name);
  }
  // A variable that did not exist before is removed again rather than set to an empty string. Each
  // name occurs once in saved_, so no entry overwrites what another has restored.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  // The old value has to be remembered before setenv runs; afterwards getenv would return the
  // test's own value and the destructor would restore that.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Keeps the value from before the first change only. If SAPCLIENT was "100" and a test sets
  // "200" and then unsets it, the second call finds the name and returns, so "100" is what comes
  // back.
  void remember(const std::string& name) {
    for (const auto& s : saved_)
      if (s.first == name) return;
    const char* v = std::getenv(name.c_str());
    // nullopt records "was not set", which differs from "was set to an empty string". The value is
    // copied because a later setenv may invalidate the pointer that getenv returned.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Message {
  std::string id;
  std::vector<std::string> inserts;
};

// Collects every trace line, framework-log entry and operator message while
// it lives. Trace flags are set to `flags` for every unit.
class Capture {
 public:
  // The flags are written in hexadecimal behind the "*" unit, so the default gives "*=0x1ff". The
  // widest 32-bit value needs 12 characters and the terminator, well within the buffer.
  explicit Capture(unsigned flags = 0x1ff) {
    qvn::fw::SetTraceFile("");
    qvn::fw::SetLogFile("");
    qvn::fw::SetMessageFile(std::string());
    char spec[32];
    std::snprintf(spec, sizeof spec, "*=0x%x", flags);
    qvn::fw::SetTraceSpec(spec);
    // The three observers hold `this`, so the object must stay where it is until its destructor
    // has removed them. The mutex member already rules out copying. Each observer copies what it
    // needs under the lock, because another thread may be tracing or reading at that moment.
    traceId_ = qvn::fw::AddTraceObserver([this](const qvn::fw::TraceRecord& r) {
      std::lock_guard<std::mutex> hold(m_);
      trace_.push_back(r.text);
    });
    logId_ = qvn::fw::AddLogObserver([this](const qvn::fw::LogEntry& e) {
      std::lock_guard<std::mutex> hold(m_);
      log_.push_back({e.id, e.text, e.origin});
    });
    msgId_ = qvn::fw::AddMessageObserver([this](const qvn::fw::OperatorMessage& m) {
      std::lock_guard<std::mutex> hold(m_);
      messages_.push_back({m.id, m.inserts});
    });
  }
  // The observers go first, since they would otherwise write to destroyed members. The trace
  // specification is then set to a fixed value, not to the one in force before, so of two nested
  // captures the inner one changes the flags of the outer one when it ends.
  ~Capture() {
    qvn::fw::RemoveTraceObserver(traceId_);
    qvn::fw::RemoveLogObserver(logId_);
    qvn::fw::RemoveMessageObserver(msgId_);
    qvn::fw::SetTraceSpec("*=0x180");
  }
  // Returns a copy made under the lock, so the caller can walk through it while further lines
  // arrive.
  std::vector<std::string> trace() const {
    std::lock_guard<std::mutex> hold(m_);
    return trace_;
  }
  struct LogLine {
    std::string id, text, origin;
  };
  std::vector<LogLine> log() const {
    std::lock_guard<std::mutex> hold(m_);
    return log_;
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> hold(m_);
    return messages_;
  }
  // Messages with the identifier (without trailing blanks, e.g. "QVN0044").
  std::vector<Message> messages(const std::string& id) const {
    std::vector<Message> out;
    // Filters the copy returned by the overload without arguments, which takes the lock itself.
    // Locking m_ here as well would deadlock, as std::mutex is not recursive.
    for (const auto& m : messages())
      if (m.id == id) out.push_back(m);
    return out;
  }
  // The whole line has to be equal; tracedContaining() is the looser check.
  bool traced(const std::string& text) const {
    for (const auto& t : trace())
      if (t == text) return true;
    return false;
  }
  bool tracedContaining(const std::string& part) const { return countContaining(part) > 0; }
  // Counts lines, not occurrences: a line that holds the part twice adds one.
  int countContaining(const std::string& part) const {
    int n = 0;
    for (const auto& t : trace())
      if (t.find(part) != std::string::npos) ++n;
    return n;
  }
  // Takes three snapshots one after the other, so the text is grouped by kind and does not show
  // how trace lines, log entries and messages followed each other. The origin of a log entry is
  // left out.
  std::string all() const {
    std::string s;
    for (const auto& t : trace()) s += t + "\n";
    for (const auto& l : log()) s += l.id + " " + l.text + "\n";
    for (const auto& m : messages()) {
      s += m.id;
      for (const auto& i : m.inserts) s += " " + i;
      s += "\n";
    }
    return s;
  }
  // Empties all three lists under one lock and keeps the observers registered, so a test can look
  // at just what happens from here on.
  void clear() {
    std::lock_guard<std::mutex> hold(m_);
    trace_.clear();
    log_.clear();
    messages_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> trace_;
  std::vector<LogLine> log_;
  std::vector<Message> messages_;
  // Handles from the registration, needed by the destructor to remove exactly these observers.
  int traceId_ = 0, logId_ = 0, msgId_ = 0;
};

// Every test of the library: a clean environment and a clean library state.
class LibraryTest : public ::testing::Test {
 protected:
  // The env member has already unset the library's variables when this runs. The catalogue
  // variable is among them, so it is set again here, before the reset, and the library starts over
  // with it in place.
  void SetUp() override {
    env.set("QVN_MSGBASE", QVN_TEST_CATALOG);
    qvn::fw::SetTraceFile("");
    qvn::fw::SetLogFile("");
    qvn::fw::SetMessageFile(std::string());
    qvn_sapaccess_reset_for_tests();
  }
  // Runs before env is destroyed, so the library is reset while the test's variables still apply.
  void TearDown() override { qvn_sapaccess_reset_for_tests(); }
  EnvScope env;
};

}  // namespace sapaccess_test
