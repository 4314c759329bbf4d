/*
 * Turns a utility's arguments into logon variables and parameter fields, and a return-code text
 * into an exit status. ReadCommandLine joins the arguments into one line, then runs two separate
 * passes over it: ApplyLogonList takes the first L item, ReadParameters the other items. Both cut
 * the line anew with CutTokens and step through the tokens in pairs of key and value. The exit
 * status is worked out on its own, after the run.
 */
#include "qvnr3cmd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osv1.h"
#include "qvnlogmsg.h"
#include "trc1.h"

namespace {

TRC1_BLOCK trc{"qvnr3cmd"};

// Sets a variable of the process environment; the environment keeps its own
// copy, so setting one variable never changes another.
void setProcessVariable(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

// The value token that follows the key token at `i`, or nullptr.
const std::string_view* valueOf(const std::vector<std::string_view>& tokens, size_t i) {
  return i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
}

}  // namespace

// The order is the meaning: an item of the logon list is matched to its variable by position
// alone. The loop in ApplyLogonList stops at the same count of 11.
const char* const kLogonVariables[11] = {"SAPSYSTEMNAME", "SAPHOST",           "SAPSYSTEMNUMBER",
                                         "SAPGATEWAY",    "SAPGATEWAYSERVICE", "SAPCLIENT",
                                         "SAPUSER",       "SAPPASSWORD",       "SAPLANGUAGE",
                                         "SAPTRACE",      "SAPCLOSERFC"};

// Keeps only a view of the parameter table, so the table must outlive this object. The buffers are
// not resized later, so pointers from field() stay valid as long as the object does.
UtilityFields::UtilityFields(std::span<const UtilityParameter> parameters)
    : parameters_(parameters) {
  for (const UtilityParameter& p : parameters_)
    buffers_.emplace_back(static_cast<size_t>(p.width) + 1, '\0');
}

char* UtilityFields::field(char letter) {
  for (size_t i = 0; i < parameters_.size(); ++i)
    if (parameters_[i].letter == letter) return buffers_[i].data();
  return nullptr;
}

const char* UtilityFields::field(char letter) const {
  return const_cast<UtilityFields*>(this)->field(letter);
}

bool JoinArguments(int argc, char** argv, char (&line)[QVN_CMDLINE_SIZE]) {
  std::memset(line, 0, sizeof line);
  size_t len = 0;
  for (int i = 1; i < argc; ++i) {
    const size_t n = std::strlen(argv[i]);
    // Counts the blank and leaves the last byte for the terminator: a single argument of 498
    // characters fits (1 + 498 = 499), one of 499 is refused.
    if (len + 1 + n > QVN_CMDLINE_SIZE - 1) {
      std::memset(line, 0, sizeof line);
      return false;
    }
    line[len++] = ' ';
    std::memcpy(line + len, argv[i], n);
    len += n;
  }
  return true;
}

// " JOB(x) CNT(1)" gives " JOB", "x", " CNT" and "1". The tokens are views into `line`, which must
// outlive them.
std::vector<std::string_view> CutTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find_first_of("()", start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) tokens.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

char KeyLetter(std::string_view token) {
  size_t i = token.find_first_not_of(" ,\"'");
  if (i == std::string_view::npos) return '\0';
  return static_cast<char>(std::toupper(static_cast<unsigned char>(token[i])));
}

// For the list "PRD,,host1" PRD goes to SAPSYSTEMNAME and host1 to SAPHOST, as the empty item
// takes no position. Items after the eleventh are ignored.
void ApplyLogonList(std::string_view line, LogonTarget target) {
  const unsigned flags = TRC1_Flags(&trc);
  const std::vector<std::string_view> tokens = CutTokens(line);
  const std::string_view* list = nullptr;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    if (KeyLetter(tokens[i]) != 'L') continue;
    list = valueOf(tokens, i);
    if (!list) return;
    break;
  }
  if (!list) return;

  size_t position = 0;
  size_t start = 0;
  while (start < list->size() && position < 11) {
    size_t end = list->find(',', start);
    if (end == std::string_view::npos) end = list->size();
    if (end > start) {
      // The position moves on even when the variable is already set, so the items that follow keep
      // their own variables.
      const char* name = kLogonVariables[position++];
      const std::string value(list->substr(start, end - start));
      // The password is replaced by asterisks in the trace.
      const bool secret = std::strcmp(name, "SAPPASSWORD") == 0;
      if (OSV1_GetEnv(name) != nullptr) {
        if (flags & 0x01)
          TRC1_Printf(&trc, TRC1_POS, "%s is set already; the logon list does not change it", name);
      } else {
        setProcessVariable(name, value);
        if (target == LogonTarget::ProcessAndFramework)
          OSV1_PutEnv((std::string(name) + "=" + value).c_str());
        if (flags & 0x01)
          TRC1_Printf(&trc, TRC1_POS, "%s set from the logon list: '%s'", name,
                      secret ? "*********" : value.c_str());
      }
    }
    start = end + 1;
  }
}

void ReadParameters(std::string_view line, UtilityFields& fields) {
  const std::vector<std::string_view> tokens = CutTokens(line);
  fields.actions = 0;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    const std::string_view* value = valueOf(tokens, i);
    if (!value) break;
    const char letter = KeyLetter(tokens[i]);
    if (letter == 'L') continue;
    for (const UtilityParameter& p : fields.parameters()) {
      if (p.letter != letter) continue;
      char* f = fields.field(letter);
      const size_t n = std::min(value->size(), static_cast<size_t>(p.width));
      // Clearing the whole field first keeps the tail of a longer earlier value from showing
      // behind a shorter one. The copy is at most `width` bytes, so the last byte stays zero.
      std::memset(f, 0, static_cast<size_t>(p.width) + 1);
      std::memcpy(f, value->data(), n);
      // Counts items, not fields: an action key given twice adds 2.
      if (p.action) ++fields.actions;
      break;
    }
  }
}

bool ReadCommandLine(int argc, char** argv, const char* program, LogonTarget target,
                     UtilityFields& fields) {
  char line[QVN_CMDLINE_SIZE];
  if (!JoinArguments(argc, argv, line)) {
    // The line itself is never shown: it may hold a password.
    std::fprintf(stderr, "%s: the arguments take more than %d characters; nothing was run\n",
                 program, QVN_CMDLINE_SIZE - 1);
    logmsg("000", "E", program, ": command line longer than 499 characters refused");
    return false;
  }
  ApplyLogonList(line, target);
  ReadParameters(line, fields);
  return true;
}

// Blanks around the number and one sign are accepted: " 8 " gives 8, while "", "8x" and a null
// pointer give 12.
int ExitStatusOf(const char* retcode) {
  if (!retcode) return 12;
  const char* p = retcode;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 12;
  long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // Further digits are dropped once the value has nine, so a long number cannot overflow and
    // still ends above 255.
    if (value < 100000000) value = value * 10 + (*p - '0');
    ++p;
  }
  while (*p == ' ') ++p;
  if (*p != '\0') return 12;
  if (negative) value = -value;
  // A status keeps only 8 bits: 260 would read as 4 and 256 as success.
  // A negative code leaves the process as its low 8 bits, as any exit does,
  // unless those are zero.
  if (value > 255 || (value < 0 && value % 256 == 0)) return 255;
  return static_cast<int>(value);
}
