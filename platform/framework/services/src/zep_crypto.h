// The crypto primitives under the password encryption (zep.cpp): OpenSSL on
// Linux (zep_openssl.cpp), the Windows cryptography API on Windows
// (zep_bcrypt.cpp). Both give the same AES-256-GCM texts.
#pragma once

#include <cstddef>
#include <string>

namespace qvn::fw::detail {

inline constexpr std::size_t kZepKeyLen = 32;
inline constexpr std::size_t kZepIvLen = 12;
inline constexpr std::size_t kZepTagLen = 16;

// Random bytes from the system's cryptographic source.
bool ZepRandom(unsigned char* out, std::size_t n);
// Overwrites memory in a way the compiler does not drop.
void ZepCleanse(void* p, std::size_t n);
// AES-256-GCM encryption of in[0..n) into out[0..n) with the additional
// authenticated data aad[0..aadLen); writes the 16-byte tag.
bool ZepSeal(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
             std::size_t aadLen, const unsigned char* in, std::size_t n, unsigned char* out,
             unsigned char* tag);
// The reverse: ZEP_OK, ZEP_E_AUTH when the tag does not match, ZEP_E_CRYPTO.
int ZepOpen(const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
            std::size_t aadLen, const unsigned char* in, std::size_t n, const unsigned char* tag,
            unsigned char* out);
// Creates a new file (never an existing one) readable by its owner only and
// writes data[0..n) durably: ZEP_OK, ZEP_E_EXISTS, or ZEP_E_IO with *error.
int ZepWriteNewFile(const std::string& path, const char* data, std::size_t n, std::string* error);

}  // namespace qvn::fw::detail
