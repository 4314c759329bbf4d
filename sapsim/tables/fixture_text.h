// The text form of the simulator's fixture files.
//
// A file is a sequence of directives, one per line:
//
//     keyword word key=value key="quoted value" ...
//
// - '#' outside quotes starts a comment that runs to the end of the line.
// - A line that begins with blanks or tabs continues the directive above it
//   (so a long row can be spread over several lines).
// - A value is a bare word (no blank, no '"', no '#') or a double-quoted text
//   in which \" \\ \n \t and \xNN stand for the character they name.
// - Keys are case-insensitive and kept in lower case; a key may repeat
//   (`line=` of an execute script) and the order is kept.
//
// A line that cannot be read becomes an error naming "file:line"; the other
// lines are read all the same.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::sapsim {

struct Directive {
  std::string file;
  int line = 0;
  std::string keyword;                                      // lower case
  std::vector<std::string> words;                           // positional, in order
  std::vector<std::pair<std::string, std::string>> values;  // key (lower case), value

  // The last value of `key`, or nullptr.
  const std::string* find(std::string_view key) const;
  // "file:line: " for error texts.
  std::string where() const;
};

struct FixtureText {
  std::vector<Directive> directives;
  std::vector<std::string> errors;  // each "file:line: what"
};

// Reads the directives of one text; `file` names it in errors.
FixtureText parseFixtureText(std::string_view text, const std::string& file);

// Reads a file; a file that cannot be read gives one error.
FixtureText parseFixtureFile(const std::string& path);

// Quotes a value so that parseFixtureText reads it back unchanged.
std::string quoteFixtureValue(std::string_view value);

}  // namespace qvn::sapsim
