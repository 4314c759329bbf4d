// Token of the client port on POSIX systems: random bytes from OpenSSL, the
// file created with its mode, the default directory /tmp/qvn-<uid>.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client_auth.h"

namespace qvn::fwcore {

bool NewToken(std::string* hex, std::string* error) {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    *error = "no random bytes for the client token";
    return false;
  }
  *hex = HexOfBytes(raw, sizeof raw);
  OPENSSL_cleanse(raw, sizeof raw);
  return true;
}

bool DefaultTokenDir(std::string* dir, std::string* error) {
  *dir = "/tmp/qvn-" + std::to_string(::getuid());
  if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = *dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::lstat(dir->c_str(), &st) != 0) {
    *error = *dir + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    *error = *dir + ": not a directory of this user closed to others (mode 0700)";
    return false;
  }
  return true;
}

bool WriteTokenFile(const std::string& path, const std::string& token, unsigned mode, std::string* error) {
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  // The process umask must not widen or narrow what was asked for.
  ::fchmod(fd, mode);
  const std::string text = token + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    *error = tmp + ": " + std::strerror(written ? errno : saved);
    ::unlink(tmp.c_str());
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + ": not a regular file";
    return false;
  }
  char buf[2 * kTokenBytes + 2];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return ParseTokenText(path, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), token, error);
}

}  // namespace qvn::fwcore
