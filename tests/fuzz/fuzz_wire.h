// Helpers of the fuzz targets that speak the RFC wire protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wire.h"

namespace qvn::fuzz {

// How many whole messages `bytes` holds, by their framing alone: each
// frame's length, and for pieces the length of the message their first one
// announces. A frame cut short ends the count. What else the framing does
// not allow a reader refuses (and the connection ends), so counting it as a
// message does no harm to a target that waits for answers to so many.
inline size_t WholeMessages(std::string_view bytes) {
  using namespace qvn::wire;
  size_t count = 0;
  uint64_t pieceLeft = 0;  // bytes of a message in pieces still to come
  while (bytes.size() >= kHeaderSize) {
    Reader head(bytes.substr(0, kHeaderSize));
    head.u32();  // magic
    head.u16();  // version
    const auto type = static_cast<Msg>(head.u16());
    const uint32_t len = head.u32();
    if (bytes.size() - kHeaderSize < len) break;
    Reader body(bytes.substr(kHeaderSize, len));
    bytes.remove_prefix(kHeaderSize + len);
    if (type != Msg::Piece) {
      ++count;
      continue;
    }
    body.u16();  // the message's type
    const uint64_t total = body.u64();
    if (pieceLeft == 0) pieceLeft = total;
    if (!body.ok() || body.remaining() >= pieceLeft) {
      ++count;
      pieceLeft = 0;
    } else {
      pieceLeft -= body.remaining();
    }
  }
  return count;
}

}  // namespace qvn::fuzz
