// History stores (history_store.h): how a store is reached (its directory
// walked and checked, its file opened and checked), its lines written and
// trimmed, and read back in bounded memory.
#include "history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core_internal.h"
#include "fwoutput.h"
#include "hex.h"
#include "osv1.h"

namespace qvn::fwcore {

namespace {

// Files are not inherited by programs the agent starts; on Windows they are
// written and read as they are (no line-end translation).
#ifdef _WIN32
constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenFlags = O_CLOEXEC;
#endif

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// A store's directory within the history directory, and its file's name.
const char* StoreSubdirectory(int historyType) { return historyType == 2 ? "central" : "agent"; }
std::string StoreFileName(const std::string& table) { return table + ".hist"; }

// How often a history store refused again and again is said in the log.
constexpr std::chrono::minutes kHistoryRefusalInterval{1};

// Rows a history store keeps (QVN_FW_HISTORY_ROWS; 0 keeps all).
constexpr long long kDefaultHistoryRows = 100000;

long long HistoryRetention() {
  long long rows = kDefaultHistoryRows;
  const char* v = OSV1_GetEnv("QVN_FW_HISTORY_ROWS");
  if (v != nullptr && *v != '\0' && (!ParseInteger(v, &rows) || rows < 0))
    rows = kDefaultHistoryRows;
  return rows;
}

// The longest line a row of `rowSize` bytes makes: a 16-character time
// stamp, a handle (32 bits unsigned), a sample number (a long), each with
// its blank, and the row's hex digits. A table whose row size is not known
// yet may have rows as large as its columns can reach (offsets and sizes
// are 16-bit).
size_t LongestLine(int rowSize) {
  constexpr size_t kLongestHead = 16 + 1 + 10 + 1 + 20 + 1;
  constexpr size_t kLargestRow = 65536;
  return kLongestHead + 2 * (rowSize > 0 ? static_cast<size_t>(rowSize) : kLargestRow);
}

// A store line as the writer writes it; false for anything else (a field
// missing, out of range or of other characters, a row of another size).
bool ParseRow(std::string_view line, int rowSize, HistoryRow* row) {
  std::string_view fields[3];
  for (std::string_view& f : fields) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    f = line.substr(0, blank);
    line.remove_prefix(blank + 1);
  }
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto number = [&](std::string_view s, auto* value) {
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), *value);
    return digits(s) && error == std::errc() && end == s.data() + s.size();
  };
  if (fields[0].size() != 16 || !digits(fields[0]) || !number(fields[1], &row->handle) ||
      !number(fields[2], &row->sampleNo))
    return false;
  if (line.empty() || line.size() % 2 != 0 ||
      (rowSize > 0 && line.size() != 2 * static_cast<size_t>(rowSize)) ||
      !std::all_of(line.begin(), line.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  row->hex.assign(line);
  return true;
}

// Hands the file open at `fd` to `chunk` in pieces, from its start, until
// its end or until `chunk` returns false; false on a read error (errno set).
template <class Chunk>
bool ReadWhole(int fd, Chunk&& chunk) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char buf[65536];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || !chunk(static_cast<const char*>(buf), static_cast<size_t>(n))) return true;
  }
}

size_t CountLines(int fd) {
  size_t n = 0;
  ReadWhole(fd, [&](const char* p, size_t len) {
    n += static_cast<size_t>(std::count(p, p + len, '\n'));
    return true;
  });
  return n;
}

enum class Pass { Done, Stopped, Failed };

// Hands each line of the file open at `fd` to `line` (without its end; a
// last line without one too) and calls `tooLong` instead for a line longer
// than `longest` bytes: that line is read through, never held, so a store
// of one endless line costs no more memory than a row. `more` is asked
// after each piece read; Stopped once it says no. Failed on a read error
// (errno set).
template <class More, class Line, class TooLong>
Pass ForEachLine(int fd, size_t longest, More&& more, Line&& line, TooLong&& tooLong) {
  std::string partial;
  bool skipping = false, stopped = false;
  const bool read = ReadWhole(fd, [&](const char* p, size_t len) {
    for (const char* end = p + len; p < end;) {
      const auto* found =
          static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* nl = found != nullptr ? found : end;
      if (!skipping && partial.size() + static_cast<size_t>(nl - p) > longest) {
        skipping = true;
        partial.clear();
      }
      if (!skipping) partial.append(p, nl);
      if (nl == end) break;
      if (skipping)
        tooLong();
      else
        line(std::string_view(partial));
      partial.clear();
      skipping = false;
      p = nl + 1;
    }
    stopped = !more();
    return !stopped;
  });
  if (!read) return Pass::Failed;
  if (stopped) return Pass::Stopped;
  if (skipping)
    tooLong();
  else if (!partial.empty())
    line(std::string_view(partial));
  return Pass::Done;
}

