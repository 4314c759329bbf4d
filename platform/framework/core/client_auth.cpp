// Token of the client port: the parts that depend on the system (random
// source, file mode, default directory) are kept here.
#include "client_auth.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qvn::fwcore {

namespace {

bool IsHexToken(const std::string& s) {
  if (s.size() != 2 * kTokenBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool NewToken(std::string* hex, std::string* error) {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    *error = "no random bytes for the client token";
    return false;
  }
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned char b : raw) {
    hex->push_back(kDigits[b >> 4]);
    hex->push_back(kDigits[b & 15]);
  }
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

bool TokenFilePath(const char* setting, int port, std::string* path, std::string* error) {
  if (setting != nullptr && *setting != '\0') {
    *path = setting;
    return true;
  }
  std::string dir;
  if (!DefaultTokenDir(&dir, error)) return false;
  *path = dir + "/client-" + std::to_string(port) + ".token";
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
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (!IsHexToken(s)) {
    *error = path + ": no client token in it";
    return false;
  }
  *token = s;
  return true;
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  if (expected.size() != given.size() || expected.empty()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace qvn::fwcore
