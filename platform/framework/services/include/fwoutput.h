// Files the framework appends lines to (trace, log, operator messages), and
// other append-only files that are bounded the same way (the RFC library's
// trace files).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace qvn::fw {

// Where whole lines go: nowhere, standard output, standard error or a file
// opened for appending on the first write. Every Write() is one system call
// (files) or one stdio write plus flush (stdout/stderr), so lines never mix.
// A file is created with mode 0640 and never opened through a symbolic link;
// a file that cannot be opened is reported once on standard error, by name.
class LineTarget {
 public:
  enum class Kind { None, Stdout, Stderr, File };

  LineTarget() = default;
  ~LineTarget();
  LineTarget(const LineTarget&) = delete;
  LineTarget& operator=(const LineTarget&) = delete;

  // "-" standard output, "" nowhere, anything else a file path. A file is
  // rotated before it would grow past QVN_FW_FILE_MAXSIZE bytes: <path>.1 ..
  // <path>.N keep QVN_FW_FILE_GENERATIONS older generations (read here).
  void SetPath(const std::string& path);
  void SetKind(Kind kind);
  std::string Describe() const;  // path, "-", "" or "<stderr>"
  // Opens the file now rather than at the first write; false when it cannot
  // be opened (or the target is no file).
  bool Open();
  // Writes `text` (one or more lines, each ending in '\n').
  void Write(std::string_view text);

 private:
  bool OpenLocked();
  void CloseLocked();
  void RotateLocked();
  mutable std::mutex mu_;
  std::uint64_t maxSize_ = 0;  // 0: unbounded
  int generations_ = 0;
  std::uint64_t size_ = 0;  // of the open file
  Kind kind_ = Kind::None;
  std::string path_;
  int fd_ = -1;
  bool openFailed_ = false;
};

// The limits of the log, trace and message files from the environment:
// QVN_FW_FILE_MAXSIZE (bytes, with K, M or G; 0 unbounded; default 16M) and
// QVN_FW_FILE_GENERATIONS (1 to 9; default 3). A bad value is told of on
// standard error and the default used.
void FileLimits(std::uint64_t* maxSize, int* generations);

// `name` in the agent's own directory (QVN_AGENTPATH), or "" when that is not
// set: the default place of the trace and log files, so that a program run
// elsewhere leaves no file in its working directory.
std::string AgentDirectoryFile(const char* name);

}  // namespace qvn::fw
