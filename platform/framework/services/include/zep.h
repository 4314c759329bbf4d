// The framework's password encryption.
//
// Encrypted text:  "{AES256:keyfile:a}" + base64(IV[12] | ciphertext | GCM tag[16])
// AES-256-GCM with a random 96-bit IV per encryption; the tag text is bound to
// the ciphertext as additional authenticated data.
//
// Key: 32 random bytes, stored as 64 hex digits (a trailing line break is
// allowed) in the file "<label>.key" in the directory named by the environment
// variable KEYFILE_DIR. The tag names no key, so texts are always encrypted and
// decrypted with the key labelled "default" (default.key). `qvnkey create`
// makes the key file (mode 0600). A key file that its group or others may
// read (or that is no regular file) is refused, as ssh refuses such keys.
//
// ZEP_Decrypt of a text that does not start with the tag (leading blanks and
// line breaks aside) returns a copy of the text unchanged and 0. Blanks and
// line breaks after the base64 are ignored.
//
// Outputs are allocated here and NUL-terminated (the length excludes the NUL).
// Release them with ZEP_Free, also after a failure (then *out is nullptr, which
// ZEP_Free accepts). ZEP_Free wipes the memory before releasing it.
// No key and no password is ever written to the log or the trace.
#pragma once

#include <string>

#define ZEP_TAG "{AES256:keyfile:a}"

enum : int {
  ZEP_OK = 0,
  ZEP_E_ARG = 1,        // null pointer or negative length
  ZEP_E_MALFORMED = 2,  // tagged text whose payload is not valid base64 or too short
  ZEP_E_NOKEYDIR = 3,   // KEYFILE_DIR not set or empty
  ZEP_E_NOKEY = 4,      // key file missing or unreadable
  ZEP_E_BADKEY = 5,     // key file short or not 64 hex digits
  ZEP_E_AUTH = 6,       // wrong key or tampered text (authentication failed)
  ZEP_E_ALGORITHM = 7,  // algorithm other than "AES256"
  ZEP_E_KEYLABEL = 8,   // key label other than "default" (or not a plain name)
  ZEP_E_CRYPTO = 9,     // the crypto library failed (random source, cipher)
  ZEP_E_NOMEM = 10,
  ZEP_E_EXISTS = 11,   // ZepCreateKey: the key file exists already
  ZEP_E_IO = 12,       // ZepCreateKey: the key file could not be written
  ZEP_E_KEYMODE = 13,  // the key file may be read by others than its owner
};

// Encrypts text[0..len) with `algorithm` ("AES256") and the key `keylabel`
// ("default"; null or "" mean "default"). *out receives the tagged text.
int ZEP_Encrypt(const char* text, int len, char** out, int* outlen, const char* algorithm,
                const char* keylabel);
// Decrypts a tagged text; an untagged text comes back unchanged (result 0).
int ZEP_Decrypt(const char* text, int len, char** out, int* outlen);
// Releases an output of ZEP_Encrypt/ZEP_Decrypt. Null and unknown pointers are
// ignored.
void ZEP_Free(void* p);

namespace qvn::fw {

// A short description of a ZEP_* result code (never contains secrets).
const char* ZepErrorText(int code);

// Path of the key file for `label` ("<KEYFILE_DIR>/<label>.key"), or "" with
// *code set (ZEP_E_NOKEYDIR, ZEP_E_KEYLABEL) when it cannot be formed.
std::string ZepKeyPath(const char* label, int* code = nullptr);

// Creates a new random key file for `label` in KEYFILE_DIR (the directory is
// created with mode 0700 when missing; the file gets mode 0600). An existing
// key file is kept unless `replace` is true. Returns ZEP_OK or an error code;
// *error gets a description.
int ZepCreateKey(const char* label, bool replace, std::string* path = nullptr,
                 std::string* error = nullptr);

}  // namespace qvn::fw
