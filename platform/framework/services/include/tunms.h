// The framework's message services: operator messages from a message catalog.
//
// Catalog file format (UTF-8 text, one message per line):
//   # comment            lines starting with "#" and blank lines are skipped
//   QVN0043 Text with %1 and %2 inserts
// The identifier is the first word (letters, digits, "_"; at most 32
// characters); the text is the rest of the line after the blanks that follow
// it. In the text "%1" .. "%9" stand for the inserts and "%%" for "%". An
// insert the caller did not pass becomes "". A line without text, a bad
// identifier or an identifier given twice makes the catalog malformed.
//
// Use:  TUNMS_HANDLE h;
//       if (tunmsom(path, len, &h) == 0) { tunmswm("QVN0043  ", 1, "x"); tunmscm(h); }
// tunmswm shows the message through the catalog that this thread opened last
// and has not closed (else the one opened last by any thread). The identifier
// may carry trailing blanks; it is looked up without them. An identifier that
// the catalog lacks, or a call with no open catalog, still shows a line: the
// identifier followed by the inserts separated by blanks (result non-zero).
//
// Shown messages go to the operator-message sink: one line
//   "YYYY-MM-DD HH:MM:SS.mmm <identifier> <text>"
// written to QVN_FW_MSGFILE (unset: standard error; "-": standard output; "":
// nowhere; else a file, appended), kept in memory (RecentMessages) and handed
// to the observers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Handle of an open catalog (two machine words, passed by value).
struct TUNMS_HANDLE {
  void* catalog;
  unsigned long serial;
};

enum : int {
  TUNMS_OK = 0,
  TUNMS_E_ARG = 1,        // null pointer, bad length
  TUNMS_E_OPEN = 2,       // catalog file missing or unreadable
  TUNMS_E_FORMAT = 3,     // catalog file malformed
  TUNMS_E_NOTFOUND = 4,   // tunmswm: identifier not in the catalog
  TUNMS_E_NOCATALOG = 5,  // tunmswm: no catalog open
  TUNMS_E_HANDLE = 6,     // tunmscm: not an open handle
};

// Opens the catalog at path[0..pathlen) (pathlen < 0: up to the NUL).
int tunmsom(const char* path, int pathlen, TUNMS_HANDLE* handle);
// Shows the catalog message `identifier` with `n` inserts (const char*; null
// inserts count as ""). n is cut to 0..9.
int tunmswm(const char* identifier, int n, ...);
// Closes a catalog opened by tunmsom.
int tunmscm(TUNMS_HANDLE handle);

namespace qvn::fw {

// File name of the agent's catalog, and where the build puts a copy: CMake
// copies platform/framework/services/catalog/qvnmsgf.msg next to every program
// that calls qvn_fw_copy_catalog(<target>), and to ${QVN_FW_MSGCATALOG_COPY}
// (the build tree's copy; QVN_FW_MSGCATALOG is the source file).
inline constexpr const char* kAgentCatalogName = "qvnmsgf.msg";

// A parsed catalog (also used by tests and the client).
class MessageCatalog {
 public:
  // Parses a catalog file. On failure returns nullopt, *code gets
  // TUNMS_E_OPEN or TUNMS_E_FORMAT and *error a description (with line number).
  static std::optional<MessageCatalog> Load(const std::string& path, int* code = nullptr,
                                            std::string* error = nullptr);
  // Parses catalog text.
  static std::optional<MessageCatalog> Parse(std::string_view text, int* code = nullptr,
                                             std::string* error = nullptr);
  // Text of `identifier` (trailing blanks ignored), or nullptr.
  const std::string* Find(std::string_view identifier) const;
  const std::map<std::string, std::string, std::less<>>& Entries() const { return entries_; }

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// Replaces %1..%9 and %% in a catalog text.
std::string ExpandCatalogText(std::string_view text, const std::vector<std::string>& inserts);

struct OperatorMessage {
  std::uint64_t seq = 0;
  std::string timestamp;  // 16-character framework time stamp
  std::string id;         // identifier without trailing blanks
  std::string text;       // the message as shown
  std::vector<std::string> inserts;
  bool found = false;  // the catalog had a text for the id
};

using MessageObserver = std::function<void(const OperatorMessage&)>;
// Observers see every shown message (on the showing thread). They must not
// show messages themselves. Returns the observer's id.
int AddMessageObserver(MessageObserver observer);
// After this returns the observer is not running and will not run again.
void RemoveMessageObserver(int id);
// The last shown messages (up to 1000) with seq > afterSeq, oldest first.
std::vector<OperatorMessage> RecentMessages(std::uint64_t afterSeq = 0, std::size_t max = 1000);

// Overrides the operator-message sink ("-" stdout, "" none, else a file).
// Passing nullopt returns to the default (standard error).
void SetMessageFile(const std::optional<std::string>& path);

}  // namespace qvn::fw
