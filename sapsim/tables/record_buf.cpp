/*
 * Keeps one record as a plain byte string and turns column names into reads and writes at the
 * column's offset. Each access by name looks the column up in the descriptor, which is held by
 * pointer and must outlive the buffer. Text and numbers take separate paths: `set` checks and pads
 * text but hands a parsed number to `setInt`, and `text` reads a number back through `integer`.
 */
#include "record_buf.h"

#include "functions.h"

#include <charconv>
#include <cstring>

namespace qvn::sapsim {

RecordBuf::RecordBuf(const RecordDesc& desc)
    : desc_(&desc), bytes_(static_cast<size_t>(desc.recordSize), '\0') {
  // Integer columns and the gaps keep the zeros of the initialiser; text columns start blank, so
  // an unset one reads back as empty.
  for (const ColumnDesc& c : desc.columnList())
    if (c.type != COL_INT) std::memset(bytes_.data() + c.offset, ' ', static_cast<size_t>(c.size));
}

RecordBuf::RecordBuf(const RecordDesc& desc, std::string bytes)
    : desc_(&desc), bytes_(std::move(bytes)) {
  // Column offsets are used without a bounds check, so the buffer must have the full record size
  // from here on.
  bytes_.resize(static_cast<size_t>(desc.recordSize), '\0');
}

std::string_view cutUtf8(std::string_view text, size_t width) {
  if (text.size() <= width) return text;
  // With width 4 and "abcé" (5 bytes), byte 4 is a continuation byte, so `start` steps back to 3
  // and "abc" is returned.
  size_t n = width;
  // Step back over continuation bytes to the start of the last sequence;
  // keep it only when it fits whole.
  size_t start = n;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return text.substr(0, start);
}

bool RecordBuf::set(std::string_view name, std::string_view text, std::string* error, bool cut) {
  const ColumnDesc* c = column(name);
  if (!c) {
    if (error) *error = "no column \"" + std::string(name) + "\" in " + desc_->name;
    return false;
  }
  if (c->type == COL_INT) {
    int32_t v = 0;
    std::string_view t = text;
    // `from_chars` accepts a leading minus but no plus.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number must use up the whole text: "", "12x" and values beyond 32 bits are refused, and
    // the old value stays.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
      if (error)
        *error =
            "column " + std::string(name) + " takes an integer, not \"" + std::string(text) + "\"";
      return false;
    }
    return setInt(name, v);
  }
  size_t width = static_cast<size_t>(c->size);
  if (text.size() > width) {
    if (!cut) {
      if (error)
        *error = "value of " + std::string(name) + " has " + std::to_string(text.size()) +
                 " bytes, the column " + std::to_string(width);
      return false;
    }
    text = c->type == COL_UTF8 ? cutUtf8(text, width) : text.substr(0, width);
  }
  char* dst = bytes_.data() + c->offset;
  // Blanking the full width first removes the tail of a longer earlier value.
  std::memset(dst, ' ', width);
  std::memcpy(dst, text.data(), text.size());
  return true;
}

bool RecordBuf::setInt(std::string_view name, int32_t value) {
  const ColumnDesc* c = column(name);
  if (!c || c->type != COL_INT) return false;
  std::memcpy(bytes_.data() + c->offset, &value, sizeof value);
  return true;
}

std::string RecordBuf::text(std::string_view name) const {
  const ColumnDesc* c = column(name);
  if (!c) return "";
  if (c->type == COL_INT) return std::to_string(*integer(name));
  std::string_view v(bytes_.data() + c->offset, static_cast<size_t>(c->size));
  // The NUL cut comes first, so blanks standing before the NUL are trimmed as well.
  size_t nul = v.find('\0');
  if (nul != std::string_view::npos) v = v.substr(0, nul);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

std::optional<int32_t> RecordBuf::integer(std::string_view name) const {
  const ColumnDesc* c = column(name);
  if (!c || c->type != COL_INT) return std::nullopt;
  int32_t v;
  std::memcpy(&v, bytes_.data() + c->offset, sizeof v);
  return v;
}

std::string RecordBuf::packed() const { return packRecord(*desc_, bytes_.data()); }

}  // namespace qvn::sapsim
