// Scripted answers of "/VANTOR/ORQ_EXECUTE" and "/VANTOR/ORQ_NOTIFY".
//
// A script says what one call answers: the return code written into the
// caller's "ORQ_RETCODE", the report lines of "ORQ_REPORT_TABLE" (EXECUTE),
// or a failed call (rc 1/2/3 with an exception name). Scripts are tried
// newest first; a script applies when every one of its `when` conditions
// holds (the caller sent that parameter with that text, compared without
// regard to case and trailing blanks). A script with `times` set is used up
// after that many calls. When no script applies, EXECUTE answers 0 with a
// few lines about what it ran, NOTIFY answers 0, or 4 when the mail names no
// recipient.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::sapsim {

enum class ActionKind { Execute, Notify };

struct ActionScript {
  std::vector<std::pair<std::string, std::string>> when;  // parameter name (upper case), value
  int32_t retcode = 0;
  std::vector<std::string> lines;  // EXECUTE report lines (each at most 255 bytes)
  int failRc = 0;                  // 1, 2 or 3: the call fails instead
  std::string exception;           // with this exception name
  std::string message;
  int times = -1;  // uses left; -1 = unlimited
};

// One call as the SAP side received it.
struct ActionCall {
  ActionKind kind{};
  std::vector<std::pair<std::string, std::string>> params;  // name, text
  std::vector<std::string> recipients;  // NOTIFY: rows of ORQ_RECIPIENTS, trailing blanks cut
  std::vector<std::string> mail;        // NOTIFY: rows of ORQ_MAIL, trailing blanks cut
  int32_t retcode = 0;
  int failRc = 0;
};

class ActionScripts {
 public:
  void add(ActionKind kind, ActionScript script);
  void clear(ActionKind kind);
  size_t count(ActionKind kind) const;

  // The script for a call with these parameters (uses it up by one), or
  // nullopt when none applies.
  std::optional<ActionScript> take(ActionKind kind,
                                   const std::vector<std::pair<std::string, std::string>>& params);

  // The last calls (newest last, at most 50).
  void record(ActionCall call);
  std::vector<ActionCall> calls(ActionKind kind) const;

 private:
  mutable std::mutex m_;
  std::vector<ActionScript> execute_, notify_;  // newest last
  std::deque<ActionCall> calls_;
};

// Formats a return code for an ORQ_RETCODE of `width` characters: zero-padded
// digits ("0008"), or the plain number when it needs more room.
std::string formatRetcode(int32_t rc, uint32_t width);

}  // namespace qvn::sapsim
