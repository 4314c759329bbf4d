// Copies the "Environment" values of an agent's registry key, and of the key
// levels above it up to the install root, into the process environment.
#pragma once

#include <string>

#include "registry.h"

namespace qvn::win {

// The install root below HKEY_LOCAL_MACHINE.
inline constexpr char kInstallRoot[] = "SOFTWARE\\Varnell";

// Where the loader's settings and trace lines go. Line flag 0 means a line
// written whatever the trace flags.
class EnvironmentSink : public RegistryTrace {
 public:
  // One "NAME=value" text for the environment service.
  virtual void PutEnv(const std::string& text) = 0;
};

// Reads, in this order, the Environment subkey of `componentKey` (relative to
// the install root) and those of each level above it, not that of the root
// itself. Returns 0 when the component key exists (whether or not anything was
// set), else the Registry code of the step that failed. A name is set once,
// from the most specific level that holds it.
unsigned LoadRegistryEnvironment(RegistryApi& api, EnvironmentSink& sink, const char* componentKey);

// The same over the real registry, into the framework's environment service
// and trace (Windows builds).
unsigned LoadRegistryEnvironment(const char* componentKey);

// "NAME=value" as a trace line shows it: the value masked when the name
// holds PASSWORD (any case).
std::string TraceableSetting(const std::string& name, const std::string& value);

}  // namespace qvn::win
