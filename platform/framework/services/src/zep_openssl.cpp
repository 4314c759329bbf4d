// The password encryption's primitives over OpenSSL.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "zep.h"
#include "zep_crypto.h"

namespace qvn::fw::detail {

namespace {

// Frees the context on every return path. Allocation can fail, so users test ctx for null first;
// freeing null is harmless.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

bool ZepRandom(unsigned char* out, std::size_t n) {
  // RAND_bytes takes an int count, so a larger n is refused rather than cut.
  return n <= INT_MAX && RAND_bytes(out, static_cast<int>(n)) == 1;
}

void ZepCleanse(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool ZepSeal(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
             std::size_t aadLen, const unsigned char* in, std::size_t n, unsigned char* out,
             unsigned char* tag) {
  if (n > INT_MAX || aadLen > INT_MAX) return false;
  CipherCtx c;
  int len = 0;
  int fin = 0;
  // The order is fixed: cipher, IV length, key and IV, additional data, text, final step, tag. The
  // null output pointer marks the additional data. With n == 0 the text step is skipped and len
  // still holds the additional data's length, so it must not be used as an offset into out.
  return c.ctx != nullptr &&
         EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kZepIvLen), nullptr) ==
             1 &&
         EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, iv) == 1 &&
         EVP_EncryptUpdate(c.ctx, nullptr, &len, aad, static_cast<int>(aadLen)) == 1 &&
         (n == 0 || EVP_EncryptUpdate(c.ctx, out, &len, in, static_cast<int>(n)) == 1) &&
         EVP_EncryptFinal_ex(c.ctx, out + (n > 0 ? len : 0), &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kZepTagLen), tag) == 1;
}

int ZepOpen(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
            std::size_t aadLen, const unsigned char* in, std::size_t n, const unsigned char* tag,
            unsigned char* out) {
  if (n > INT_MAX || aadLen > INT_MAX) return ZEP_E_CRYPTO;
  CipherCtx c;
  int len = 0;
  int fin = 0;
  unsigned char expected[kZepTagLen];
  // Copied because the control call that sets the tag takes a non-const pointer.
  std::memcpy(expected, tag, kZepTagLen);
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kZepIvLen), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, iv) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad, static_cast<int>(aadLen)) != 1)
    return ZEP_E_CRYPTO;
  // Drops the count left by the additional data, so that out + len is right even when there is no
  // ciphertext.
  len = 0;
  if (n > 0 && EVP_DecryptUpdate(c.ctx, out, &len, in, static_cast<int>(n)) != 1)
    return ZEP_E_CRYPTO;
  // The expected tag has to be in place before the final step, which compares it.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kZepTagLen), expected) != 1)
    return ZEP_E_CRYPTO;
  // Only here is the text authenticated; out already holds decrypted bytes, which the caller must
  // discard on ZEP_E_AUTH.
  if (EVP_DecryptFinal_ex(c.ctx, out + len, &fin) != 1) return ZEP_E_AUTH;
  return ZEP_OK;
}

int ZepWriteNewFile(const std::string& path, const char* data, std::size_t n, std::string* error) {
  // O_EXCL makes the existence test and the creation one step, so two creators cannot both
  // succeed. The mode applies from the start, and the fchmod below restores owner bits that the
  // umask may have removed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved before building the message, which could change errno.
    const int err = errno;
    if (err == EEXIST) {
      if (error != nullptr) *error = "key file " + path + " exists already";
      return ZEP_E_EXISTS;
    }
    if (error != nullptr) *error = "cannot create " + path + ": " + std::strerror(err);
    return ZEP_E_IO;
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  bool ok = true;
  while (done < n) {
    // write may take fewer bytes than asked: if 40 of 65 go out, the next round sends the other
    // 25. An interrupted call is simply repeated.
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // Forces the data to disk before success is reported.
  if (ok && ::fsync(fd) != 0) ok = false;
  // Closed even after a failed write, so the descriptor does not leak; an error reported here also
  // counts.
  if (::close(fd) != 0) ok = false;
  // Removing the partial file lets a later attempt create it again.
  if (!ok) {
    ::unlink(path.c_str());
    if (error != nullptr) *error = "cannot write " + path;
    return ZEP_E_IO;
  }
  return ZEP_OK;
}

}  // namespace qvn::fw::detail
