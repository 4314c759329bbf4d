// Journal of the simulated system: every open, call, code-page change, close
// and protocol error it received, decoded. Passwords are never recorded, not
// even their length: the PASSWD value of an open is dropped before the entry
// is made.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvn::sapsim {

struct JournalValue {
  std::string name;
  std::string kind;    // "char", "int", "struct", "table", "import"
  std::string text;    // CHAR: the bytes (NULs kept); table: "<rows>x<width>"
  bool isInt = false;  // an INT of 4 bytes: see number
  int32_t number = 0;
  uint32_t length = 0;  // bytes received (or requested, for "import")
};

struct JournalEntry {
  uint64_t seq = 0;
  std::string kind;    // "open", "call", "codepage", "close", "mslookup", "protocol"
  std::string server;  // application server name, or "msgserver"
  std::string user, client;
  std::string function;              // call: the function module; codepage: the code page
  std::vector<JournalValue> values;  // call: parameters and tables; open: logon data
  std::string result;                // "ok", "rc=1", "LOGON_FAILURE", "dropped", ...

  const JournalValue* value(const std::string& name) const;
  // One line: #seq kind server=... user=... client=... function=... NAME="text"
  // NAME=42 ... -> result. Non-printable bytes show as \xNN.
  std::string line() const;
};

class Journal {
 public:
  explicit Journal(size_t capacity = 200000) : capacity_(capacity) {}
  uint64_t add(JournalEntry e);
  std::vector<JournalEntry> entries() const;
  std::vector<JournalEntry> since(uint64_t seq) const;  // entries with seq > seq
  std::vector<JournalEntry> calls(const std::string& function) const;
  uint64_t lastSeq() const;
  void clear();
  // Also append every new entry's line to this file ("" = none).
  void setFile(const std::string& path);
  std::string text(size_t lastN = 0) const;

 private:
  mutable std::mutex m_;
  size_t capacity_;
  std::deque<JournalEntry> entries_;
  uint64_t seq_ = 0;
  std::string file_;
};

std::string escapeBytes(const std::string& bytes);

}  // namespace qvn::sapsim
