#include "qvnscramble.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include "internal/sapaccess_state.h"

namespace qvn::sapaccess::scramble {

std::atomic<bool> g_caseChanging{true};

}  // namespace qvn::sapaccess::scramble

using namespace qvn::sapaccess::scramble;

namespace {

// The shift starts at the text's length, capped, and counts down to 1 before
// it starts again.
constexpr int kMaxShift = 23;

int startShift(size_t length) {
  return length == 0 ? 1 : static_cast<int>(length < kMaxShift ? length : kMaxShift);
}

}  // namespace

int encrypt_letter(int byte, int shift) {
  // A sum of 256 would give 0 and end the string early, so 255 stands in: byte 250 with shift 6
  // becomes 255, and decrypt_letter turns that back into 250.
  int r = ((byte & 0xff) + shift) % 256;
  return r == 0 ? 255 : r;
}

int decrypt_letter(int byte, int shift) {
  int b = byte & 0xff;
  if (b == 255) b = 0;
  // The added 256 keeps a negative remainder in range: 2 with shift 5 gives 253.
  return ((b - shift) % 256 + 256) % 256;
}

int qvn_scramble(char* text) {
  if (!text) return 0;
  // Tested before the flag is read, so the marked text itself already keeps its case, as do later
  // ones.
  if (std::strncmp(text, ">>>>>", 5) == 0 || std::strncmp(text, "*QVNMSG", 7) == 0)
    g_caseChanging.store(false);
  bool changeCase = g_caseChanging.load();
  std::minstd_rand random(
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  size_t len = std::strlen(text);
  int start = startShift(len);
  int shift = start;
  for (size_t i = 0; i < len; ++i) {
    int byte = static_cast<unsigned char>(text[i]);
    if (changeCase) byte = (random() & 1) ? std::toupper(byte) : std::tolower(byte);
    text[i] = static_cast<char>(encrypt_letter(byte, shift));
    if (--shift < 1) shift = start;
  }
  return 0;
}

int qvn_unscramble(char* text) {
  if (!text) return 0;
  size_t len = std::strlen(text);
  int start = startShift(len);
  int shift = start;
  for (size_t i = 0; i < len; ++i) {
    text[i] = static_cast<char>(decrypt_letter(static_cast<unsigned char>(text[i]), shift));
    if (--shift < 1) shift = start;
  }
  return 0;
}
