#include "fwfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plosk_log.h"

namespace qvn::fw {

namespace {
#ifdef _WIN32
// No FIFO to wait on; the type check still refuses devices and directories.
constexpr int kInputFlags = O_RDONLY | O_BINARY;
#else
// O_NONBLOCK keeps open() from waiting for a writer on a FIFO; the type is
// then checked on what was really opened.
constexpr int kInputFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
#endif
}  // namespace

int OpenInputFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), kInputFlags);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file (a FIFO, device or directory is refused)";
    PLOSK_insert_log("FWK1030E", error->c_str(), "Framework");
    ::close(fd);
    return -1;
  }
#ifndef _WIN32
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
  return fd;
}

std::FILE* OpenInputStream(const std::string& path, std::string* error) {
  const int fd = OpenInputFile(path, error);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
  }
  return f;
}

bool ReadInputFile(const std::string& path, std::string* contents, std::string* error, std::size_t maxBytes) {
  const int fd = OpenInputFile(path, error);
  if (fd < 0) return false;
  contents->clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    if (contents->size() + static_cast<std::size_t>(n) > maxBytes) {
      *error = path + ": larger than " + std::to_string(maxBytes) + " bytes";
      ::close(fd);
      return false;
    }
    contents->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace qvn::fw
