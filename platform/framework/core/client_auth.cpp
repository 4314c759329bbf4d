// Token of the client port: the parts every system shares. The parts that
// depend on the system (random source, HMAC, file creation with its mode, the
// default directory, reading the file) are in client_auth_posix.cpp and
// client_auth_win32.cpp.
#include "client_auth.h"

namespace qvn::fwcore {

bool IsHexToken(const std::string& s) {
  if (s.size() != 2 * kTokenBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string HexOfBytes(const unsigned char* raw, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[raw[i] >> 4]);
    hex.push_back(kDigits[raw[i] & 15]);
  }
  return hex;
}

bool ParseTokenText(const std::string& path, std::string text, std::string* token,
                    std::string* error) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!IsHexToken(text)) {
    *error = path + ": no client token in it";
    return false;
  }
  *token = text;
  return true;
}

bool TokenFilePath(const char* setting, int port, bool makeDir, std::string* path,
                   std::string* error) {
  if (setting != nullptr && *setting != '\0') {
    *path = setting;
    return true;
  }
  std::string dir;
  const bool known = DefaultTokenDir(&dir, error, makeDir);
  *path = dir + "/client-" + std::to_string(port) + ".token";
  if (!known) {
    // Says where the token was expected: a refused directory is left to
    // whoever can tell why it is there.
    *error =
        (dir.empty() ? "no place for the token: " : "token expected at " + *path + ": ") + *error;
    path->clear();
  }
  return known;
}

namespace {

// The text a proof is made over: the label keeps the agent's proof from
// standing for a client's and the other way round; both nonces are of fixed
// length and hex, so no two texts run into each other.
std::string ProofText(const char* label, const std::string& agentNonce,
                      const std::string& clientNonce, int port) {
  return std::string(label) + " " + agentNonce + " " + clientNonce + " " + std::to_string(port);
}

}  // namespace

std::string ClientProof(const std::string& token, const std::string& agentNonce,
                        const std::string& clientNonce, int port) {
  return HmacSha256Hex(token, ProofText("client", agentNonce, clientNonce, port));
}

std::string AgentProof(const std::string& token, const std::string& agentNonce,
                       const std::string& clientNonce, int port) {
  return HmacSha256Hex(token, ProofText("agent", agentNonce, clientNonce, port));
}

bool TokenMatches(const std::string& expected, const std::string& given) {
  if (expected.size() != given.size() || expected.empty()) return false;
  // Every byte is looked at, whatever differs first: the time taken tells
  // nothing about how much of a guess was right.
  unsigned char diff = 0;
  const volatile char* a = expected.data();
  const volatile char* b = given.data();
  for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qvn::fwcore
