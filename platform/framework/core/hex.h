// Rows travel as hexadecimal text in history stores and on the client port.
#pragma once

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace qvn::fwcore {

// Two hex digits per byte value, so a byte is encoded with one copy of two
// characters.
struct HexPairs {
  char text[512];
  constexpr HexPairs() : text{} {
    constexpr char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      text[2 * b] = digits[b >> 4];
      text[2 * b + 1] = digits[b & 15];
    }
  }
};
inline constexpr HexPairs kHexPairs{};

// Writes the 2 * len hex digits of `data` to `out` (no terminator). A watched
// sample is megabytes of rows, all of them encoded: where the compiler has
// vector types, eight bytes at a time (each widened to a 16-bit lane holding
// its high nibble in the first byte and its low one in the second, then
// every nibble made a digit at once), which takes less than half the time of
// the pairs; the pairs do the rest. Reading a lane as its two bytes puts
// its low byte first only on a little-endian machine: elsewhere the pairs do
// all of it.
inline void HexEncodeTo(const char* data, size_t len, char* out) {
  size_t i = 0;
#if defined(__GNUC__)
  if constexpr (std::endian::native == std::endian::little) {
    typedef unsigned char Bytes8 __attribute__((vector_size(8)));
    typedef unsigned short Lanes8 __attribute__((vector_size(16)));
    typedef unsigned char Bytes16 __attribute__((vector_size(16)));
    for (; i + 8 <= len; i += 8, out += 16) {
      Bytes8 in;
      std::memcpy(&in, data + i, 8);
      const Lanes8 wide = __builtin_convertvector(in, Lanes8);
      const Bytes16 nibbles = (Bytes16)((wide >> 4) | ((wide & 15) << 8));
      const Bytes16 digits = nibbles + '0' + ((Bytes16)(nibbles > 9) & ('a' - '0' - 10));
      std::memcpy(out, &digits, 16);
    }
  }
#endif
  for (; i < len; ++i, out += 2)
    std::memcpy(out, kHexPairs.text + 2 * static_cast<unsigned char>(data[i]), 2);
}

inline std::string HexEncode(const char* data, size_t len) {
  std::string out(len * 2, '\0');
  HexEncodeTo(data, len, out.data());
  return out;
}

// false for an odd length or a character that is no hex digit.
inline bool HexDecode(const std::string& hex, std::vector<char>* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  out->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int h = val(hex[i]), l = val(hex[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<char>(h * 16 + l));
  }
  return true;
}

}  // namespace qvn::fwcore
