// The start of the command-line utilities on Windows: the locations of the
// crypto runtime and key file from the install defaults in the registry, and
// (qvnr3exe) the SAP user and password from the credentials file.
#pragma once

#include <string>

#include "registry.h"

namespace qvn::win {

// Install defaults below HKEY_LOCAL_MACHINE.
inline constexpr char kAgentDefaultsKey[] = "SOFTWARE\\Varnell\\Install\\AgentDefaults";
// The credentials file, in the current directory.
inline constexpr char kCredentialsFile[] = "qvnauth.dat";

// The process environment as the prologue reads and writes it.
class ProcessEnvironment {
 public:
  virtual ~ProcessEnvironment() = default;
  // The value, or null when unset.
  virtual const char* Get(const char* name) = 0;
  // An empty value removes the variable.
  virtual void Set(const char* name, const std::string& value) = 0;
};

class PrologueTrace {
 public:
  virtual ~PrologueTrace() = default;
  virtual void Line(unsigned flag, const std::string& text) = 0;
};

// A value of the install defaults key as text; empty when the key or value
// is missing or the value does not fit in 520 bytes.
std::string ReadAgentDefault(RegistryApi& api, const char* valueName);

// The head of a logon variable: the text before the first "(" (leading "("
// passed over), at most 63 characters; empty for an unset variable.
std::string LogonHead(const char* value);

// 0 when neither head of SAPUSER and SAPPASSWORD is "PROMPT" and at least one
// is "ORQ": only then is the credentials file read.
int GetPromptCode(ProcessEnvironment& env, PrologueTrace* trace = nullptr);

struct Credentials {
  std::string user, password;
};
// The first two words of the credentials file's text (user at most 127
// characters, password at most 255). False, with a reason, when there are
// fewer than two words or one is too long.
bool ParseCredentials(const std::string& text, Credentials* out, std::string* reason);

// Steps of the prologue: GXCRTE_DIR and KEYFILE_DIR from the install
// defaults (an empty value removes the variable); with `readCredentials`,
// SAPUSER and SAPPASSWORD from the credentials file at `credentialsPath` when
// GetPromptCode gives 0.
void RunUtilityPrologue(RegistryApi& api, ProcessEnvironment& env, PrologueTrace& trace,
                        bool readCredentials,
                        const std::string& credentialsPath = kCredentialsFile);

}  // namespace qvn::win