// How far a store's directory was reached.
enum class Reach { Opened, Missing, Refused };

// The directory of a history store, where its file is opened, made and
// renamed: on POSIX systems a descriptor of the directory as it was checked,
// everything done relative to it, so that the directory renamed, or swapped
// for another one or a link, after the check is not written in; on Windows
// its path.
class StoreDir {
 public:
  StoreDir() = default;
  ~StoreDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreDir(const StoreDir&) = delete;
  StoreDir& operator=(const StoreDir&) = delete;

  // Opens the directory `sub` of the history directory `root`, both made
  // (mode 0750) where missing when `make`, and tells whether it may hold a
  // store. Every directory on the way is opened without following a link;
  // those above the history directory must not be open to anyone's writes
  // without the sticky bit, the history directory must be the agent's
  // user's (or root's) and may be open to writes only with the sticky bit,
  // and `sub` must be the agent's user's and closed to others' writes.
  // Elsewhere another user could plant, swap or move away what the agent
  // writes. Refused with *refused (the directory refused) and *reason;
  // Missing only when not `make`.
  Reach Open(const std::string& root, const char* sub, bool make, std::string* refused,
             std::string* reason);

  // `name` in this directory: for the calls relative to fd().
  std::string Name(const std::string& name) const { return prefix_ + name; }
  int fd() const { return fd_; }

 private:
  int fd_ = qvn::fw::kWorkingDirectory;
  std::string prefix_;
};

#ifdef _WIN32
Reach StoreDir::Open(const std::string& root, const char* sub, bool make, std::string*,
                     std::string*) {
  const std::string dir = root + "/" + sub;
  prefix_ = dir + "/";
  std::error_code ec;
  if (!make) return std::filesystem::is_directory(dir, ec) ? Reach::Opened : Reach::Missing;
  std::filesystem::create_directories(dir, ec);
  return Reach::Opened;
}
#else
#ifdef O_PATH
// A directory passed through needs no more than the right to search it.
constexpr int kPassFlags = O_PATH;
#else
constexpr int kPassFlags = O_RDONLY;
#endif

// Opens the directory `name` (relative to `at`) without following a link;
// -1 with *reason (errno kept).
int OpenDirectoryAt(int at, const char* name, int flags, std::string* reason) {
  const int fd = ::openat(at, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) *reason = qvn::fw::DirectoryOpenError(errno);
  return fd;
}

// Opens the history directory `root` one directory at a time from "/" (a
// relative one from the working directory, which the system names without
// links), none of them through a link, whatever slashes the path has; each
// one above it is checked before what is in it is opened. *fd, or Missing
// (not `make`) or Refused as StoreDir::Open.
Reach OpenHistoryDirectory(const std::string& root, bool make, int* fd, std::string* refused,
                           std::string* reason) {
  *refused = root;
  std::string path = root;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      *reason = "the working directory cannot be told: " + ec.message();
      return Reach::Refused;
    }
    path = cwd.string() + "/" + path;
  }
  // "." names nothing and ".." takes the name before it away, as written:
  // only the directories the path names without them are opened, each one
  // checked.
  std::vector<std::string> names;
  for (size_t at = 0; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, end - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = end + 1;
  }
  int dir = ::open("/", kPassFlags | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *reason = std::strerror(errno);
    return Reach::Refused;
  }
  std::string shown;  // the path opened so far
  struct stat st {};
  for (const std::string& name : names) {
    if (::fstat(dir, &st) != 0) {
      *reason = std::strerror(errno);
      ::close(dir);
      return Reach::Refused;
    }
    if (qvn::fw::AnyoneMayReplaceIn(st.st_mode)) {
      // Anyone could put a link or a directory of their own in place of the
      // next one.
      *reason = (shown.empty() ? "/" : shown) +
                " on its path is a directory anyone may write to without the sticky bit "
                "(chmod o-w or +t it)";
      ::close(dir);
      return Reach::Refused;
    }
    shown += "/" + name;
    const int made = make && ::mkdirat(dir, name.c_str(), 0750) != 0 && errno != EEXIST ? errno : 0;
    const int next = OpenDirectoryAt(dir, name.c_str(), kPassFlags, reason);
    const int error = errno;
    ::close(dir);
    if (next < 0) {
      if (error == ENOENT && !make) return Reach::Missing;
      *refused = shown;
      if (made != 0) *reason = std::strerror(made);
      return Reach::Refused;
    }
    dir = next;
  }
  if (::fstat(dir, &st) != 0) {
    *reason = std::strerror(errno);
  } else if (qvn::fw::AnyoneMayReplaceIn(st.st_mode)) {
    // Anyone could rename the store's directory and put another in its place.
    *reason = qvn::fw::kAnyoneMayReplaceIn;
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    // Its owner could move the store's directory away and put another there.
    *reason = "a directory of another user (uid " + std::to_string(st.st_uid) + ") is refused";
  } else {
    *fd = dir;
    return Reach::Opened;
  }
  ::close(dir);
  return Reach::Refused;
}

