/*
 * Feeds registry values to a sink as NAME=value settings, walking from a component's key up to the
 * install root. The loader moves one Registry object along the path, and the value reader
 * enumerates whatever key that object currently stands on. Both share a set of names already
 * taken, so the upward walk decides which level wins.
 */
#include "registry_env.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace qvn::win {
namespace {

constexpr unsigned long kNameSize = 128;
constexpr unsigned long kDataSize = 2048;
constexpr int kMaxLevels = 100;

std::string Upper(std::string text) {
  // toupper is undefined for negative values, so a char above 127 must first become unsigned.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Reads the values of the current (Environment) key into the sink. `done`
// holds the names (upper case: Windows names ignore case) that a more
// specific level has set already in this load.
void LoadValues(Registry& registry, RegistryApi& api, EnvironmentSink& sink,
                std::set<std::string>& done) {
  char name[kNameSize];
  unsigned char data[kDataSize];
  for (;;) {
    // The sizes go in as capacities and come back as lengths, so each pass must restore them.
    unsigned long nameSize = kNameSize, dataSize = kDataSize, type = 0;
    const unsigned rc = registry.EnumVals(name, &nameSize, data, &dataSize, &type);
    if (rc == Registry::kTooSmall) {
      sink.Line(0, "rRegistry.EnumVals returned " + std::to_string(rc) +
                       ". dItemNameSize = " + std::to_string(dataSize) + " ");
      return;
    }
    // Running out of values ends the loop here, as does a failure; settings already passed to the
    // sink stay.
    if (rc != Registry::kDone) return;
    if (type != kRegSz && type != kRegExpandSz) continue;
    // Data that fills the buffer has no terminator of its own: it ends at
    // the size the registry reported.
    const size_t stored = std::min<size_t>(dataSize, kDataSize);
    std::string value(reinterpret_cast<const char*>(data),
                      strnlen(reinterpret_cast<const char*>(data), stored));
    const std::string valueName(name, strnlen(name, std::min<size_t>(nameSize, kNameSize)));
    if (type == kRegExpandSz) {
      char expanded[kDataSize];
      const unsigned long needed = api.ExpandEnvironment(value.c_str(), expanded, kDataSize);
      // The needed size includes the terminator: 2048 still fits, 2049 does not. A value skipped
      // here has not claimed its name, so a higher level can still supply it.
      if (needed == 0 || needed > kDataSize) {
        sink.Line(0, "Environment variable " + valueName +
                         " not set: its expanded value does not fit in " +
                         std::to_string(kDataSize) + " bytes");
        continue;
      }
      value.assign(expanded, strnlen(expanded, kDataSize));
    }
    if (!done.insert(Upper(valueName)).second) {
      sink.Line(1, "Environment variable " + valueName + " already set from a more specific level");
      continue;
    }
    sink.Line(1, "Setting environment variable " + TraceableSetting(valueName, value));
    sink.PutEnv(valueName + "=" + value);
  }
}

}  // namespace

std::string TraceableSetting(const std::string& name, const std::string& value) {
  // The search matches anywhere in the name: DB_Password shows as DB_Password=*********, whatever
  // the value's length.
  if (Upper(name).find("PASSWORD") != std::string::npos) return name + "=*********";
  return name + "=" + value;
}

unsigned LoadRegistryEnvironment(RegistryApi& api, EnvironmentSink& sink,
                                 const char* componentKey) {
  Registry registry(api, &sink);
  registry.Open(nullptr, kHkeyLocalMachine, kInstallRoot, false);
  unsigned rc = registry.Position(componentKey, false);
  if (rc != Registry::kDone) return rc;
  if (std::strcmp(componentKey, kInstallRoot) == 0) return 0;
  std::set<std::string> done;
  // For component A\B the walk reads A\B\Environment, then A\Environment, and stops on reaching
  // the root. A level with an Environment subkey needs two steps up, one without it a single step.
  for (int level = 0; level < kMaxLevels; ++level) {
    if (registry.Position("Environment", false) == Registry::kDone) {
      LoadValues(registry, api, sink, done);
      rc = registry.Position("..", false);
      if (rc != Registry::kDone) return rc;
    }
    rc = registry.Position("..", false);
    if (rc != Registry::kDone) return rc;
    char path[512];
    registry.GetInfo(nullptr, nullptr, 0, path, sizeof path, nullptr, 0, nullptr, nullptr, 0);
    if (std::strcmp(path, kInstallRoot) == 0) return 0;
  }
  return 0;
}

}  // namespace qvn::win
