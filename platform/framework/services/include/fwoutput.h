// Files the framework appends lines to (trace, log, operator messages), and
// other append-only files that are bounded the same way (the RFC library's
// trace files); files it replaces as a whole.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace qvn::fw {

// Where whole lines go: nowhere, standard output, standard error or a file
// opened for appending on the first write. Every Write() is one system call
// (files) or one stdio write plus flush (stdout/stderr), so lines never mix.
// The file is opened by OpenOutputFile; one that cannot be opened or is
// refused is reported once on standard error, by name, with the reason.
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

// Opens `path` for appending as every file the agent writes is opened (the
// log, trace and message files, the RFC trace files, the history stores):
// created with mode 0640 when missing. `flags`: the access mode (O_WRONLY or
// O_RDWR) and any flags of the caller's own (O_BINARY on Windows). Refused,
// -1 with *reason telling why: a symbolic link (never followed), a FIFO,
// device or directory, and on POSIX systems a file of another user than the
// effective one or with more than one name (a hard link), since another user
// who made or linked the file would read what is written to it. A system
// error gives -1 with its text.
int OpenOutputFile(const std::string& path, std::string* reason, int flags = O_WRONLY);

// What the calls below that take a directory descriptor take for a path of
// the working directory's (or an absolute one): AT_FDCWD. On Windows, which
// has no calls relative to a directory, they take nothing else.
#ifdef _WIN32
inline constexpr int kWorkingDirectory = -100;
#else
inline constexpr int kWorkingDirectory = AT_FDCWD;
#endif

// OpenOutputFile of `name` in the directory open at `dirFd`: the file is
// opened there even when that directory has been renamed, or replaced by
// another one or a link, since it was checked.
int OpenOutputFileAt(int dirFd, const std::string& name, std::string* reason, int flags = O_WRONLY);

// Opens `name` in the directory open at `dirFd` with `flags` alone (nothing
// created or appended to unless they say so), never through a link nor
// waiting on a FIFO, and refuses what OpenOutputFileAt refuses, with its
// reasons: so a file the agent wrote is read back only where it could have
// been written. -1 with *reason; errno is the system's (ENOENT for a missing
// file) or EPERM for a refused one.
int OpenOwnFileAt(int dirFd, const std::string& name, std::string* reason, int flags);

// Replaces the file `name` in the directory open at `dirFd` by what `write`
// writes to the descriptor it is given (false, errno set, on a failure): a
// new file of a unique name beside it ("<name>.XXXXXX", created new, never
// through a link, not inherited by programs the agent starts) is written,
// given `mode` (the umask aside; not on Windows), with `sync` flushed to the
// disk, and renamed over `name`. A reader never sees half a file, and no name
// fixed in advance, where another user could have planted a link, is opened.
// false with *error ("<name>: ...") when `name` is not replaced; the new file
// is then removed.
bool ReplaceFileAt(int dirFd, const std::string& name, unsigned mode,
                   const std::function<bool(int fd)>& write, std::string* error, bool sync = false);

// A directory of mode `mode` that anyone may write to without the sticky bit:
// anyone could rename what the agent puts there and put something of their
// own in its place. kAnyoneMayReplaceIn is the reason given for refusing one.
bool AnyoneMayReplaceIn(unsigned mode);
inline constexpr const char* kAnyoneMayReplaceIn =
    "a directory anyone may write to without the sticky bit is refused (chmod o-w or +t it)";

// Why a directory could not be opened (the errno of the open): a link or no
// directory, where a directory was asked for without following a link, or
// the system's text. (Not on Windows.)
std::string DirectoryOpenError(int error);

// Opens the directory `name` (relative to `dirFd`) for the calls above that
// take a directory, not through a symbolic link unless `followLink`, and
// checks it as opened: -1 with *reason when it cannot be opened or is one
// anyone may write to without the sticky bit, where anyone could rename what
// the agent puts there and put something of their own in its place. A
// directory swapped after the check is not the one the descriptor names. (On
// Windows, which has neither, not used.)
int OpenDirectoryForFiles(int dirFd, const std::string& name, bool followLink, std::string* reason);

// ReplaceFileAt of the file at `path` in its directory opened by
// OpenDirectoryForFiles (a link to it followed): false with *error
// ("<path>: ...") when that directory is refused. On Windows the path is
// replaced as it is.
bool ReplaceFileInDirectory(const std::string& path, unsigned mode,
                            const std::function<bool(int fd)>& write, std::string* error,
                            bool sync = false);

// Writes all of `text` to `fd`, again after an interrupted or partial write;
// false (errno set) when the system refuses the rest.
bool WriteAll(int fd, std::string_view text);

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