Reach StoreDir::Open(const std::string& root, const char* sub, bool make, std::string* refused,
                     std::string* reason) {
  int rootFd = -1;
  if (const Reach r = OpenHistoryDirectory(root, make, &rootFd, refused, reason);
      r != Reach::Opened)
    return r;
  *refused = root + "/" + sub;
  // Made closed to others whatever the umask.
  if (make && ::mkdirat(rootFd, sub, 0750) != 0 && errno != EEXIST) {
    *reason = std::strerror(errno);
    ::close(rootFd);
    return Reach::Refused;
  }
  fd_ = OpenDirectoryAt(rootFd, sub, O_RDONLY, reason);
  const int error = errno;
  ::close(rootFd);
  if (fd_ < 0) return error == ENOENT && !make ? Reach::Missing : Reach::Refused;
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    *reason = std::strerror(errno);
  else if (st.st_uid != ::geteuid())
    *reason = "a directory of another user (uid " + std::to_string(st.st_uid) + ") is refused";
  else if ((st.st_mode & S_IWOTH) != 0)
    *reason = "a directory anyone may write to is refused (chmod o-w it)";
  else
    return Reach::Opened;
  return Reach::Refused;
}
#endif

// Keeps the newest `keep` lines of the store open at `fd` (`name` in `dir`):
// written to a new file of a unique name beside it, flushed to the disk and
// renamed over it. Neither a fixed name nor the store's name is opened anew,
// so a link planted in the directory leads nowhere. A line longer than a row
// can make is dropped. false with *reason when the store is not rewritten;
// `fd` is closed in either case.
bool TrimStore(int fd, const StoreDir& dir, const std::string& name, int rowSize, size_t keep,
               std::string* reason) {
  std::deque<std::string> lines;
  const Pass pass = ForEachLine(
      fd, LongestLine(rowSize), [] { return true; },
      [&](std::string_view line) {
        lines.emplace_back(line);
        if (lines.size() > keep) lines.pop_front();
      },
      [] {});
  const int readError = errno;
  ::close(fd);
  if (pass != Pass::Done) {
    *reason = std::strerror(readError);
    return false;
  }
  // Written in pieces of about 64 KiB: the kept lines are not held twice;
  // with the mode of the store it replaces.
  return qvn::fw::ReplaceFileAt(
      dir.fd(), dir.Name(name), 0640,
      [&](int out) {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
          text += lines[i];
          text += '\n';
          if (text.size() >= 65536 || i + 1 == lines.size()) {
            if (!qvn::fw::WriteAll(out, text)) return false;
            text.clear();
          }
        }
        return true;
      },
      reason, /*sync=*/true);
}

}  // namespace

std::string HistoryDir() {
  const char* d = OSV1_GetEnv("QVN_FW_HISTORY_DIR");
  std::string dir = d != nullptr && *d != '\0' ? std::string(d) : std::string("qvnhist");
  // "/dir/hist/" is "/dir/hist": the store's path names it once, as written.
  while (dir.size() > 1 && IsSeparator(dir.back())) {
#ifdef _WIN32
    if (dir.size() == 3 && dir[1] == ':') break;  // a drive's root
#endif
    dir.pop_back();
  }
  return dir;
}

std::string HistoryFile(int historyType, const std::string& table) {
  return HistoryDir() + "/" + StoreSubdirectory(historyType) + "/" + StoreFileName(table);
}

void HistoryStores::Refuse(const std::string& text, qvn::fw::FwClock::time_point now) {
  refusals_.try_emplace(text, "FWK1012E", text).first->second.Note(now, kHistoryRefusalInterval);
}

