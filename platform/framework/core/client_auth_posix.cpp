// Token of the client port on POSIX systems: random bytes and the proofs'
// HMAC from OpenSSL, the file created with its mode, the default directory
// $XDG_RUNTIME_DIR/qvn (when that is the user's own directory closed to
// others) or ~/.qvn.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client_auth.h"
#include "fwoutput.h"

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

std::string HmacSha256Hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &size) == nullptr)
    return "";
  return HexOfBytes(mac, size);
}

namespace {

// The user's home: HOME when it is an absolute path, else the user's entry in
// the password database.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return "";
}

// Whether `path` is an absolute path to a directory (not a link) of this user
// that others cannot enter: what the runtime directory must be to be taken.
bool IsOwnClosedDir(const char* path) {
  struct stat st {};
  return path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

bool DefaultTokenDir(std::string* dir, std::string* error, bool make) {
  // Only the user can create things in either place, so no one else can put
  // a directory there first (the system's temporary directory is open to
  // every user).
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && IsOwnClosedDir(run)) {
    *dir = std::string(run) + "/qvn";
  } else {
    const std::string home = HomeDir();
    if (home.empty()) {
      dir->clear();
      *error = "neither XDG_RUNTIME_DIR nor a home directory is known for user " +
               std::to_string(::getuid());
      return false;
    }
    *dir = home + (home.back() == '/' ? ".qvn" : "/.qvn");
  }
  if (make && ::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
    *error = *dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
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

bool WriteTokenFile(const std::string& path, const std::string& token, unsigned mode,
                    std::string* error) {
  // A name of its own beside the file, as the port file's: a fixed name
  // another user planted first would keep the port closed. Not in a
  // directory where anyone could swap the file for one of their own.
  const std::string text = token + "\n";
  return qvn::fw::ReplaceFileInDirectory(
      path, mode, [&](int fd) { return qvn::fw::WriteAll(fd, text); }, error);
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  // Only a file the agent's user could have written, and no one else could
  // have put there or changed, holds the agent's token: whoever listens with
  // a token of their own in a file the client reads passes for the agent.
  std::string reason;
  const int fd = qvn::fw::OpenOwnFileAt(qvn::fw::kWorkingDirectory, path, &reason, O_RDONLY);
  if (fd < 0) {
    *error = path + ": " + reason +
             (reason.rfind("a file of another user", 0) == 0
                  ? ": the agent's token file is its user's own"
                  : "");
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + ": a file others may read or write (mode " + mode +
             ") is refused: the agent's token file is closed to others";
    ::close(fd);
    return false;
  }
  char buf[2 * kTokenBytes + 2];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return ParseTokenText(path, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), token, error);
}

}  // namespace qvn::fwcore
