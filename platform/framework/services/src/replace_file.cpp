// Files replaced as a whole through a new file of a unique name beside them
// (fwoutput.h): the port file, the client token, a trimmed history store; the
// directories they are written in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "fwoutput.h"

namespace qvn::fw {

namespace {

// Opens `name` in the directory open at `dirFd`, as open(2) with O_CREAT.
int OpenAt(int dirFd, const std::string& name, int flags, unsigned mode) {
#ifdef _WIN32
  (void)dirFd;  // always the working directory's
  return ::_open(name.c_str(), flags, static_cast<int>(mode));
#else
  return ::openat(dirFd, name.c_str(), flags, static_cast<mode_t>(mode));
#endif
}

void RemoveAt(int dirFd, const std::string& name) {
#ifdef _WIN32
  (void)dirFd;
  ::_unlink(name.c_str());
#else
  ::unlinkat(dirFd, name.c_str(), 0);
#endif
}

// Renames `from` over `to`, both in the directory open at `dirFd`; false
// with *error on a failure.
bool RenameAt(int dirFd, const std::string& from, const std::string& to, std::string* error) {
#ifdef _WIN32
  (void)dirFd;
  // Replaces the older file also on Windows.
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) *error = ec.message();
  return !ec;
#else
  if (::renameat(dirFd, from.c_str(), dirFd, to.c_str()) == 0) return true;
  *error = std::strerror(errno);
  return false;
#endif
}

bool Sync(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

#ifdef _WIN32
// Not inherited by programs the agent starts, written as it is.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT;
constexpr unsigned kCreateMode = _S_IREAD | _S_IWRITE;
#else
// O_EXCL does not follow a link either; O_NOFOLLOW says so once more.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned kCreateMode = 0600;
#endif

// Creates a new file "<name>.XXXXXX" in the directory open at `dirFd`, the
// six characters random letters and digits (as mkostemp makes them, which
// takes no directory descriptor); its descriptor, or -1 with errno.
int CreateUniqueAt(int dirFd, const std::string& name, std::string* made) {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t bits = (std::uint64_t{random()} << 32) ^ random();
    *made = name + ".";
    for (int i = 0; i < 6; ++i, bits /= sizeof kCharacters - 1)
      made->push_back(kCharacters[bits % (sizeof kCharacters - 1)]);
    const int fd = OpenAt(dirFd, *made, kCreateFlags, kCreateMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

bool ReplaceFileAt(int dirFd, const std::string& name, unsigned mode,
                   const std::function<bool(int fd)>& write, std::string* error, bool sync) {
  std::string tmp;
  const int fd = CreateUniqueAt(dirFd, name, &tmp);
  if (fd < 0) {
    *error = name + ": cannot create a file beside it: " + std::strerror(errno);
    return false;
  }
#ifdef _WIN32
  (void)mode;
#else
  // The process umask must not widen or narrow what was asked for.
  ::fchmod(fd, static_cast<mode_t>(mode));
#endif
  // With `sync` the rename replaces the file only once its new text is on
  // the disk: a crash in between leaves the old file or the new one, never
  // an empty one.
  const bool done = write(fd) && (!sync || Sync(fd));
  const int writeError = errno;
  if (::close(fd) != 0 || !done) {
    *error =
        name + ": cannot write the file beside it: " + std::strerror(done ? errno : writeError);
    RemoveAt(dirFd, tmp);
    return false;
  }
  std::string why;
  if (!RenameAt(dirFd, tmp, name, &why)) {
    *error = name + ": " + why;
    RemoveAt(dirFd, tmp);
    return false;
  }
  return true;
}

bool AnyoneMayReplaceIn(unsigned mode) {
#ifdef _WIN32
  (void)mode;
  return false;
#else
  return (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0;
#endif
}

#ifndef _WIN32
std::string DirectoryOpenError(int error) {
  return error == ELOOP || error == ENOTDIR ? "not a directory (a symbolic link is refused)"
                                            : std::strerror(error);
}

int OpenDirectoryForFiles(int dirFd, const std::string& name, bool followLink,
                          std::string* reason) {
  const int fd = ::openat(dirFd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *reason = followLink ? std::strerror(errno) : DirectoryOpenError(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
  } else if (AnyoneMayReplaceIn(st.st_mode)) {
    *reason = kAnyoneMayReplaceIn;
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}
#endif

bool ReplaceFileInDirectory(const std::string& path, unsigned mode,
                            const std::function<bool(int fd)>& write, std::string* error,
                            bool sync) {
#ifdef _WIN32
  return ReplaceFileAt(kWorkingDirectory, path, mode, write, error, sync);
#else
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0 ? "/"
                                       : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    *error = path + ": names a directory, not a file";
    return false;
  }
  std::string reason;
  const int dirFd = OpenDirectoryForFiles(AT_FDCWD, dir, /*followLink=*/true, &reason);
  if (dirFd < 0) {
    *error = path + ": its directory " + dir + ": " + reason;
    return false;
  }
  const bool done = ReplaceFileAt(dirFd, name, mode, write, error, sync);
  ::close(dirFd);
  // Its refusals name the file relative to the directory: here it is named
  // as it was given.
  if (!done && error->rfind(name, 0) == 0) *error = path + error->substr(name.size());
  return done;
#endif
}

}  // namespace qvn::fw
