#include "plosk_log.h"

#include <atomic>
#include <mutex>

#include "internal.h"
#include "osk_time.h"
#include "osv1.h"

namespace qvn::fw {
namespace {

using LogSink = detail::RecordSink<LogEntry>;

LogSink& Sink() {
  static auto* s = new LogSink(1000);  // used until the very end of the process
  return *s;
}

void ConfigureFromEnv(LogSink& s) {
  // Unset: the agent's own directory, or no file; never the working
  // directory of whoever runs a program of the system.
  const char* path = OSV1_GetEnv("QVN_FW_LOGFILE");
  s.target.SetPath(path != nullptr ? std::string(path) : AgentDirectoryFile("qvnagent.log"));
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
  return Sink().Since(afterSeq, max);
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
  s.Emit(std::move(e), [](const LogEntry& r, FwClock::time_point now) {
    return FormatReadableTime(now) + ' ' + detail::EscapeControls(r.id) + ' ' +
           detail::EscapeControls(r.origin) + ": " + detail::EscapeControls(r.text) + '\n';
  });
}
