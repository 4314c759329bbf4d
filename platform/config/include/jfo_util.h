// The framework's utility functions used by the configuration tools.
//
// Directories (environment):
//   home directory           $VARNELLHOME, with a "/" added when it lacks one
//   configuration directory  the home directory followed by "config/"
// An unset or empty VARNELLHOME leaves both unknown.
#pragma once

#include "jfo_config.h"

namespace JFO {

// Name of the variable that gives the framework's home directory.
inline constexpr const char* VARNELLHOME = "VARNELLHOME";

class Util {
 public:
  // Assign the directory to `dir` (ending in "/"); false when unknown.
  static bool getVarnellHomeDir(String& dir);
  static bool getVarnellConfigDir(String& dir);

  // True when something exists at `path`.
  static bool pathExists(const String& path);
  // Removes the file; false when it could not be removed (missing included).
  static bool deleteFile(const String& path);

  // Runs a command without a shell and waits for its end. The command text
  // is split into words at blanks and tabs; a word may hold single-quoted
  // parts, taken literally, and a backslash outside quotes takes the next
  // character literally. Nothing else is interpreted: no variables, no
  // globbing, no redirection. The first word is the program's path.
  // `input` is written to the command's standard input; its standard output
  // goes to `output`, its standard error to `error` (to `output` as well when
  // `mergeError`). On its normal end `exitCode` gets its exit code; a command
  // ended by a signal leaves `exitCode` as it was. False when the command
  // could not be started (an empty or malformed text, a program that cannot
  // be executed).
  static bool runCommand(const String& command, int& exitCode, String& output, String& error,
                         const String& input, bool mergeError);

  // `word` written so that runCommand reads it back as one word: unchanged
  // when it is not empty and holds only letters, digits and "_./:@+%=,-";
  // otherwise between single quotes.
  static String quoteWord(const String& word);
  // The words of a command text (rules of runCommand); false for an
  // unterminated quote or a backslash at the end.
  static bool splitCommand(const String& command, Array<String>& words);
};

}  // namespace JFO
