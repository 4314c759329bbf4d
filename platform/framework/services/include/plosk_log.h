// The framework log.
//
// PLOSK_insert_log appends one line to the log file:
//   "YYYY-MM-DD HH:MM:SS.mmm <id> <origin>: <text>"
// Line breaks inside the text become blanks, so every entry is one whole line.
// Null arguments count as "". Thread-safe; each entry is written with a single
// append, so concurrent writers (threads or processes) never mix lines.
//
// Location: environment variable QVN_FW_LOGFILE, read by OSV1_Main or at first
// use; unset gives "qvnagent.log" in the agent's directory (QVN_AGENTPATH) or,
// when that is not set either, no file; "-" standard output, an empty value no
// file. The file is opened in append mode when the first
// entry is written.
//
// The last entries (up to 1000) are also kept in memory for the client and the
// test harness (RecentLog), and observers see every entry as it is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

void PLOSK_insert_log(const char* id, const char* text, const char* origin);

namespace qvn::fw {

struct LogEntry {
  std::uint64_t seq = 0;  // 1, 2, ... in the order written
  std::string timestamp;  // 16-character framework time stamp
  std::string id;         // e.g. "QVN5200I"
  std::string text;
  std::string origin;  // e.g. "Kelto-Agent"
};

// Entries with seq > afterSeq, oldest first, at most `max`.
std::vector<LogEntry> RecentLog(std::uint64_t afterSeq = 0, std::size_t max = 1000);

using LogObserver = std::function<void(const LogEntry&)>;
// Registers an observer; it runs on the writing thread after the line was
// written. It must not write to the framework log itself. Returns its id.
int AddLogObserver(LogObserver observer);
// After this returns the observer is not running and will not run again.
void RemoveLogObserver(int id);

// Overrides the log location ("-" stdout, "" none); for tests and the harness.
void SetLogFile(const std::string& path);
std::string LogFilePath();

}  // namespace qvn::fw
