// Wire protocol between our RFC library and an application server (sapsim).
//
// Framing: every message is one frame
//     u32 magic "QVNR" | u16 version (1) | u16 message type | u32 payload length | payload
// All integers little-endian. A frame's payload is at most kMaxPayload bytes.
// A message that is larger (a result of many rows) goes out as consecutive
// Piece frames instead, each
//     u16 message type | u64 message length | the next bytes of the message
// (every piece at least one byte; the type and length repeat in each piece,
// and no other frame comes between them); the reader joins them into one
// message of that type. Messages up to kMaxPayload bytes are single frames as
// before. What bounds a message is then the reader's memory: one it cannot
// hold is refused (NoMemory) before its bytes are read. A peer that sends a
// wrong magic/version, an unknown type, an oversized or truncated frame,
// pieces that do not add up, or a payload that does not parse is
// disconnected.
//
// Payload building blocks (Writer/Reader):
//     u8, u32, i32; str = u32 length + bytes; blob = u32 length + bytes;
//     rows = u32 width + u32 count + count*width raw bytes (packed rows, no
//     text encoding: an INT field is 4 little-endian bytes, a CHAR field its
//     bytes as they are).
//
// Messages (client = library, server = application/message server):
//  Open         c->s  u32 n, n * (str key, str value)   connect parameters
//                     (CLIENT, USER, PASSWD, LANG, ASHOST, SYSNR, GWHOST,
//                     GWSERV, MSHOST, MSSERV, R3NAME, GROUP, ROUTE, TRACE,
//                     PROGRAM, ...)
//  OpenReply    s->c  u8 status, str key, str message, u32 flags,
//                     u32 n, n * (str name, str value)  attributes
//  Call         c->s  str function,
//                     u32 n, n * (str name, u8 kind, blob value)      exporting
//                     u32 n, n * (str name, u8 kind, u32 length)      importing
//                     u32 n, n * (str name, u8 kind, rows)             tables
//  CallReply    s->c  u8 status, str exception, str message, u32 flags,
//                     u32 cpylineThrowRow,
//                     u32 n, n * (str name, blob value)               importing
//                     u32 n, n * (str name, rows)                     tables
//  SetCodePage  c->s  str codepage
//  Reply        s->c  u8 status, str key, str message   (answer to SetCodePage)
//  Close        c->s  (empty); the server then closes the connection
//  MsLookup     c->s  str system, str group, str route
//  MsReply      s->c  u8 status, str key, str message, str host, u32 port,
//                     str sysnr
//  Error        s->c  str message; sent before the server disconnects a
//                     peer that broke the protocol
//  Piece        both  a part of a larger message (above)
//
// kind: 0 CHAR, 8 INT, 1 structure (packed fields).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvn_blocks.h"

