#include "zep.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "osv1.h"

namespace {

constexpr std::string_view kTag = ZEP_TAG;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kIvLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr const char* kDefaultLabel = "default";

// Outputs handed to callers, with their sizes, so ZEP_Free can wipe them and
// ignore pointers that are not ours.
struct Allocations {
  std::mutex mu;
  std::unordered_map<void*, std::size_t> sizes;
};
Allocations& Allocs() {
  static auto* a = new Allocations;
  return *a;
}

int Output(const void* data, std::size_t n, char** out, int* outlen) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return ZEP_E_NOMEM;
  if (n > 0) std::memcpy(p, data, n);
  p[n] = '\0';
  {
    auto& a = Allocs();
    std::lock_guard<std::mutex> lk(a.mu);
    a.sizes[p] = n + 1;
  }
  *out = p;
  *outlen = static_cast<int>(n);
  return ZEP_OK;
}

// Key bytes, wiped when they go out of scope.
struct Key {
  unsigned char bytes[kKeyLen];
  Key() { std::memset(bytes, 0, sizeof bytes); }
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 64 || label[0] == '.') return false;
  for (char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.'))
      return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int LoadKey(const char* label, Key& key) {
  int code = ZEP_OK;
  const std::string path = qvn::fw::ZepKeyPath(label, &code);
  if (path.empty()) return code;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZEP_E_NOKEY;
  char buf[256];
  std::size_t have = 0;
  bool readError = false;
  while (have < sizeof buf) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      readError = true;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  int rc = ZEP_OK;
  if (readError) {
    rc = ZEP_E_NOKEY;  // e.g. the path names a directory
  } else {
    std::size_t len = have;
    while (len > 0 && IsBlank(buf[len - 1])) --len;
    if (len != 2 * kKeyLen) {
      rc = ZEP_E_BADKEY;
    } else {
      for (std::size_t i = 0; i < kKeyLen; ++i) {
        const int hi = HexValue(buf[2 * i]);
        const int lo = HexValue(buf[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          rc = ZEP_E_BADKEY;
          break;
        }
        key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return rc;
}

bool B64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict base64: whole groups of four, '=' only as padding at the end.
bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i < in.size() - pad; ++i)
    if (!B64Char(in[i])) return false;
  out.assign(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

}  // namespace

int ZEP_Encrypt(const char* text, int len, char** out, int* outlen, const char* algorithm, const char* keylabel) {
  if (out != nullptr) *out = nullptr;
  if (outlen != nullptr) *outlen = 0;
  if (text == nullptr || len < 0 || out == nullptr || outlen == nullptr) return ZEP_E_ARG;
  if (algorithm != nullptr && std::strcmp(algorithm, "AES256") != 0) return ZEP_E_ALGORITHM;
  // The tag names no key, so decryption always uses the default key: a text
  // encrypted with any other key could never be read back.
  if (keylabel != nullptr && *keylabel != '\0' && std::strcmp(keylabel, kDefaultLabel) != 0)
    return ZEP_E_KEYLABEL;

  Key key;
  if (const int rc = LoadKey(kDefaultLabel, key); rc != ZEP_OK) return rc;

  std::string payload(kIvLen + static_cast<std::size_t>(len) + kTagLen, '\0');
  auto* iv = reinterpret_cast<unsigned char*>(payload.data());
  auto* ct = iv + kIvLen;
  auto* tag = ct + len;
  if (RAND_bytes(iv, static_cast<int>(kIvLen)) != 1) return ZEP_E_CRYPTO;

  CipherCtx c;
  int n = 0;
  int fin = 0;
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, iv) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kTag.data()),
                        static_cast<int>(kTag.size())) != 1 ||
      (len > 0 && EVP_EncryptUpdate(c.ctx, ct, &n, reinterpret_cast<const unsigned char*>(text), len) != 1) ||
      EVP_EncryptFinal_ex(c.ctx, ct + (len > 0 ? n : 0), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), tag) != 1)
    return ZEP_E_CRYPTO;

  std::string encoded(kTag);
  const std::size_t b64len = 4 * ((payload.size() + 2) / 3);
  const std::size_t at = encoded.size();
  encoded.resize(at + b64len + 1);
  const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data() + at),
                                reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<int>(payload.size()));
  encoded.resize(at + static_cast<std::size_t>(m));
  return Output(encoded.data(), encoded.size(), out, outlen);
}

