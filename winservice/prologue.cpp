/*
 * Prepares the process environment of a utility before its command line is read.
 * RunUtilityPrologue copies two directories from the registry, then lets GetPromptCode decide from
 * the logon variables whether the credentials file is wanted. ParseCredentials checks the whole
 * text before anything is stored, so a rejected file leaves both logon variables as they were.
 */
#include "prologue.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace qvn::win {
namespace {

constexpr unsigned long kDefaultSize = 520;
constexpr size_t kHeadMax = 63;
constexpr size_t kUserMax = 127;
constexpr size_t kPasswordMax = 255;

}  // namespace

std::string ReadAgentDefault(RegistryApi& api, const char* valueName) {
  RegKey key = 0;
  // The 64-bit view is asked for explicitly, so a 32-bit build reads the same key as a 64-bit one.
  if (api.OpenKeyEx(kHkeyLocalMachine, kAgentDefaultsKey, kKeyRead | kKeyWow64_64Key, &key) !=
      kErrorSuccess)
    return std::string();
  unsigned char data[kDefaultSize] = {};
  unsigned long size = kDefaultSize, type = 0;
  std::string value;
  // The size returned must stay below the buffer size, so 519 bytes is the longest value taken.
  // Registry text may lack a final null or carry one inside its size; strnlen copes with both.
  if (api.QueryValueEx(key, valueName, &type, data, &size) == kErrorSuccess && size < kDefaultSize)
    value.assign(reinterpret_cast<const char*>(data),
                 strnlen(reinterpret_cast<const char*>(data), size));
  api.CloseKey(key);
  return value;
}

// "((ORQ(1)" gives "ORQ": both leading brackets are skipped and the next one ends the head. A
// value without a bracket is taken up to the length limit.
std::string LogonHead(const char* value) {
  if (value == nullptr) return std::string();
  while (*value == '(') ++value;
  const char* open = std::strchr(value, '(');
  const size_t length = open != nullptr ? static_cast<size_t>(open - value) : std::strlen(value);
  return std::string(value, length < kHeadMax ? length : kHeadMax);
}

int GetPromptCode(ProcessEnvironment& env, PrologueTrace* trace) {
  if (trace != nullptr) trace->Line(0x40, "GetPromptCode: entry");
  const std::string user = LogonHead(env.Get("SAPUSER"));
  const std::string password = LogonHead(env.Get("SAPPASSWORD"));
  int code = 1;
  // PROMPT in either variable wins over ORQ in the other. The comparison is exact, so "orq" does
  // not count and gives 1.
  if (user != "PROMPT" && password != "PROMPT" && (user == "ORQ" || password == "ORQ")) code = 0;
  if (trace != nullptr) trace->Line(0x40, "GetPromptCode: exit, code " + std::to_string(code));
  return code;
}

bool ParseCredentials(const std::string& text, Credentials* out, std::string* reason) {
  std::istringstream words(text);
  std::string user, password;
  // Extraction splits at any white space, so the two words may stand on one line or on two, and
  // text after them is ignored.
  if (!(words >> user >> password)) {
    *reason = "it holds fewer than two words";
    return false;
  }
  if (user.size() > kUserMax) {
    *reason = "its user is longer than " + std::to_string(kUserMax) + " characters";
    return false;
  }
  if (password.size() > kPasswordMax) {
    *reason = "its password is longer than " + std::to_string(kPasswordMax) + " characters";
    return false;
  }
  out->user = user;
  out->password = password;
  return true;
}

void RunUtilityPrologue(RegistryApi& api, ProcessEnvironment& env, PrologueTrace& trace,
                        bool readCredentials, const std::string& credentialsPath) {
  const std::string gxcrte = ReadAgentDefault(api, "GXCRTE_DIR");
  const std::string keyfile = ReadAgentDefault(api, "KEYFILE_DIR");
  // Both are set even when nothing was found; the empty value then removes a variable inherited
  // from the caller.
  env.Set("GXCRTE_DIR", gxcrte);
  env.Set("KEYFILE_DIR", keyfile);
  if (!readCredentials || GetPromptCode(env, &trace) != 0) return;
  std::ifstream file(credentialsPath, std::ios::binary);
  // A file that cannot be opened ends the prologue without a trace line, and the logon variables
  // keep their values.
  if (!file) return;
  // Two words of at most 127 and 255 characters: what goes past that is
  // not needed to tell a good file from a bad one.
  char buffer[4096];
  file.read(buffer, sizeof buffer);
  // A file shorter than the buffer makes read() set the fail state, so the byte count, not the
  // stream state, tells how much text there is.
  const std::string text(buffer, static_cast<size_t>(file.gcount()));
  Credentials credentials;
  std::string reason;
  if (!ParseCredentials(text, &credentials, &reason)) {
    trace.Line(0x80, "ORQ - credentials file " + credentialsPath + " not used: " + reason);
    return;
  }
  env.Set("SAPUSER", credentials.user);
  env.Set("SAPPASSWORD", credentials.password);
  // The user is traced as read, the password only as a fixed mask that does not show its length
  // either.
  trace.Line(0x01, "ORQ - SAPUSER: " + credentials.user + ", SAPPASSWORD: *********");
}

}  // namespace qvn::win
