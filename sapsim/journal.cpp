/*
 * Keeps a numbered, bounded record of events in memory and, when a file is set, appends each one
 * there as a text line. Every public access to the entries goes through one mutex, and readers get
 * copies, so they can work on them while connections keep adding.
 */
#include "journal.h"

#include <cstdio>

namespace qvn::sapsim {

std::string escapeBytes(const std::string& b) {
  std::string out;
  for (unsigned char c : b) {
    // Quotes and backslashes are escaped and other unprintable bytes written in hex (a line feed
    // as \x0A), so a value cannot break its quotes or the line.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

const JournalValue* JournalEntry::value(const std::string& name) const {
  for (const auto& v : values)
    if (v.name == name) return &v;
  return nullptr;
}

std::string JournalEntry::line() const {
  std::string s = "#" + std::to_string(seq) + " " + kind;
  if (!server.empty()) s += " server=" + server;
  if (!user.empty()) s += " user=" + user;
  if (!client.empty()) s += " client=" + client;
  if (!function.empty()) s += " function=" + function;
  for (const auto& v : values) {
    s += " " + v.name + "=";
    if (v.isInt)
      s += std::to_string(v.number);
    else if (v.kind == "table" || v.kind == "import")
      s += v.text;
    else
      s += "\"" + escapeBytes(v.text) + "\"";
  }
  if (!result.empty()) s += " -> " + result;
  return s;
}

uint64_t Journal::add(JournalEntry e) {
  std::lock_guard g(m_);
  e.seq = ++seq_;
  // Written under the lock, so lines stand in number order. Closing the file each time flushes the
  // line. If it cannot be opened, the entry is kept in memory only.
  if (!file_.empty()) {
    if (FILE* f = std::fopen(file_.c_str(), "a")) {
      std::fprintf(f, "%s\n", e.line().c_str());
      std::fclose(f);
    }
  }
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
  return seq_;
}

std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard g(m_);
  return {entries_.begin(), entries_.end()};
}

std::vector<JournalEntry> Journal::since(uint64_t seq) const {
  std::lock_guard g(m_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_)
    if (e.seq > seq) out.push_back(e);
  return out;
}

std::vector<JournalEntry> Journal::calls(const std::string& function) const {
  std::lock_guard g(m_);
  std::vector<JournalEntry> out;
  for (const auto& e : entries_)
    if (e.kind == "call" && e.function == function) out.push_back(e);
  return out;
}

uint64_t Journal::lastSeq() const {
  std::lock_guard g(m_);
  return seq_;
}

void Journal::clear() {
  std::lock_guard g(m_);
  // The numbering goes on, so a number taken from lastSeq() before still works with since().
  entries_.clear();
}

void Journal::setFile(const std::string& path) {
  std::lock_guard g(m_);
  file_ = path;
}

std::string Journal::text(size_t lastN) const {
  std::lock_guard g(m_);
  // With 10 entries, 3 starts at index 7; 0 or a number above 9 gives them all.
  size_t start = (lastN && lastN < entries_.size()) ? entries_.size() - lastN : 0;
  std::string s;
  for (size_t i = start; i < entries_.size(); ++i) s += entries_[i].line() + "\n";
  return s;
}

}  // namespace qvn::sapsim