int ZEP_Decrypt(const char* text, int len, char** out, int* outlen) {
  if (out != nullptr) *out = nullptr;
  if (outlen != nullptr) *outlen = 0;
  if (text == nullptr || len < 0 || out == nullptr || outlen == nullptr) return ZEP_E_ARG;
  std::string_view all(text, static_cast<std::size_t>(len));
  std::string_view s = all;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  if (s.substr(0, kTag.size()) != kTag) {
    // Not an encrypted text: it is its own clear text.
    return Output(all.data(), all.size(), out, outlen);
  }
  s.remove_prefix(kTag.size());
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\0')) s.remove_suffix(1);

  std::string payload;
  if (!DecodeBase64(s, payload) || payload.size() < kIvLen + kTagLen) return ZEP_E_MALFORMED;

  Key key;
  if (const int rc = LoadKey(kDefaultLabel, key); rc != ZEP_OK) return rc;

  const auto* iv = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* ct = iv + kIvLen;
  const int ctlen = static_cast<int>(payload.size() - kIvLen - kTagLen);
  unsigned char tag[kTagLen];
  std::memcpy(tag, ct + ctlen, kTagLen);
  std::string plain(static_cast<std::size_t>(ctlen) + 16, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());

  CipherCtx c;
  int n = 0;
  int fin = 0;
  if (c.ctx == nullptr || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kIvLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes, iv) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(kTag.data()),
                        static_cast<int>(kTag.size())) != 1)
    return ZEP_E_CRYPTO;
  n = 0;
  if (ctlen > 0 && EVP_DecryptUpdate(c.ctx, pt, &n, ct, ctlen) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return ZEP_E_CRYPTO;
  }
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return ZEP_E_CRYPTO;
  }
  if (EVP_DecryptFinal_ex(c.ctx, pt + n, &fin) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return ZEP_E_AUTH;
  }
  const int rc = Output(plain.data(), static_cast<std::size_t>(n + fin), out, outlen);
  OPENSSL_cleanse(plain.data(), plain.size());
  return rc;
}

void ZEP_Free(void* p) {
  if (p == nullptr) return;
  std::size_t size = 0;
  {
    auto& a = Allocs();
    std::lock_guard<std::mutex> lk(a.mu);
    auto it = a.sizes.find(p);
    if (it == a.sizes.end()) return;
    size = it->second;
    a.sizes.erase(it);
  }
  OPENSSL_cleanse(p, size);
  std::free(p);
}

namespace qvn::fw {

const char* ZepErrorText(int code) {
  switch (code) {
    case ZEP_OK: return "success";
    case ZEP_E_ARG: return "invalid argument";
    case ZEP_E_MALFORMED: return "the encrypted text is malformed";
    case ZEP_E_NOKEYDIR: return "KEYFILE_DIR is not set";
    case ZEP_E_NOKEY: return "the key file is missing or unreadable";
    case ZEP_E_BADKEY: return "the key file is short or not a valid key";
    case ZEP_E_AUTH: return "wrong key or tampered text";
    case ZEP_E_ALGORITHM: return "unsupported algorithm";
    case ZEP_E_KEYLABEL: return "unsupported key label";
    case ZEP_E_CRYPTO: return "the crypto library failed";
    case ZEP_E_NOMEM: return "out of memory";
    case ZEP_E_EXISTS: return "the key file exists already";
    case ZEP_E_IO: return "the key file could not be written";
    default: return "unknown error";
  }
}

std::string ZepKeyPath(const char* label, int* code) {
  if (label == nullptr || *label == '\0') label = kDefaultLabel;
  if (!ValidLabel(label)) {
    if (code != nullptr) *code = ZEP_E_KEYLABEL;
    return {};
  }
  const char* dir = OSV1_GetEnv("KEYFILE_DIR");
  if (dir == nullptr || *dir == '\0') {
    if (code != nullptr) *code = ZEP_E_NOKEYDIR;
    return {};
  }
  std::string path(dir);
  if (path.back() != '/') path += '/';
  path += label;
  path += ".key";
  if (code != nullptr) *code = ZEP_OK;
  return path;
}

int ZepCreateKey(const char* label, bool replace, std::string* pathOut, std::string* error) {
  auto fail = [&](int code, const std::string& what) {
    if (error != nullptr) *error = what;
    return code;
  };
  int code = ZEP_OK;
  const std::string path = ZepKeyPath(label, &code);
  if (path.empty()) return fail(code, ZepErrorText(code));
  if (pathOut != nullptr) *pathOut = path;

  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(ZEP_E_IO, "cannot create directory " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return fail(ZEP_E_IO, dir.string() + " is not a directory");
  }

  Key key;
  if (RAND_bytes(key.bytes, static_cast<int>(kKeyLen)) != 1) return fail(ZEP_E_CRYPTO, ZepErrorText(ZEP_E_CRYPTO));
  char text[2 * kKeyLen + 1];
  static const char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    text[2 * i] = hex[key.bytes[i] >> 4];
    text[2 * i + 1] = hex[key.bytes[i] & 15];
  }
  text[2 * kKeyLen] = '\n';

  // Replacing goes through a new file renamed over the old one, so a reader
  // never sees half a key; otherwise O_EXCL keeps an existing key.
  const std::string target = replace ? path + ".new" : path;
  if (replace) ::unlink(target.c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    OPENSSL_cleanse(text, sizeof text);
    if (err == EEXIST) return fail(ZEP_E_EXISTS, "key file " + path + " exists already");
    return fail(ZEP_E_IO, "cannot create " + target + ": " + std::strerror(err));
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  bool ok = true;
  while (done < sizeof text) {
    const ssize_t n = ::write(fd, text + done, sizeof text - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  OPENSSL_cleanse(text, sizeof text);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(target.c_str());
    return fail(ZEP_E_IO, "cannot write " + target);
  }
  if (replace && ::rename(target.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return fail(ZEP_E_IO, "cannot rename " + target + ": " + std::strerror(err));
  }
  return ZEP_OK;
}

}  // namespace qvn::fw
