/*
 * Turns the agent's program name and first arguments into two candidate registry keys and a
 * console flag. The arguments are looked at first; the program name fills the instance key only if
 * they left it bare, and it alone decides the ordinal key.
 */
#include "agent_keys.h"

#include <cctype>
#include <cstring>
#include <string_view>

namespace qvn::win {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsTest(const char* argument) { return argument != nullptr && EqualNoCase(argument, "TEST"); }

// The program name without a final ".EXE" (any case).
std::string_view ProgramStem(const char* program) {
  std::string_view name = program != nullptr ? program : "";
  if (name.size() >= 4 && EqualNoCase(name.substr(name.size() - 4), ".EXE")) name.remove_suffix(4);
  return name;
}

}  // namespace

const char* OrdinalWord(char last) {
  static const char* const kWords[] = {"Primary", "Secondary", "Third", "Fourth", "Fifth",
                                       "Sixth",   "Seventh",   "Eigth", "Ninth"};
  // The digit indexes the table directly, so '1' gives entry 0; the range check keeps other
  // characters, '0' and the null of an empty stem included, out of the array.
  if (last >= '1' && last <= '9') return kWords[last - '1'];
  return "Primary";
}

AgentKeys AgentKeysFromCommandLine(int argc, const char* const* argv) {
  AgentKeys keys;
  keys.instanceKey = kAgentKeyLevel;
  for (int i = 1; i <= 2 && i < argc; ++i) {
    const char* argument = argv[i];
    if (argument == nullptr) continue;
    if (IsTest(argument)) {
      keys.console = true;
    } else {
      // Starting again from the bare level lets a second name replace the first instead of being
      // appended to it.
      keys.instanceKey = kAgentKeyLevel;
      keys.instanceKey.append(argument, strnlen(argument, 3));
    }
  }
  const std::string_view stem = ProgramStem(argc > 0 && argv != nullptr ? argv[0] : nullptr);
  // The key is still bare after no argument, only TEST, or an empty name. A program
  // "qvnagent2.exe" then gives instance "NT2" and the ordinal word "Secondary".
  if (keys.instanceKey == kAgentKeyLevel)
    keys.instanceKey.append(stem.substr(stem.size() > 3 ? stem.size() - 3 : 0));
  for (char& c : keys.instanceKey)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keys.ordinalKey = std::string(kAgentKeyLevel) + OrdinalWord(stem.empty() ? '\0' : stem.back());
  return keys;
}

}  // namespace qvn::win