void HistoryStores::Append(int historyType, const std::string& table, const std::string& timestamp,
                           unsigned handle, long sampleNo, const char* rows, int rowSize,
                           int rowCount) {
  if (rowSize <= 0 || rowCount <= 0) return;
  const std::string head =
      timestamp + " " + std::to_string(handle) + " " + std::to_string(sampleNo) + " ";
  const size_t width = static_cast<size_t>(rowSize);
  const size_t lineSize = head.size() + 2 * width + 1;
  std::string text(static_cast<size_t>(rowCount) * lineSize, '\n');
  for (size_t i = 0; i < static_cast<size_t>(rowCount); ++i) {
    char* line = text.data() + i * lineSize;
    std::memcpy(line, head.data(), head.size());
    HexEncodeTo(rows + i * width, width, line + head.size());
  }
  const char* sub = StoreSubdirectory(historyType);
  const std::string name = StoreFileName(table);
  const std::string path = HistoryFile(historyType, table);
  std::lock_guard<std::mutex> lk(mu_);
  // A store refused at every sample is said once a minute (per store and
  // reason), with the count.
  const auto now = qvn::fw::Now();
  for (auto it = refusals_.begin(); it != refusals_.end();) {
    it->second.Flush(now, kHistoryRefusalInterval, false);
    it = it->second.Quiet() ? refusals_.erase(it) : std::next(it);
  }
  StoreDir dir;
  std::string refused, reason;
  int fd = -1;
  if (dir.Open(HistoryDir(), sub, /*make=*/true, &refused, &reason) != Reach::Opened)
    Refuse("history store directory " + refused + " refused: " + reason, now);
  else if ((fd = qvn::fw::OpenOutputFileAt(dir.fd(), dir.Name(name), &reason,
                                           O_RDWR | kOpenFlags)) < 0)
    Refuse("history store " + path + " could not be written: " + reason, now);
  const bool written = fd >= 0 && qvn::fw::WriteAll(fd, text);
  if (fd >= 0 && !written)
    Refuse("history store " + path + " could not be written: " + std::strerror(errno), now);
  // Past its retention a store drops its oldest rows, a quarter of them at
  // once, so it is not rewritten at every sample.
  if (const long long keep = HistoryRetention(); written && keep > 0) {
    auto counted = rows_.find(path);
    if (counted == rows_.end())
      counted = rows_.emplace(path, CountLines(fd)).first;
    else
      counted->second += static_cast<size_t>(rowCount);
    if (counted->second > static_cast<size_t>(keep)) {
      const size_t target = static_cast<size_t>(std::max<long long>(keep - keep / 4, 1));
      if (TrimStore(std::exchange(fd, -1), dir, name, rowSize, target, &reason))
        counted->second = target;
      else
        Refuse("history store " + path + " could not be trimmed: " + reason, now);
    }
  }
  if (fd >= 0) ::close(fd);
}

HistoryStores::Outcome HistoryStores::Read(int historyType, const std::string& table, int rowSize,
                                           size_t max, const std::function<bool()>& stopping,
                                           HistoryRead* out, std::string* refusal) {
  out->path = HistoryFile(historyType, table);
  StoreDir dir;
  std::string refused, reason;
  int fd = -1;
  switch (
      dir.Open(HistoryDir(), StoreSubdirectory(historyType), /*make=*/false, &refused, &reason)) {
    case Reach::Missing:
      return Outcome::Read;
    case Reach::Refused:
      *refusal = "history store directory " + refused + " refused: " + reason;
      break;
    case Reach::Opened:
      fd = qvn::fw::OpenOwnFileAt(dir.fd(), dir.Name(StoreFileName(table)), &reason,
                                  O_RDONLY | kOpenFlags);
      if (fd < 0 && errno == ENOENT) return Outcome::Read;
      if (fd < 0) *refusal = "history store " + out->path + " could not be read: " + reason;
      break;
  }
  if (fd >= 0) {
    const Pass pass = ForEachLine(
        fd, LongestLine(rowSize), [&] { return !stopping(); },
        [&](std::string_view line) {
          HistoryRow row;
          if (!ParseRow(line, rowSize, &row)) {
            ++out->malformed;
            return;
          }
          out->rows.push_back(std::move(row));
          if (out->rows.size() > max) out->rows.pop_front();
        },
        [&] { ++out->tooLong; });
    const int error = errno;
    ::close(fd);
    if (pass == Pass::Done) return Outcome::Read;
    if (pass == Pass::Stopped) return Outcome::Stopped;
    *refusal = "history store " + out->path + " could not be read: " + std::strerror(error);
  }
  std::lock_guard<std::mutex> lk(mu_);
  Refuse(*refusal, qvn::fw::Now());
  return Outcome::Refused;
}

void HistoryStores::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  rows_.clear();
  refusals_.clear();
}

}  // namespace qvn::fwcore
