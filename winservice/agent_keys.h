// Which registry keys the Windows agent loads its settings from, and whether
// it runs in console mode, from its program name and first two arguments.
#pragma once

#include <string>

namespace qvn::win {

// Registry key level of this agent release, relative to the install root.
inline constexpr char kAgentKeyLevel[] = "QVN\\V610\\";

struct AgentKeys {
  std::string instanceKey;  // level + instance name (at most 3 characters), upper case
  std::string ordinalKey;   // level + ordinal word of the program name's last character
  bool console = false;     // the first or the second argument is TEST (any case)
};

// The ordinal word of the character that ends a program name ("1" Primary ...
// "9" Ninth; anything else Primary).
const char* OrdinalWord(char last);

// Only argv[1] and argv[2] are looked at; an argument that is not TEST names
// the instance by its first three characters (the second wins). Without one,
// the instance is the three characters of the program name before a final
// ".EXE" (any case), or its last three; a shorter name gives what is there.
AgentKeys AgentKeysFromCommandLine(int argc, const char* const* argv);

}  // namespace qvn::win
