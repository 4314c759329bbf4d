// Token of the client port on Windows: random bytes and the proofs' HMAC from
// the system's cryptography API, the file created with an access list of its
// owner only, the default directory in the user's local application data.
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdlib>

#include "client_auth.h"

namespace qvn::fwcore {

namespace {

// Inserts are ignored because system texts may hold placeholders such as %1 and no arguments are
// passed for them.
std::string SystemError(const std::string& what, DWORD number) {
  char text[512] = {};
  // Zero when the system has no text for the number; the message is then empty and the result
  // falls back to the number, as in "what: error 5".
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, number,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  std::string message(text, n);
  // System texts end in a line break, which would split the caller's error line.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return what + ": " + (message.empty() ? "error " + std::to_string(number) : message);
}

// Full access for the owner and the system; mode 0640 lets the
// administrators read it too (the nearest to a group on Windows). Protected:
// nothing is inherited from the directory.
const char* AccessList(unsigned mode) {
  // 040 is the group's read bit: 0640 & 040 is 040 and adds the administrators' read entry, 0600 &
  // 040 is 0 and leaves it out.
  return (mode & 040) != 0 ? "D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FR;;;BA)"
                           : "D:P(A;;FA;;;OW)(A;;FA;;;SY)";
}

}  // namespace

bool NewToken(std::string* hex, std::string* error) {
  unsigned char raw[kTokenBytes];
  if (BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    *error = "no random bytes for the client token";
    return false;
  }
  *hex = HexOfBytes(raw, sizeof raw);
  // Unlike a plain memset, this is not optimised away, so the raw token does not linger on the
  // stack.
  SecureZeroMemory(raw, sizeof raw);
  return true;
}

std::string HmacSha256Hex(const std::string& key, const std::string& message) {
  // Both handles start null so that the cleanup below can tell which were opened when a step
  // fails.
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char mac[32];
  // The steps stop at the first failure, since each needs the handle or state of the one before; a
  // negative status means failure.
  const bool ok =
      BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr,
                                  BCRYPT_ALG_HANDLE_HMAC_FLAG) >= 0 &&
      BCryptCreateHash(alg, &hash, nullptr, 0,
                       reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                       static_cast<ULONG>(key.size()), 0) >= 0 &&
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                     static_cast<ULONG>(message.size()), 0) >= 0 &&
      BCryptFinishHash(hash, mac, sizeof mac, 0) >= 0;
  // The hash goes before the provider it was created from.
  if (hash != nullptr) BCryptDestroyHash(hash);
  if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  // TokenMatches refuses an empty expected text, so a failed computation never matches.
  return ok ? HexOfBytes(mac, sizeof mac) : "";
}

bool DefaultTokenDir(std::string* dir, std::string* error, bool make) {
  // The user's local application data is closed to other users.
  const char* base = std::getenv("LOCALAPPDATA");
  // *dir stays untouched here; TokenFilePath passes an empty one and so reports that there is no
  // place for the token.
  if (base == nullptr || *base == '\0') {
    *error = "LOCALAPPDATA is not set: no directory of this user for the client token";
    return false;
  }
  *dir = std::string(base) + "\\qvn";
  // A directory left by an earlier start is accepted here and still has to pass the check below.
  if (make && !CreateDirectoryA(dir->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *error = SystemError(*dir, GetLastError());
    return false;
  }
  // For a link these are the attributes of the link itself, so a junction or symbolic link is
  // refused rather than followed.
  const DWORD attributes = GetFileAttributesA(dir->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    *error = *dir + ": not a directory";
    return false;
  }
  return true;
}

bool WriteTokenFile(const std::string& path, const std::string& token, unsigned mode,
                    std::string* error) {
  // A name of its own beside the file, created new: a fixed name another
  // user planted first would keep the port closed.
  unsigned char raw[8];
  if (BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    *error = path + ": no random bytes for a name beside it";
    return false;
  }
  // Eight bytes give 16 hex digits. Staying beside the target keeps the final move on one volume,
  // which it needs.
  const std::string tmp = path + "." + HexOfBytes(raw, sizeof raw);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(AccessList(mode), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    *error = SystemError(tmp, GetLastError());
    return false;
  }
  // The access list applies from creation, so the file is never open more widely; FALSE keeps
  // child processes from inheriting the handle.
  SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
  HANDLE file = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // Saved first, because LocalFree may change the last error.
  const DWORD createError = GetLastError();
  LocalFree(descriptor);
  if (file == INVALID_HANDLE_VALUE) {
    *error = SystemError(tmp, createError);
    return false;
  }
  const std::string text = token + "\n";
  DWORD written = 0;
  const bool ok =
      WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size();
  const DWORD writeError = GetLastError();
  // The file is closed even after a failed write: it was opened without sharing, so it could be
  // neither deleted nor moved while open.
  if (!CloseHandle(file) || !ok) {
    *error = SystemError(tmp, ok ? GetLastError() : writeError);
    DeleteFileA(tmp.c_str());
    return false;
  }
  // Only a complete, closed file replaces the old token; a failure up to here leaves the old one
  // in place.
  if (!MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    *error = SystemError(path, GetLastError());
    DeleteFileA(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = SystemError(path, GetLastError());
    return false;
  }
  // Pipes and devices are refused before the read, which could block on them.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    *error = path + ": not a regular file";
    return false;
  }
  // Room for 64 digits and CR LF. A run of 67 digits is cut to 66, which is still not 64, so it is
  // refused.
  char buf[2 * kTokenBytes + 2];
  DWORD n = 0;
  // A failed read counts as empty text, which ParseTokenText refuses.
  if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) n = 0;
  CloseHandle(file);
  return ParseTokenText(path, std::string(buf, n), token, error);
}

}  // namespace qvn::fwcore
