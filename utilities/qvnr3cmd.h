// The command line of the utilities qvnr3exe and qvnr3nfy: KEY(value) items,
// the logon list of key letter L, and the return code they exit with.
//
// Every argument after the program name is appended, after one blank, to one
// joined line of at most 499 characters. The line is cut at each "(" and ")"
// (empty pieces dropped); the pieces pair up as key, value, key, value, ...
// The key letter is the first character of a key token that is not a blank,
// comma or quote, upper-cased, so JOB(x), j(x) and 'J'(x) all give J. Values
// are taken exactly as they stand, blanks included.
//
// The first item with key letter L is the logon list: its comma-separated
// items fill SAPSYSTEMNAME, SAPHOST, SAPSYSTEMNUMBER, SAPGATEWAY,
// SAPGATEWAYSERVICE, SAPCLIENT, SAPUSER, SAPPASSWORD, SAPLANGUAGE, SAPTRACE
// and SAPCLOSERFC in that order (empty items take no position), each only
// when the variable is not set already.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Size of the joined command line, terminator included.
inline constexpr int QVN_CMDLINE_SIZE = 500;

// One parameter of a utility: the key letter that fills it, the parameter
// name it goes to SAP under, its width in characters, and whether an item of
// it counts as an action (qvnr3exe's defaults look at that count).
struct UtilityParameter {
  char letter;
  const char* sapName;
  int width;
  bool action;
};

// The parameter fields of one run: one zeroed buffer of width + 1 bytes per
// parameter, so each always holds a terminated text of at most its width.
class UtilityFields {
 public:
  explicit UtilityFields(std::span<const UtilityParameter> parameters);

  // The field of a key letter (upper case); nullptr when the utility has none.
  char* field(char letter);
  const char* field(char letter) const;
  std::span<const UtilityParameter> parameters() const { return parameters_; }
  // Items counted as actions by the last ReadParameters.
  int actions = 0;

 private:
  std::span<const UtilityParameter> parameters_;
  std::vector<std::vector<char>> buffers_;
};

// Where the logon list's values go: the process environment only (qvnr3nfy),
// or also the framework's environment service OSV1_PutEnv (qvnr3exe).
enum class LogonTarget { Process, ProcessAndFramework };

// The eleven variables of the logon list, in list order.
extern const char* const kLogonVariables[11];

// Joins argv[1..argc-1] into `line` (zeroed first), each argument after one
// blank. Returns false, leaving `line` empty, when the joined text would need
// more than QVN_CMDLINE_SIZE - 1 characters: a cut line could silently drop a
// logon item or a value.
bool JoinArguments(int argc, char** argv, char (&line)[QVN_CMDLINE_SIZE]);

// The tokens of a joined line: the pieces between "(" and ")", empty ones
// dropped.
std::vector<std::string_view> CutTokens(std::string_view line);

// The key letter of a key token, upper-cased; '\0' when the token holds
// nothing but blanks, commas and quotes.
char KeyLetter(std::string_view token);

// The logon-list pass: sets the unset logon variables from the first L item.
void ApplyLogonList(std::string_view line, LogonTarget target);

// The parameter pass: fills `fields` from the items whose letter the utility
// knows (a later item replaces an earlier one; values cut to the width) and
// counts the action items in fields.actions. Reading stops at a key token
// without a value.
void ReadParameters(std::string_view line, UtilityFields& fields);

// The whole reading: join, logon list, parameters. On a command line that is
// too long writes an error on standard error and as an error line, sets
// nothing and returns false.
bool ReadCommandLine(int argc, char** argv, const char* program, LogonTarget target,
                     UtilityFields& fields);

// The exit status of a return-code text: its decimal value. A text that is
// not a number gives 12 (no return code); a value outside 0..255 gives 255,
// so that it never reads as success or as another return code.
int ExitStatusOf(const char* retcode);
