/*
 * Turns clear text into tagged, base64-coded AES-256-GCM text and back, with a key read from its
 * file on each use. Encryption and decryption both go through LoadKey, which finds the file by
 * ZepKeyPath, and hand the key to the primitives of zep_crypto.h. The bytes under the base64 are
 * IV, ciphertext and authentication tag, in that order. Results leave through Output, which notes
 * each buffer in a process-wide table that ZEP_Free consults. ZepCreateKey writes the hex file
 * that LoadKey reads, so it has to run before tagged text can be made or read.
 */
#include "zep.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <sys/stat.h>

#include "fwfiles.h"
#include "osv1.h"
#include "plosk_log.h"
#include "zep_crypto.h"

using qvn::fw::detail::kZepIvLen;
using qvn::fw::detail::kZepKeyLen;
using qvn::fw::detail::kZepTagLen;
using qvn::fw::detail::ZepCleanse;

namespace {

constexpr std::string_view kTag = ZEP_TAG;
constexpr std::size_t kKeyLen = kZepKeyLen;
constexpr std::size_t kIvLen = kZepIvLen;
constexpr std::size_t kTagLen = kZepTagLen;
constexpr const char* kDefaultLabel = "default";

// Outputs handed to callers, with their sizes, so ZEP_Free can wipe them and
// ignore pointers that are not ours.
struct Allocations {
  // Guards sizes; Output and ZEP_Free may run on different threads.
  std::mutex mu;
  std::unordered_map<void*, std::size_t> sizes;
};
Allocations& Allocs() {
  // Never destroyed, so ZEP_Free still finds a live table and mutex while the process ends.
  static auto* a = new Allocations;
  return *a;
}

// The extra byte makes the result usable as a C string, but *outlen leaves it out: 5 bytes of data
// take 6 and report 5. On ZEP_E_NOMEM neither *out nor *outlen is touched, so callers clear them
// first.
int Output(const void* data, std::size_t n, char** out, int* outlen) {
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p == nullptr) return ZEP_E_NOMEM;
  if (n > 0) std::memcpy(p, data, n);
  p[n] = '\0';
  {
    auto& a = Allocs();
    std::lock_guard<std::mutex> lk(a.mu);
    // The terminator counts too, so ZEP_Free wipes the whole buffer.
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
  ~Key() { ZepCleanse(bytes, sizeof bytes); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The label becomes a file name, so without slashes and without a leading dot it cannot lead out
// of the key directory. "db-1.old" passes; "../x", ".x" and 65 characters do not.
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

// Expects 64 hex digits, upper or lower case, with blanks allowed after them but not before. On
// failure key may hold the bytes decoded so far, which its destructor wipes.
int LoadKey(const char* label, Key& key) {
  int code = ZEP_OK;
  const std::string path = qvn::fw::ZepKeyPath(label, &code);
  if (path.empty()) return code;
  std::string why;
  std::FILE* f = qvn::fw::OpenInputStream(path, &why);
  if (f == nullptr) return ZEP_E_NOKEY;
  // Asks about the opened descriptor before any byte is read, so a refused key never reaches
  // memory.
  if (qvn::fw::RefusedAsOpenToOthers(::fileno(f), path, "key file")) {
    std::fclose(f);
    return ZEP_E_KEYMODE;
  }
  char buf[256];
  const std::size_t have = std::fread(buf, 1, sizeof buf, f);
  const bool readError = std::ferror(f) != 0;
  std::fclose(f);
  int rc = ZEP_OK;
  if (readError) {
    rc = ZEP_E_NOKEY;  // e.g. the path names a directory
  } else {
    // Drops the line break that ZepCreateKey ends the file with: 65 bytes read leave 64.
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
        // The high digit comes first: "a3" gives 10 * 16 + 3 = 163.
        key.bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
    }
  }
  // The hex digits are as secret as the key, so they are wiped on the failure paths below the read
  // as well.
  ZepCleanse(buf, sizeof buf);
  return rc;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit digits; missing bytes count as zero
// and show as '='. The single byte 0x4D gives the digits 19 and 16, so "TQ==".
std::string EncodeBase64(const unsigned char* in, std::size_t n) {
  std::string out;
  out.reserve(4 * ((n + 2) / 3));
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v =
        (in[i] << 16) | (i + 1 < n ? in[i + 1] << 8 : 0) | (i + 2 < n ? in[i + 2] : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Strict base64: whole groups of four, '=' only as padding at the end.
bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  // At most two '=' count as padding. One anywhere else, as in "ab=c" or "a===", falls into the
  // range checked below and is refused because B64Value gives -1 for it.
  std::size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  for (std::size_t i = 0; i < in.size() - pad; ++i)
    if (B64Value(in[i]) < 0) return false;
  // Sized for full groups first; the bytes that padding stood for are cut off at the end. "TQ=="
  // decodes to 4D 00 00 and keeps only 4D.
  out.assign(in.size() / 4 * 3, '\0');
  for (std::size_t i = 0, o = 0; i < in.size(); i += 4, o += 3) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k)
      v = (v << 6) | static_cast<unsigned>(in[i + k] == '=' ? 0 : B64Value(in[i + k]));
    out[o] = static_cast<char>(v >> 16);
    out[o + 1] = static_cast<char>(v >> 8);
    out[o + 2] = static_cast<char>(v);
  }
  out.erase(out.size() - pad);
  return true;
}

}  // namespace

int ZEP_Encrypt(const char* text, int len, char** out, int* outlen, const char* algorithm,
                const char* keylabel) {
  // Cleared before any check, so after a failure the caller holds null and 0 and can still pass
  // the pointer to ZEP_Free.
  if (out != nullptr) *out = nullptr;
  if (outlen != nullptr) *outlen = 0;
  if (text == nullptr || len < 0 || out == nullptr || outlen == nullptr) return ZEP_E_ARG;
  // A null algorithm means AES256; the comparison is exact, so "aes256" is refused.
  if (algorithm != nullptr && std::strcmp(algorithm, "AES256") != 0) return ZEP_E_ALGORITHM;
  // The tag names no key, so decryption always uses the default key: a text
  // encrypted with any other key could never be read back.
  if (keylabel != nullptr && *keylabel != '\0' && std::strcmp(keylabel, kDefaultLabel) != 0)
    return ZEP_E_KEYLABEL;

  Key key;
  if (const int rc = LoadKey(kDefaultLabel, key); rc != ZEP_OK) return rc;

  // One buffer for all three parts, filled in place. A 5-byte text takes 12 + 5 + 16 = 33 bytes,
  // which become 44 base64 characters after the tag text.
  std::string payload(kIvLen + static_cast<std::size_t>(len) + kTagLen, '\0');
  auto* iv = reinterpret_cast<unsigned char*>(payload.data());
  auto* ct = iv + kIvLen;
  auto* tag = ct + len;
  // GCM must not use an IV twice with one key, so each call draws a new one; the same text
  // therefore encrypts differently each time.
  if (!qvn::fw::detail::ZepRandom(iv, kIvLen)) return ZEP_E_CRYPTO;
  // The tag text is bound to the ciphertext as additional authenticated data.
  if (!qvn::fw::detail::ZepSeal(key.bytes, iv, reinterpret_cast<const unsigned char*>(kTag.data()),
                                kTag.size(), reinterpret_cast<const unsigned char*>(text),
                                static_cast<std::size_t>(len), ct, tag))
    return ZEP_E_CRYPTO;

  const std::string encoded =
      std::string(kTag) +
      EncodeBase64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  return Output(encoded.data(), encoded.size(), out, outlen);
}

int ZEP_Decrypt(const char* text, int len, char** out, int* outlen) {
  if (out != nullptr) *out = nullptr;
  if (outlen != nullptr) *outlen = 0;
  if (text == nullptr || len < 0 || out == nullptr || outlen == nullptr) return ZEP_E_ARG;
  std::string_view all(text, static_cast<std::size_t>(len));
  // Blanks before the tag are skipped only for recognising it; text without the tag is returned
  // from all, with its blanks intact and without needing a key file.
  std::string_view s = all;
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  if (s.substr(0, kTag.size()) != kTag) {
    // Not an encrypted text: it is its own clear text.
    return Output(all.data(), all.size(), out, outlen);
  }
  s.remove_prefix(kTag.size());
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\0')) s.remove_suffix(1);

  std::string payload;
  // The smallest valid payload is 12 + 16 = 28 bytes, the encryption of an empty text. The check
  // also keeps the ctlen subtraction below from wrapping, and runs before the key is loaded, so
  // malformed text is reported even where no key exists.
  if (!DecodeBase64(s, payload) || payload.size() < kIvLen + kTagLen) return ZEP_E_MALFORMED;

  Key key;
  if (const int rc = LoadKey(kDefaultLabel, key); rc != ZEP_OK) return rc;

  const auto* iv = reinterpret_cast<const unsigned char*>(payload.data());
  const auto* ct = iv + kIvLen;
  const std::size_t ctlen = payload.size() - kIvLen - kTagLen;
  // The 16 spare bytes are not part of the result; Output gets ctlen only.
  std::string plain(ctlen + 16, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(plain.data());
  int rc =
      qvn::fw::detail::ZepOpen(key.bytes, iv, reinterpret_cast<const unsigned char*>(kTag.data()),
                               kTag.size(), ct, ctlen, ct + ctlen, pt);
  if (rc == ZEP_OK) rc = Output(plain.data(), ctlen, out, outlen);
  // Wiped on failure too, because decryption can write clear text before the authentication tag
  // has been checked.
  ZepCleanse(plain.data(), plain.size());
  return rc;
}

void ZEP_Free(void* p) {
  if (p == nullptr) return;
  std::size_t size = 0;
  {
    auto& a = Allocs();
    std::lock_guard<std::mutex> lk(a.mu);
    auto it = a.sizes.find(p);
    // An unknown pointer is left alone, which includes one already freed here.
    if (it == a.sizes.end()) return;
    size = it->second;
    // Erased before the memory is freed: afterwards malloc may give the same address to another
    // thread, whose new entry would be lost.
    a.sizes.erase(it);
  }
  ZepCleanse(p, size);
  std::free(p);
}

namespace qvn::fw {

const char* ZepErrorText(int code) {
  switch (code) {
    case ZEP_OK:
      return "success";
    case ZEP_E_ARG:
      return "invalid argument";
    case ZEP_E_MALFORMED:
      return "the encrypted text is malformed";
    case ZEP_E_NOKEYDIR:
      return "KEYFILE_DIR is not set";
    case ZEP_E_NOKEY:
      return "the key file is missing or unreadable";
    case ZEP_E_BADKEY:
      return "the key file is short or not a valid key";
    case ZEP_E_AUTH:
      return "wrong key or tampered text";
    case ZEP_E_ALGORITHM:
      return "unsupported algorithm";
    case ZEP_E_KEYLABEL:
      return "unsupported key label";
    case ZEP_E_CRYPTO:
      return "the crypto library failed";
    case ZEP_E_NOMEM:
      return "out of memory";
    case ZEP_E_EXISTS:
      return "the key file exists already";
    case ZEP_E_IO:
      return "the key file could not be written";
    case ZEP_E_KEYMODE:
      return "the key file may be read by others (chmod 600 it)";
    default:
      return "unknown error";
  }
}

// An empty result means failure, with the reason in *code. With KEYFILE_DIR "/keys" and a null
// label the path is "/keys/default.key".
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
  if (path.back() != '/' && path.back() != '\\') path += '/';
  path += label;
  path += ".key";
  if (code != nullptr) *code = ZEP_OK;
  return path;
}

// Replacing the default key makes texts encrypted under the old one fail with ZEP_E_AUTH. *pathOut
// is set as soon as the path is known, so it is filled even if a later step fails.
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
    // Only a directory created here is narrowed to its owner; one that exists keeps its
    // permissions.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  } else if (!std::filesystem::is_directory(dir, ec)) {
    return fail(ZEP_E_IO, dir.string() + " is not a directory");
  }

