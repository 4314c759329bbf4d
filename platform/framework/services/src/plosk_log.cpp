#include "plosk_log.h"

#include <atomic>
#include <mutex>

#include "internal.h"
#include "osk_time.h"
#include "osv1.h"

namespace qvn::fw {
namespace {

struct LogSink {
  std::mutex mu;  // orders sequence numbers, the ring and the file
  std::uint64_t seq = 0;
  detail::RecentRing<LogEntry> recent{1000};
  detail::LineTarget target;
  detail::ObserverList<LogEntry> observers;
  std::once_flag configured;
};

LogSink& Sink() {
  static auto* s = new LogSink;  // used until the very end of the process
  return *s;
}

void ConfigureFromEnv(LogSink& s) {
  s.target.SetPath(OSV1_GetEnv("QVN_FW_LOGFILE", "qvnagent.log"));
}

void EnsureConfigured(LogSink& s) {
  std::call_once(s.configured, [&] { ConfigureFromEnv(s); });
}

// One line per entry: line breaks inside a text become blanks.
std::string OneLine(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

std::vector<LogEntry> RecentLog(std::uint64_t afterSeq, std::size_t max) {
  auto& s = Sink();
  std::lock_guard<std::mutex> lk(s.mu);
  return s.recent.Since(afterSeq, max);
}

int AddLogObserver(LogObserver observer) { return Sink().observers.Add(std::move(observer)); }

void RemoveLogObserver(int id) { Sink().observers.Remove(id); }

void SetLogFile(const std::string& path) {
  auto& s = Sink();
  std::call_once(s.configured, [] {});
  s.target.SetPath(path);
}

std::string LogFilePath() {
  auto& s = Sink();
  EnsureConfigured(s);
  return s.target.Describe();
}

namespace detail {
void ReloadLogSettings() {
  auto& s = Sink();
  std::call_once(s.configured, [] {});
  ConfigureFromEnv(s);
}
}  // namespace detail

}  // namespace qvn::fw

void PLOSK_insert_log(const char* id, const char* text, const char* origin) {
  using namespace qvn::fw;
  auto& s = Sink();
  EnsureConfigured(s);
  LogEntry e;
  e.id = OneLine(id);
  e.text = OneLine(text);
  e.origin = OneLine(origin);
  {
    // Time, sequence number and file order agree: all taken under the lock.
    std::lock_guard<std::mutex> lk(s.mu);
    const auto now = Now();
    e.timestamp = FormatTimeStamp(now);
    e.seq = ++s.seq;
    std::string line = FormatReadableTime(now);
    line += ' ';
    line += e.id;
    line += ' ';
    line += e.origin;
    line += ": ";
    line += e.text;
    line += '\n';
    s.recent.Push(e);
    s.target.Write(line);
  }
  s.observers.Notify(e);
}
