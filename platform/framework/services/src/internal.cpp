#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#endif

#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: handles are not inherited by default
#endif

namespace qvn::fw::detail {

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
    case Kind::None: return "";
    case Kind::Stdout: return "-";
    case Kind::Stderr: return "<stderr>";
    case Kind::File: return path_;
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
  if (fd_ < 0) {
    if (openFailed_) return;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      // Reported once; the process goes on without this file.
      openFailed_ = true;
      std::fprintf(stderr, "framework: cannot open %s for appending (errno %d)\n", path_.c_str(), errno);
      return;
    }
  }
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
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
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace qvn::fw::detail
