/*
 * Opens and reads input files, tests whether others may read a file, and finds the directory of
 * the running program. The stream and whole-file readers both go through the same open, so they
 * work on a descriptor already checked to be a regular file. A failed open or read comes back as a
 * return value plus a text in *error.
 */
#include "fwfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#endif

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
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file (a FIFO, device or directory is refused)";
    // Only this refusal is logged here; a failed open or fstat reaches the caller through *error
    // alone.
    PLOSK_insert_log("FWK1030E", error->c_str(), "Framework");
    ::close(fd);
    return -1;
  }
#ifndef _WIN32
  // Non-blocking mode was needed for the open only, so it is cleared before the caller reads.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
  return fd;
}

std::FILE* OpenInputStream(const std::string& path, std::string* error) {
  const int fd = OpenInputFile(path, error);
  if (fd < 0) return nullptr;
  // On success the stream owns fd and fclose closes it; after a failure fd is still ours to close.
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    ::close(fd);
  }
  return f;
}

bool ReadInputFile(const std::string& path, std::string* contents, std::string* error,
                   std::size_t maxBytes) {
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
    // Tested before the append, so exactly maxBytes is accepted: with a limit of 100000, 65536
    // bytes followed by 34464 pass, by 34465 fail. After a failure *contents may hold the blocks
    // read so far.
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

bool RefusedAsOpenToOthers(int fd, const std::string& path, const char* what) {
#ifdef _WIN32
  (void)fd;
  (void)path;
  (void)what;
  return false;
#else
  struct stat st {};
  // Mode 0600 & 077 is 0 and passes; 0640 leaves 040 and is refused, as is a file whose fstat
  // fails. The descriptor stays open either way.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0) return false;
  PLOSK_insert_log("FWK1031E",
                   (path + ": " + what + " readable by others; refused (chmod 600 it)").c_str(),
                   "Framework");
  return true;
#endif
}

std::string ProgramDirectory() {
  std::string path;
#ifdef _WIN32
  char buf[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return {};  // unknown, or cut short
  path.assign(buf, n);
  const std::size_t end = path.find_last_of("\\/");
#else
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no NUL, and a count that fills the buffer may mean a cut path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  path.assign(buf, static_cast<std::size_t>(n));
  const std::size_t end = path.rfind('/');
#endif
  if (end == std::string::npos) return {};
  path.resize(end);
  return path;
}

}  // namespace qvn::fw
