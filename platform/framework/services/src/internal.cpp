#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#endif

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: handles are not inherited by default
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // Windows: no FIFO to wait on
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0  // Windows: no symbolic link is made by another user there
#endif

#include "osv1.h"

namespace qvn::fw {

LineTarget::~LineTarget() {
  std::lock_guard<std::mutex> lk(mu_);
  CloseLocked();
}

void LineTarget::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  openFailed_ = false;
}

void LineTarget::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  CloseLocked();
  if (path.empty()) {
    kind_ = Kind::None;
    path_.clear();
  } else if (path == "-") {
    kind_ = Kind::Stdout;
    path_.clear();
  } else {
    kind_ = Kind::File;
    path_ = path;
    FileLimits(&maxSize_, &generations_);
  }
}

void LineTarget::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int k = generations_; k >= 2; --k)
    std::rename((path_ + "." + std::to_string(k - 1)).c_str(),
                (path_ + "." + std::to_string(k)).c_str());
  std::rename(path_.c_str(), (path_ + ".1").c_str());
}

std::string AgentDirectoryFile(const char* name) {
#ifdef _WIN32
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  const char* dir = OSV1_GetEnv("QVN_AGENTPATH");
  if (dir == nullptr) return {};
  return std::string(dir) + kSeparator + name;
}

void FileLimits(std::uint64_t* maxSize, int* generations) {
  *maxSize = 16u << 20;
  *generations = 3;
  if (const char* v = OSV1_GetEnv("QVN_FW_FILE_MAXSIZE"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    unsigned shift = 0;
    if (end != v && *end != '\0' && end[1] == '\0') {
      switch (*end) {
        case 'k':
        case 'K':
          shift = 10;
          ++end;
          break;
        case 'm':
        case 'M':
          shift = 20;
          ++end;
          break;
        case 'g':
        case 'G':
          shift = 30;
          ++end;
          break;
        default:
          break;
      }
    }
    if (end == v || *end != '\0' || errno != 0 || *v == '-' || n > (~0ull >> shift))
      std::fprintf(stderr,
                   "framework: QVN_FW_FILE_MAXSIZE=%s is not a size (e.g. 16M); 16M is used\n", v);
    else
      *maxSize = n << shift;
  }
  if (const char* v = OSV1_GetEnv("QVN_FW_FILE_GENERATIONS"); v != nullptr && *v != '\0') {
    if (v[0] >= '1' && v[0] <= '9' && v[1] == '\0')
      *generations = v[0] - '0';
    else
      std::fprintf(stderr, "framework: QVN_FW_FILE_GENERATIONS=%s is not 1 to 9; 3 is used\n", v);
  }
}

void LineTarget::SetKind(Kind kind) {
  std::lock_guard<std::mutex> lk(mu_);
  CloseLocked();
  kind_ = kind;
  path_.clear();
}

std::string LineTarget::Describe() const {
  std::lock_guard<std::mutex> lk(mu_);
  switch (kind_) {
    case Kind::None:
      return "";
    case Kind::Stdout:
      return "-";
    case Kind::Stderr:
      return "<stderr>";
    case Kind::File:
      return path_;
  }
  return "";
}

void LineTarget::Write(std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  switch (kind_) {
    case Kind::None:
      return;
    case Kind::Stdout:
    case Kind::Stderr: {
      FILE* f = kind_ == Kind::Stdout ? stdout : stderr;
      std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
      return;
    }
    case Kind::File:
      break;
  }
  // A file that would grow past its limit goes to <path>.1 first (a write
  // larger than the limit on its own still goes whole into a fresh file).
  if (maxSize_ > 0 && (fd_ < 0 || size_ > 0) && !openFailed_) {
    if (fd_ < 0) {
      struct stat st {};
      size_ = ::stat(path_.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    if (size_ > 0 && size_ + text.size() > maxSize_) RotateLocked();
  }
  if (fd_ < 0 && !OpenLocked()) return;
  // The size only decides when to rotate: a write that failed part way
  // counts whole.
  WriteAll(fd_, text);
  size_ += text.size();
}

bool WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

namespace {
bool IsLinkRefusal(int error) {
#if defined(ELOOP) && !defined(_WIN32)
  return error == ELOOP;
#else
  (void)error;
  return false;
#endif
}
}  // namespace

bool LineTarget::Open() {
  std::lock_guard<std::mutex> lk(mu_);
  return kind_ == Kind::File && (fd_ >= 0 || OpenLocked());
}

int OpenOutputFile(const std::string& path, std::string* reason, int flags) {
  return OpenOutputFileAt(kWorkingDirectory, path, reason, flags);
}

int OpenOutputFileAt(int dirFd, const std::string& name, std::string* reason, int flags) {
  // What the lines tell (hosts, clients, users) is for owner and group only.
  return OpenOwnFileAt(dirFd, name, reason, flags | O_APPEND | O_CREAT);
}

int OpenOwnFileAt(int dirFd, const std::string& name, std::string* reason, int flags) {
  // The file may be opened by a process that runs as another user than the
  // owner of its directory: a link planted there is not followed.
  flags |= O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
#ifdef _WIN32
  (void)dirFd;  // always the working directory's
  const int fd = ::open(name.c_str(), flags, 0640);
#else
  const int fd = ::openat(dirFd, name.c_str(), flags, 0640);
#endif
  if (fd < 0) {
    const int error = errno;
    *reason = IsLinkRefusal(error) ? "a symbolic link is refused" : std::strerror(error);
    errno = error;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    *reason = std::strerror(error);
    ::close(fd);
    errno = error;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    // A FIFO or device given as a file would block or misbehave.
    *reason = "not a regular file";
  }
#ifndef _WIN32
  // Another user who made the file first, or gave it a second name, reads
  // what is written to it, or chose what is read from it: such a file is
  // left as it is.
  else if (st.st_uid != ::geteuid()) {
    *reason = "a file of another user (uid " + std::to_string(st.st_uid) + ") is refused";
  } else if (st.st_nlink > 1) {
    *reason = "a file with " + std::to_string(st.st_nlink) + " names (a hard link) is refused";
  }
#endif
  else {
    return fd;
  }
  ::close(fd);
  errno = EPERM;
  return -1;
}

bool LineTarget::OpenLocked() {
  if (openFailed_) return false;
  std::string reason;
  fd_ = OpenOutputFile(path_, &reason);
  if (fd_ < 0) {
    // Reported once; the process goes on without this file.
    openFailed_ = true;
    std::fprintf(stderr, "framework: cannot open %s for appending (%s)\n", path_.c_str(),
                 reason.c_str());
    return false;
  }
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return true;
}

}  // namespace qvn::fw

namespace qvn::fw::detail {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static const char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

unsigned long ThreadId() {
#ifdef _WIN32
  return static_cast<unsigned long>(GetCurrentThreadId());
#else
  return static_cast<unsigned long>(::syscall(SYS_gettid));
#endif
}

std::string VFormat(const char* format, va_list ap) {
  if (format == nullptr) return {};
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap2);
  va_end(ap2);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace qvn::fw::detail