  Key key;
  if (!qvn::fw::detail::ZepRandom(key.bytes, kKeyLen))
    return fail(ZEP_E_CRYPTO, ZepErrorText(ZEP_E_CRYPTO));
  // 64 digits and a line break with no terminating NUL, so sizeof text is exactly what goes into
  // the file.
  char text[2 * kKeyLen + 1];
  static const char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    text[2 * i] = hex[key.bytes[i] >> 4];
    text[2 * i + 1] = hex[key.bytes[i] & 15];
  }
  text[2 * kKeyLen] = '\n';

  // Replacing goes through a new file renamed over the old one, so a reader
  // never sees half a key; otherwise an existing key is never overwritten.
  const std::string target = replace ? path + ".new" : path;
  // A ".new" file left by an interrupted run would make ZepWriteNewFile refuse; a missing one is
  // no error.
  if (replace) std::filesystem::remove(target, ec);
  const int rc = qvn::fw::detail::ZepWriteNewFile(target, text, sizeof text, error);
  ZepCleanse(text, sizeof text);
  if (rc != ZEP_OK) return rc;
  if (replace) {
    std::filesystem::rename(target, path, ec);
    if (ec) {
      // Saved first, because the remove below overwrites ec.
      const std::string why = ec.message();
      std::filesystem::remove(target, ec);
      return fail(ZEP_E_IO, "cannot rename " + target + ": " + why);
    }
  }
  return ZEP_OK;
}

}  // namespace qvn::fw
