// One fixed-width record in the agent's layout (qvn_records), written and
// read column by column by name, as the SAP side of the simulator fills its
// rows: character and UTF-8 columns blank-padded, integers in native byte
// order at their aligned offsets, the bytes between columns zero.
#pragma once

#include "qvn_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::sapsim {

class RecordBuf {
 public:
  explicit RecordBuf(const RecordDesc& desc);
  RecordBuf(const RecordDesc& desc, std::string bytes);  // cut or zero-filled to the record size

  const RecordDesc& desc() const { return *desc_; }
  const ColumnDesc* column(std::string_view name) const { return findColumn(*desc_, name); }
  bool has(std::string_view name) const { return column(name) != nullptr; }

  // Sets a character or UTF-8 column, blank-padded. A text longer than the
  // column is refused (false, `error` set) unless `cut`, which shortens it,
  // in a UTF-8 column never inside a multi-byte sequence. For an integer
  // column the text must be a decimal number. Unknown columns are refused.
  bool set(std::string_view name, std::string_view text, std::string* error = nullptr,
           bool cut = false);
  // Sets an integer column (false for a character column or an unknown name).
  bool setInt(std::string_view name, int32_t value);
  // Cuts silently; for values the simulator makes itself.
  void put(std::string_view name, std::string_view text) { set(name, text, nullptr, true); }

  // Text of a character column without the trailing blanks, cut at a NUL;
  // the decimal text of an integer column; "" for an unknown name.
  std::string text(std::string_view name) const;
  std::optional<int32_t> integer(std::string_view name) const;

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  // The row as the SAP side sends it: columns back to back, INT little-endian.
  std::string packed() const;

 private:
  const RecordDesc* desc_;
  std::string bytes_;
};

// The longest prefix of `text` of at most `width` bytes that does not end
// inside a UTF-8 multi-byte sequence.
std::string_view cutUtf8(std::string_view text, size_t width);

}  // namespace qvn::sapsim
