// The password encryption's primitives over the Windows cryptography API
// (BCrypt): the same AES-256-GCM texts as with OpenSSL.
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "zep.h"
#include "zep_crypto.h"

namespace qvn::fw::detail {

namespace {

// Negative NTSTATUS values are warnings and errors; zero and above are success or information.
bool ok(NTSTATUS status) { return status >= 0; }

// An AES key in GCM mode; closed (and its key material released) on scope exit.
class GcmKey {
 public:
  // Each step needs the one before it. A failure returns early with ok_ still false, and the
  // destructor releases whatever was opened, so callers have to test valid() before using
  // handle().
  explicit GcmKey(const unsigned char* key) {
    if (!ok(BCryptOpenAlgorithmProvider(&alg_, BCRYPT_AES_ALGORITHM, nullptr, 0))) return;
    // Set before the key is generated, so that the key is made for GCM. The size is in bytes and
    // includes the wide string's terminator.
    if (!ok(BCryptSetProperty(alg_, BCRYPT_CHAINING_MODE,
                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0)))
      return;
    // No key object buffer is passed, so BCrypt allocates and frees that memory itself.
    ok_ = ok(BCryptGenerateSymmetricKey(alg_, &key_, nullptr, 0, const_cast<PUCHAR>(key),
                                        static_cast<ULONG>(kZepKeyLen), 0));
  }
  ~GcmKey() {
    // The key goes before the provider it was made from.
    if (key_ != nullptr) BCryptDestroyKey(key_);
    if (alg_ != nullptr) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  bool valid() const { return ok_; }
  BCRYPT_KEY_HANDLE handle() const { return key_; }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  bool ok_ = false;
};

// The result only points at the caller's buffers, so they must outlive the BCrypt call. pbTag is
// written when encrypting and read when decrypting.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(const unsigned char* iv, const unsigned char* aad,
                                               std::size_t aadLen, unsigned char* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(iv);
  info.cbNonce = static_cast<ULONG>(kZepIvLen);
  info.pbAuthData = const_cast<PUCHAR>(aad);
  info.cbAuthData = static_cast<ULONG>(aadLen);
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kZepTagLen);
  return info;
}

}  // namespace

bool ZepRandom(unsigned char* out, std::size_t n) {
  // ULONG has 32 bits while size_t may have 64; without the check a large n would be cut and part
  // of out left unfilled.
  return n <= ULONG_MAX &&
         ok(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

void ZepCleanse(void* p, std::size_t n) { SecureZeroMemory(p, n); }

bool ZepSeal(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
             std::size_t aadLen, const unsigned char* in, std::size_t n, unsigned char* out,
             unsigned char* tag) {
  if (n > ULONG_MAX || aadLen > ULONG_MAX) return false;
  GcmKey k(key);
  if (!k.valid()) return false;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(iv, aad, aadLen, tag);
  ULONG done = 0;
  // The IV travels in info, so the separate IV arguments stay empty. GCM does not pad, hence done
  // must equal n.
  return ok(BCryptEncrypt(k.handle(), const_cast<PUCHAR>(in), static_cast<ULONG>(n), &info, nullptr,
                          0, out, static_cast<ULONG>(n), &done, 0)) &&
         done == n;
}

int ZepOpen(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
            std::size_t aadLen, const unsigned char* in, std::size_t n, const unsigned char* tag,
            unsigned char* out) {
  if (n > ULONG_MAX || aadLen > ULONG_MAX) return ZEP_E_CRYPTO;
  GcmKey k(key);
  if (!k.valid()) return ZEP_E_CRYPTO;
  // A copy, since pbTag is a pointer to non-const bytes and the caller's tag is const.
  unsigned char expected[kZepTagLen];
  for (std::size_t i = 0; i < kZepTagLen; ++i) expected[i] = tag[i];
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = modeInfo(iv, aad, aadLen, expected);
  ULONG done = 0;
  const NTSTATUS status = BCryptDecrypt(k.handle(), const_cast<PUCHAR>(in), static_cast<ULONG>(n),
                                        &info, nullptr, 0, out, static_cast<ULONG>(n), &done, 0);
  // Told apart from other failures so that the caller can report a wrong key or altered text
  // rather than a library error.
  if (status == static_cast<NTSTATUS>(0xC000A002L)) return ZEP_E_AUTH;  // STATUS_AUTH_TAG_MISMATCH
  return ok(status) && done == n ? ZEP_OK : ZEP_E_CRYPTO;
}

int ZepWriteNewFile(const std::string& path, const char* data, std::size_t n, std::string* error) {
  // A new file only; it inherits the access of its directory.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read at once, before another call can change it.
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      if (error != nullptr) *error = "key file " + path + " exists already";
      return ZEP_E_EXISTS;
    }
    if (error != nullptr) *error = "cannot create " + path + ": error " + std::to_string(err);
    return ZEP_E_IO;
  }
  DWORD written = 0;
  // Success needs every byte written and flushed to disk; a short write counts as failure.
  bool good = n <= MAXDWORD && WriteFile(h, data, static_cast<DWORD>(n), &written, nullptr) &&
              written == n && FlushFileBuffers(h);
  // Closed before the deletion below: the file was opened without sharing, so it could not be
  // deleted while this handle is open.
  if (!CloseHandle(h)) good = false;
  if (!good) {
    // A partial file left behind would make the next attempt end in ZEP_E_EXISTS.
    DeleteFileA(path.c_str());
    if (error != nullptr) *error = "cannot write " + path;
    return ZEP_E_IO;
  }
  return ZEP_OK;
}

}  // namespace qvn::fw::detail
