// qvnclient's reader of the agent's answer (answer.h).
#include "answer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include "hex.h"

namespace qvn::fwclient {
namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// A number as JSON: the digits as they came when they are one, else a string.
std::string JsonNumber(const std::string& s) {
  // A sign, a point or a 21st digit makes the value a string: 42 is written bare, -5 in quotes.
  const bool digits = !s.empty() && s.size() <= 20 &&
                      std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? s : JsonString(s);
}

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx), so a two-byte letter such
// as é counts as one.
size_t DisplayWidth(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Empty pieces are kept: two separators in a row give an empty string between them, and an empty
// input gives one empty string. Line relies on this when it checks the exact number of fields.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t p = s.find(sep, start);
    out.emplace_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A whole decimal number within [lo, hi].
bool ParseNumber(const std::string& s, long lo, long hi, long* out) {
  // from_chars takes no leading blank or plus sign and reports overflow through ec. The end test
  // turns away trailing text such as "12x". On failure *out keeps the caller's value.
  long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

AnswerReader::AnswerReader(AnswerOptions options, std::ostream& out, std::ostream& err)
    : opt_(std::move(options)), out_(out), err_(err) {
  // The names are lowered once here, so SetColumns has to lower only the table's side of the
  // comparison.
  for (std::string& w : opt_.wanted) w = Lower(w);
}

// Turns the received set (cols_) into the one Row decodes with. Line calls it when the last
// expected COL line has come; false means that a wanted column is absent, and Line ends with
// kAnswerUsage.
bool AnswerReader::SetColumns() {
  // Rows taken under the old set are printed under it, never under this one.
  if (!pending_.empty()) Flush();
  table_ = colsTable_;
  rowSize_ = colsSize_;
  names_.clear();
  columns_.clear();
  shown_.clear();
  numeric_.clear();
  names_.reserve(cols_.size());
  // All names are in place before the first c_str() is taken below. Adding to names_ later could
  // move the strings and leave the pointers in columns_ dangling.
  for (const auto& c : cols_) names_.push_back(c[0]);
  for (size_t i = 0; i < cols_.size(); ++i) {
    long offset = 0, size = 0, type = 0;
    // The limits are those of a short, so the casts below lose nothing. Text that is no number, or
    // is out of range, such as 40000, leaves the 0 set above.
    ParseNumber(cols_[i][1], -32768, 32767, &offset);
    ParseNumber(cols_[i][2], -32768, 32767, &size);
    ParseNumber(cols_[i][3], -32768, 32767, &type);
    columns_.push_back({names_[i].c_str(), static_cast<short>(offset), static_cast<short>(size),
                        static_cast<short>(type)});
  }
  if (opt_.wanted.empty()) {
    for (size_t i = 0; i < columns_.size(); ++i) shown_.push_back(i);
  } else {
    // The order of the wanted names, not the table's, decides the order of the output; a name
    // given twice is shown twice.
    for (const std::string& w : opt_.wanted) {
      bool found = false;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (Lower(names_[i]) == w) {
          shown_.push_back(i);
          found = true;
        }
      }
      if (!found && !columns_.empty()) {
        err_ << "qvnclient: no column \"" << w << "\" in " << table_ << "\n";
        return false;
      }
    }
  }
  // Runs parallel to shown_, not to columns_: numeric_[k] belongs to column shown_[k].
  for (size_t i : shown_) numeric_.push_back(columns_[i].type == COL_INT);
  return true;
}

void AnswerReader::Row(const std::string& handle, const std::string& kind,
                       const std::string& sampleNo, const std::string& hex) {
  std::vector<char> data;
  if (!fwcore::HexDecode(hex, &data)) return;
  if (columns_.empty()) {
    // No description: show the bytes as they came.
    if (opt_.json)
      out_ << "{\"table\":" << JsonString(table_) << ",\"hex\":" << JsonString(hex) << "}\n";
    else
      out_ << hex << "\n";
    return;
  }
  const RecordDesc desc{table_.c_str(), columns_.data(), static_cast<int>(columns_.size()),
                        rowSize_, 0};
  std::map<std::string, std::string> fields;
  // emplace keeps the first value of a name, so columns that share a name all show that one.
  for (DecodedField& f : decodeRecord(desc, data.data(), data.size()))
    fields.emplace(f.name, std::move(f.value));
  std::vector<std::string> vals;
  for (size_t i : shown_) {
    const auto it = fields.find(names_[i]);
    // A column without a decoded value gets an empty cell, which keeps vals in step with shown_.
    vals.push_back(it == fields.end() ? std::string() : it->second);
  }
  if (opt_.json) {
    out_ << "{\"table\":" << JsonString(table_) << ",\"handle\":" << JsonNumber(handle)
         << ",\"kind\":\"" << (kind == "P" ? "push" : "sample")
         << "\",\"sampleno\":" << JsonNumber(sampleNo) << ",\"row\":{";
    for (size_t k = 0; k < shown_.size(); ++k) {
      out_ << (k ? "," : "") << JsonString(names_[shown_[k]]) << ":";
      out_ << (numeric_[k] && !vals[k].empty() ? JsonNumber(vals[k]) : JsonString(vals[k]));
    }
    out_ << "}}\n";
    out_.flush();
  } else if (opt_.stream) {
    std::string line = kind == "P" ? "push" : "sample";
    for (size_t k = 0; k < shown_.size(); ++k) line += "  " + names_[shown_[k]] + "=" + vals[k];
    out_ << line << "\n";
    out_.flush();
  } else {
    // The aligned table needs the widest cell of each column, so rows wait here until Flush.
    pending_.push_back(std::move(vals));
  }
}

void AnswerReader::Flush() {
  // In these modes, and without column descriptions, Row has already written everything and
  // nothing is pending.
  if (opt_.json || opt_.stream || columns_.empty()) return;
  if (pending_.empty()) {
    // The rows above a situation's line were its sample's: nothing is missing.
    if (!afterRaised_) out_ << "(no rows)\n";
    return;
  }
  const size_t n = shown_.size();
  std::vector<size_t> width;
  for (size_t i : shown_) width.push_back(DisplayWidth(names_[i]));
  for (const auto& r : pending_)
    for (size_t k = 0; k < std::min(n, r.size()); ++k)
      width[k] = std::max(width[k], DisplayWidth(r[k]));
  auto print = [&](const std::vector<std::string>& cells, bool header) {
    std::string line;
    const size_t count = std::min(n, cells.size());
    for (size_t k = 0; k < count; ++k) {
      // Cannot go below zero: width[k] is the largest width among the heading and all pending
      // cells. With a width of 5, a numeric 42 gets three blanks before it.
      const size_t pad = width[k] - DisplayWidth(cells[k]);
      if (k > 0) line += "  ";
      if (numeric_[k] && !header) {
        line += std::string(pad, ' ') + cells[k];
      } else {
        line += cells[k];
        if (k + 1 < count) line += std::string(pad, ' ');
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out_ << line << "\n";
  };
  std::vector<std::string> header;
  for (size_t i : shown_) header.push_back(names_[i]);
  print(header, true);
  std::vector<std::string> rule;
  for (size_t w : width) rule.push_back(std::string(w, '-'));
  print(rule, true);
  for (const auto& r : pending_) print(r, false);
  out_ << "(" << pending_.size() << (pending_.size() == 1 ? " row)\n" : " rows)\n");
  pending_.clear();
}

void AnswerReader::FlushRaised() {
  if (opt_.json) {
    out_ << "{\"sampleno\":" << JsonNumber(raisedSample_) << ",\"raised\":[";
    for (size_t k = 0; k < raised_.size(); ++k) out_ << (k ? "," : "") << JsonString(raised_[k]);
    out_ << "]}\n";
  } else {
    // Cleared so that a sample without rows still gets its "(no rows)", even right after another
    // situation's line. Setting it again after Flush keeps the closing END from adding a second
    // one.
    afterRaised_ = false;
    Flush();
    afterRaised_ = true;
    out_ << "situation raised on " << raised_.size() << (raised_.size() == 1 ? " node" : " nodes");
    for (size_t k = 0; k < raised_.size(); ++k) out_ << (k ? ", " : ": ") << raised_[k];
    out_ << "\n";
  }
  raised_.clear();
  raisedOpen_ = false;
}

// Lines with an unknown tag or the wrong number of fields are passed over, and reading goes on.
int AnswerReader::Line(std::string_view msg) {
  const size_t sp = msg.find(' ');
  // Without a blank, sp is npos and the tag is the whole line, as for a bare END.
  const std::string_view tag = msg.substr(0, sp);
  const std::string_view rest =
      sp == std::string_view::npos ? std::string_view() : msg.substr(sp + 1);
  if (tag == "END") {
    Flush();
    return kAnswerDone;
  }
  if (tag == "ERR") {
    // Rows taken are printed; a refusal is no empty result.
    if (!pending_.empty()) Flush();
    err_ << "qvnclient: " << rest << "\n";
    return kAnswerRefused;
  }
  if (tag == "TEXT") {
    if (opt_.json)
      out_ << "{\"text\":" << JsonString(std::string(rest)) << "}\n";
    else
      out_ << rest << "\n";
    out_.flush();
  } else if (tag == "COLS") {
    const std::vector<std::string> p = Split(rest, ' ');
    long size = 0, count = 0;
    // The upper limit keeps the size within an int for the cast below. A malformed COLS line
    // leaves the previous set in force.
    if (p.size() != 3 || !ParseNumber(p[1], 0, 1L << 30, &size) ||
        !ParseNumber(p[2], 0, 1L << 30, &count))
      return kAnswerGoesOn;
    // A new set: what was taken under the old one is printed now, and no row
    // is taken until the new set is complete.
    Flush();
    afterRaised_ = false;
    names_.clear();
    columns_.clear();
    shown_.clear();
    numeric_.clear();
    colsTable_ = p[0];
    colsSize_ = static_cast<int>(size);
    colsExpected_ = static_cast<size_t>(count);
    cols_.clear();
    // With a count of 0 no COL line will come to complete the set, so it is complete at once and
    // its rows are shown as hex.
    colsComplete_ = colsExpected_ == 0;
    if (colsComplete_) {
      table_ = colsTable_;
      rowSize_ = colsSize_;
      if (opt_.columnsCommand) out_ << colsTable_ << ": columns not known yet\n";
    }
  } else if (tag == "COL") {
    const std::vector<std::string> p = Split(rest, ' ');
    // A COL line before any COLS, or beyond the announced count, is ignored.
    if (p.size() != 4 || colsComplete_) return kAnswerGoesOn;
    cols_.push_back({p[0], p[1], p[2], p[3]});
    if (cols_.size() < colsExpected_) return kAnswerGoesOn;
    colsComplete_ = true;
    if (opt_.columnsCommand) {
      for (const auto& c : cols_) {
        long type = 0;
        ParseNumber(c[3], -32768, 32767, &type);
        // A type that does not parse stays 0 and is shown as char.
        const char* t = type == 3 ? "int" : type == 12 ? "utf8" : "char";
        if (opt_.json) {
          out_ << "{\"name\":" << JsonString(c[0]) << ",\"offset\":" << JsonNumber(c[1])
               << ",\"size\":" << JsonNumber(c[2]) << ",\"type\":" << JsonNumber(c[3]) << "}\n";
        } else {
          char line[160];
          std::snprintf(line, sizeof line, "%-12s offset %5s  size %4s  %s\n", c[0].c_str(),
                        c[1].c_str(), c[2].c_str(), t);
          // A name or number longer than the line is cut; the rest of the
          // line is still there.
          out_ << line;
          if (std::string_view(line).find('\n') == std::string_view::npos) out_ << "\n";
        }
      }
    } else if (!SetColumns()) {
      return kAnswerUsage;
    }
  } else if (tag == "ROW") {
    const std::vector<std::string> p = Split(rest, ' ');
    if (p.size() == 4 && colsComplete_) Row(p[0], p[1], p[2], p[3]);
  } else if (tag == "RAISED") {
    const std::vector<std::string> p = Split(rest, ' ');
    long count = 0;
    if (p.size() != 3 || !ParseNumber(p[2], 0, 1L << 30, &count)) return kAnswerGoesOn;
    raisedSample_ = p[1];
    raisedExpected_ = static_cast<size_t>(count);
    raised_.clear();
    raisedOpen_ = true;
    // No NODE line will follow a count of 0, so the result is printed here.
    if (raisedExpected_ == 0) FlushRaised();
  } else if (tag == "NODE") {
    if (!raisedOpen_) return kAnswerGoesOn;
    // The whole rest of the line is the node's name, blanks included.
    raised_.emplace_back(rest);
    if (raised_.size() == raisedExpected_) FlushRaised();
  }
  return kAnswerGoesOn;
}

// Rows already taken are printed before the message; a node list still incomplete is not.
int AnswerReader::Broken() {
  Flush();
  err_ << "qvnclient: the agent closed the connection before the answer ended\n";
  return kAnswerBroken;
}

int ReadAnswer(std::string_view bytes, const AnswerOptions& options, std::ostream& out,
               std::ostream& err) {
  AnswerReader reader(options, out, err);
  size_t nl;
  // A last piece without its "\n" is never given to Line and ends as kAnswerBroken; whatever
  // follows END or ERR is not read.
  while ((nl = bytes.find('\n')) != std::string_view::npos) {
    const int status = reader.Line(bytes.substr(0, nl));
    if (status != kAnswerGoesOn) return status;
    bytes.remove_prefix(nl + 1);
  }
  return reader.Broken();
}

}  // namespace qvn::fwclient