namespace qvn::wire {

constexpr uint32_t kMagic = 0x524E5651;  // bytes "QVNR"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kMaxPayload = 64u * 1024u * 1024u;
constexpr size_t kPieceHeaderSize = 10;  // u16 type + u64 message length

enum class Msg : uint16_t {
  Open = 1,
  OpenReply = 2,
  Call = 3,
  CallReply = 4,
  SetCodePage = 5,
  Reply = 6,
  Close = 7,
  MsLookup = 8,
  MsReply = 9,
  Error = 10,
  Piece = 11,
};
bool knownMsg(uint16_t type);

enum Kind : uint8_t { KindChar = 0, KindStruct = 1, KindInt = 8 };

// Status of OpenReply / CallReply / Reply / MsReply.
enum Status : uint8_t {
  StOk = 0,
  StFailure = 1,       // call failed (RFC_FAILURE) / open refused
  StException = 2,     // ABAP exception (RFC_EXCEPTION)
  StSysException = 3,  // system exception (RFC_SYS_EXCEPTION)
  StLibException = 4,  // the library raises RfcLibraryException
  StFatal = 5,         // fatal library error: the error handler is called
};

// CallReply / OpenReply flags.
enum : uint32_t {
  FlagThrowAtClose = 1u,  // RfcClose on this connection raises RfcLibraryException
};

// Memory of a buffer: a large answer gets a block of its own (qvn_blocks.h),
// from the same allocator as the framework's row arrays.
using Block = qvn::mem::Block;
using qvn::mem::allocBlock;

// Bytes of a received frame. The memory is kept for the next frame read into
// the same buffer and is not zero-filled: a connection that reads one large
// answer after another allocates (and page-faults) it once.
class Buffer {
 public:
  const char* data() const { return p_.get(); }
  char* data() { return p_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Sets the size to n; the bytes are left as they are. False when memory
  // cannot be had (the buffer is then empty).
  bool resizeUninitialised(size_t n);
  // Gives the memory back.
  void release();
  // Hands the memory to the caller; the buffer is then empty.
  Block take() {
    size_ = capacity_ = 0;
    return std::move(p_);
  }
  operator std::string_view() const { return {p_.get(), size_}; }
  friend bool operator==(const Buffer& a, std::string_view b) { return std::string_view(a) == b; }

 private:
  Block p_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Frame {
  Msg type{};
  Buffer payload;
  // Length of the message the peer announced, also when it could not be
  // read (NoMemory tells how large an answer was refused).
  uint64_t announced = 0;
};

class Writer {
 public:
  Writer() = default;
  // Writes into `reuse`, emptied first: its memory serves again (see take()).
  explicit Writer(std::string reuse) : buf_(std::move(reuse)) { buf_.clear(); }
  Writer& u8(uint8_t v);
  Writer& u16(uint16_t v);
  Writer& u32(uint32_t v);
  Writer& u64(uint64_t v);
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& str(std::string_view s);  // u32 length + bytes
  Writer& raw(const void* p, size_t n);
  const std::string& data() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Bounds-checked reader: any read past the end marks it bad and returns 0/"".
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  std::string str();
  std::string_view raw(size_t n);
  // A count of items that each take at least minItemBytes; marks the reader
  // bad when the rest cannot hold that many.
  uint32_t count(size_t minItemBytes);
  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && pos_ == d_.size(); }
  size_t remaining() const { return d_.size() - pos_; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Little-endian helpers for packed INT fields.
inline void putLE32(void* dst, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  unsigned char b[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                        static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
  std::memcpy(dst, b, 4);
}
inline int32_t getLE32(const void* src) {
  unsigned char b[4];
  std::memcpy(b, src, 4);
  return static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                              uint32_t(b[3]) << 24);
}

// Blocking-with-deadline I/O on a non-blocking socket.
using Clock = std::chrono::steady_clock;

enum class IoResult { Ok, Timeout, Closed, Garbage, Error, Interrupted, NoMemory, TooLarge };
const char* ioResultText(IoResult r);

// Writes one message (as one frame, or as pieces of at most `pieceLimit`
// payload bytes when larger); gives up at the deadline. A smaller pieceLimit
// is for tests.
IoResult writeFrame(int fd, Msg type, std::string_view payload, Clock::time_point deadline,
                    size_t pieceLimit = kMaxPayload);
// The same for a message whose payload is `parts` one after the other: they
// are sent as they lie, without being copied into one buffer first.
IoResult writeFrameParts(int fd, Msg type, std::span<const std::string_view> parts,
                         Clock::time_point deadline, size_t pieceLimit = kMaxPayload);
// Reads one message into `out` (its buffer is reused), joining pieces; gives
// up at the deadline. NoMemory when the message's memory cannot be had,
// TooLarge when it announces more than `maxMessage` bytes (in both cases the
// rest of it is not read, so the connection cannot be used further; `out`'s
// announced tells the size). When wakeFd >= 0 and becomes
// readable, returns Interrupted (used by servers to stop connection threads).
// When bodySeconds >= 0, the rest of a frame whose header has arrived, and
// the next piece of a message, must follow within that many seconds (a
// server waits long for the next request but not for the end of a truncated
// one).
IoResult readFrame(int fd, Frame& out, Clock::time_point deadline, int wakeFd = -1,
                   double bodySeconds = -1, uint64_t maxMessage = UINT64_MAX);

// TCP helpers. connectTcp resolves host (name or address) and connects
// within the deadline; returns the non-blocking fd or -1 with errText set.
int connectTcp(const std::string& host, int port, Clock::time_point deadline, std::string& errText);
// Listens on host:port (port 0 = ephemeral); returns fd or -1 with errText.
int listenTcp(const std::string& host, int port, std::string& errText);
int localPort(int fd);
void setNonBlocking(int fd);

// Deadline `seconds` from now (fractional seconds allowed).
Clock::time_point deadlineIn(double seconds);

}  // namespace qvn::wire
