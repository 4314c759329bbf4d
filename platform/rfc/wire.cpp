/*
 * Encodes values as little-endian bytes, decodes them with bounds checks, and moves whole messages
 * over a non-blocking socket under a deadline. writeFrame passes its payload to writeFrameParts,
 * which adds the headers and lets sendParts gather everything into few system calls. readFrame
 * takes the opposite path: header, checks, then the body straight into the caller's Buffer. Both
 * directions try the socket first and call waitFor only when it would block, so a descriptor from
 * elsewhere must be made non-blocking before use. No lock guards a descriptor, so two threads
 * writing to one could mix their frames.
 */
#include "wire.h"

#include "qvn_socket.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace qvn::wire {

// The bounds are Msg::Open and Msg::Piece. A new message type needs the upper one raised, or
// readHeader answers Garbage for it.
bool knownMsg(uint16_t type) { return type >= 1 && type <= 11; }

// Memory only grows here: with a capacity of 1000, going to 200 and then to 900 allocates nothing.
bool Buffer::resizeUninitialised(size_t n) {
  if (n > capacity_) {
    // The old block goes before the new one is requested, so the two never take up memory
    // together. Its bytes are not carried over, and if the request fails the buffer is already
    // empty.
    release();
    p_ = allocBlock(n);
    if (!p_) return false;
    capacity_ = qvn::mem::blockCapacity(p_, n);
  }
  size_ = n;
  return true;
}

void Buffer::release() {
  p_.reset();
  size_ = 0;
  capacity_ = 0;
}

Writer& Writer::u8(uint8_t v) {
  buf_.push_back(static_cast<char>(v));
  return *this;
}
Writer& Writer::u16(uint16_t v) {
  buf_.push_back(static_cast<char>(v & 0xff));
  buf_.push_back(static_cast<char>(v >> 8));
  return *this;
}
Writer& Writer::u32(uint32_t v) {
  char b[4];
  putLE32(b, static_cast<int32_t>(v));
  buf_.append(b, 4);
  return *this;
}
// The low half goes first, as Reader::u64 expects: 0x0000000100000002 is sent as 02 00 00 00 01 00
// 00 00.
Writer& Writer::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v));
  return u32(static_cast<uint32_t>(v >> 32));
}
Writer& Writer::str(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  buf_.append(s.data(), s.size());
  return *this;
}
// With n 0 the pointer is not looked at, so it may be null.
Writer& Writer::raw(const void* p, size_t n) {
  if (n) buf_.append(static_cast<const char*>(p), n);
  return *this;
}

// A failed read leaves the position alone and clears ok_ for good, so every later read fails too.
// A caller can therefore read several fields in a row and check ok() once at the end.
uint8_t Reader::u8() {
  if (!ok_ || remaining() < 1) return ok_ = false, 0;
  return static_cast<uint8_t>(d_[pos_++]);
}
uint16_t Reader::u16() {
  if (!ok_ || remaining() < 2) return ok_ = false, 0;
  uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(d_[pos_]) |
                                     static_cast<uint8_t>(d_[pos_ + 1]) << 8);
  pos_ += 2;
  return v;
}
uint32_t Reader::u32() {
  if (!ok_ || remaining() < 4) return ok_ = false, 0;
  uint32_t v = static_cast<uint32_t>(getLE32(d_.data() + pos_));
  pos_ += 4;
  return v;
}
uint64_t Reader::u64() {
  // If only the low half is there, the second read marks the reader bad and the result is 0, not
  // the half that was read.
  uint64_t lo = u32();
  uint64_t hi = u32();
  return ok_ ? lo | hi << 32 : 0;
}
std::string Reader::str() {
  uint32_t n = u32();
  if (!ok_ || remaining() < n) return ok_ = false, std::string();
  std::string s(d_.substr(pos_, n));
  pos_ += n;
  return s;
}
// Unlike str, this returns a view into the reader's data without copying, so it is valid only as
// long as those bytes are.
std::string_view Reader::raw(size_t n) {
  if (!ok_ || remaining() < n) return ok_ = false, std::string_view();
  auto v = d_.substr(pos_, n);
  pos_ += n;
  return v;
}
uint32_t Reader::count(size_t minItemBytes) {
  uint32_t n = u32();
  if (!ok_) return 0;
  // Stops a false count before the caller loops or reserves by it: 3 items of at least 8 bytes
  // need 24, so with 20 bytes left the reader turns bad. The product is taken in 64 bits because a
  // large count would wrap in 32. A minItemBytes of 0 switches the check off.
  if (minItemBytes && static_cast<uint64_t>(n) * minItemBytes > remaining()) return ok_ = false, 0;
  return n;
}

const char* ioResultText(IoResult r) {
  switch (r) {
    case IoResult::Ok:
      return "ok";
    case IoResult::Timeout:
      return "timeout";
    case IoResult::Closed:
      return "connection closed by peer";
    case IoResult::Garbage:
      return "malformed frame";
    case IoResult::Error:
      return "socket error";
    case IoResult::Interrupted:
      return "interrupted";
    case IoResult::NoMemory:
      return "not enough memory for the answer";
    case IoResult::TooLarge:
      return "answer larger than the limit";
  }
  return "?";
}

Clock::time_point deadlineIn(double seconds) {
  if (seconds < 0) seconds = 0;
  // The cap of one year keeps the conversion to clock ticks, and the addition to now, from
  // overflowing. A negative value becomes a deadline that is already due.
  if (seconds > 86400.0 * 365) seconds = 86400.0 * 365;
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

namespace {

// The cast drops the fraction and the 1 makes up for it, so that poll does not wake early: 7.6 ms
// left gives 8. Under one millisecond the result is 0 and waitFor polls without sleeping until the
// deadline. The cap keeps the value within an int; waitFor simply polls again after it.
int msLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  if (left > 1000000) return 1000000;
  return static_cast<int>(left) + 1;
}

// Waits until fd is ready for `events`; Ok, Timeout, Interrupted or Error.
IoResult waitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
  // A deadline that has passed still gets one poll with no wait, so a socket that is ready already
  // counts as Ok and not as Timeout.
  for (;;) {
    sock::PollFd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = sock::pollSockets(p, wakeFd >= 0 ? 2 : 1, msLeft(deadline));
    if (n < 0) {
      if (sock::interrupted(sock::lastError())) continue;
      return IoResult::Error;
    }
    // Looked at before the socket, so a request to stop wins when both are ready.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return IoResult::Interrupted;
    if (n == 0) {
      if (Clock::now() >= deadline) return IoResult::Timeout;
      continue;
    }
    // A hang-up or an error counts as ready: the caller's next socket call then reports the actual
    // cause.
    if (p[0].revents & (events | POLLHUP | POLLERR | POLLNVAL)) return IoResult::Ok;
  }
}

IoResult readExact(int fd, char* buf, size_t n, Clock::time_point deadline, int wakeFd,
                   bool first) {
  // The deadline and wakeFd are consulted only when the socket has no bytes to give; data that has
  // already arrived is taken even after the deadline.
  size_t got = 0;
  while (got < n) {
    long r = sock::recvSome(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // An end of stream is a normal close only before the first byte of a message. After 5 of the
    // 12 header bytes, say, the frame is truncated.
    if (r == 0) return (first && got == 0) ? IoResult::Closed : IoResult::Garbage;
    const int e = sock::lastError();
    if (sock::interrupted(e)) continue;
    if (!sock::wouldBlock(e)) return sock::peerGone(e) ? IoResult::Closed : IoResult::Error;
    IoResult w = waitFor(fd, POLLIN, deadline, wakeFd);
    if (w != IoResult::Ok) return w;
  }
  return IoResult::Ok;
}

}  // namespace

namespace {

// Offsets: magic 0, version 4, type 6, payload length 8. The length field has 32 bits; both
// callers stay within kMaxPayload.
void putHeader(char* header, Msg type, size_t length) {
  putLE32(header, static_cast<int32_t>(kMagic));
  header[4] = static_cast<char>(kVersion & 0xff);
  header[5] = static_cast<char>(kVersion >> 8);
  header[6] = static_cast<char>(static_cast<uint16_t>(type) & 0xff);
  header[7] = static_cast<char>(static_cast<uint16_t>(type) >> 8);
  putLE32(header + 8, static_cast<int32_t>(static_cast<uint32_t>(length)));
}

// Bytes to send, in order.
struct Part {
  // sendParts moves data forward and reduces size as bytes go out, so an array of parts serves for
  // one sending only.
  const char* data;
  size_t size;
};

// Parts handed to one system call at most.
constexpr unsigned kPartsPerSend = 16;

// Sends the parts in order, without copying them into one buffer.
IoResult sendParts(int fd, Part* parts, int count, Clock::time_point deadline) {
  // Index of the first part not fully sent; everything before it is done.
  int first = 0;
  while (first < count && parts[first].size == 0) ++first;
  while (first < count) {
    size_t sent = 0;
#ifdef _WIN32
    WSABUF bufs[kPartsPerSend];
    DWORD n = 0;
    for (int i = first; i < count && n < kPartsPerSend; ++i)
      bufs[n++] = {static_cast<ULONG>(parts[i].size), const_cast<char*>(parts[i].data)};
    DWORD done = 0;
    const bool ok = ::WSASend(sock::native(fd), bufs, n, &done, 0, nullptr, nullptr) == 0;
    sent = done;
#else
    iovec bufs[kPartsPerSend];
    size_t n = 0;
    for (int i = first; i < count && n < kPartsPerSend; ++i)
      bufs[n++] = {const_cast<char*>(parts[i].data), parts[i].size};
    msghdr m{};
    m.msg_iov = bufs;
    m.msg_iovlen = n;
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
    // SIGPIPE, which by default ends the process.
    ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    const bool ok = r >= 0;
    if (ok) sent = static_cast<size_t>(r);
#endif
    // The system may take less than was offered. If 20 bytes went out of parts of 12 and 100, the
    // first part is done and the second starts 8 bytes further with 92 left. Empty parts are
    // passed over by the same loop.
    if (ok) {
      while (first < count && sent >= parts[first].size) sent -= parts[first++].size;
      if (first < count) {
        parts[first].data += sent;
        parts[first].size -= sent;
      }
      continue;
    }
    const int e = sock::lastError();
    if (sock::interrupted(e)) continue;
    if (sock::wouldBlock(e)) {
      // No wake descriptor is given, so a send ends by success, error or deadline, not by a
      // request to stop.
      IoResult w = waitFor(fd, POLLOUT, deadline, -1);
      if (w != IoResult::Ok) return w;
      continue;
    }
    return sock::peerGone(e) ? IoResult::Closed : IoResult::Error;
  }
  return IoResult::Ok;
}

// The most a message may claim: what the machine could hold at all. A larger
// claim is refused at once instead of being given address space that the
// rest of the message would then fault in.
uint64_t memoryLimit() {
#ifdef _WIN32
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // When the size of the memory cannot be found out, this sets no limit, and only maxMessage and
  // the allocation itself can refuse a message.
  if (!::GlobalMemoryStatusEx(&status)) return UINT64_MAX;
  return status.ullTotalPhys;
#else
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
#endif
}

}  // namespace

IoResult writeFrame(int fd, Msg type, std::string_view payload, Clock::time_point deadline,
                    size_t pieceLimit) {
  return writeFrameParts(fd, type, std::span<const std::string_view>(&payload, 1), deadline,
                         pieceLimit);
}

IoResult writeFrameParts(int fd, Msg type, std::span<const std::string_view> payload,
                         Clock::time_point deadline, size_t pieceLimit) {
  size_t total = 0;
  for (std::string_view p : payload) {
    // Checked by subtraction, since the sum itself could wrap and pass for a small message.
    if (p.size() > SIZE_MAX - total) return IoResult::Error;
    total += p.size();
  }
  char header[kHeaderSize];
  std::vector<Part> parts;
  // Two headers and at most one slice of each payload part, which is enough for a single frame and
  // for any piece.
  parts.reserve(payload.size() + 2);
  if (total <= kMaxPayload && total <= pieceLimit) {
    putHeader(header, type, total);
    parts.push_back({header, kHeaderSize});
    for (std::string_view p : payload) parts.push_back({p.data(), p.size()});
    return sendParts(fd, parts.data(), static_cast<int>(parts.size()), deadline);
  }
  // Too large for one frame: pieces, each as large as a frame may be.
  if (type == Msg::Piece || pieceLimit > kMaxPayload || pieceLimit <= kPieceHeaderSize)
    return IoResult::Error;
  // The piece header counts towards the frame's payload. At the default limit of 67108864 a piece
  // carries 67108854 bytes, so a message of 67108865 goes out as one such piece and one of 11.
  const size_t chunk = pieceLimit - kPieceHeaderSize;
  char pieceHeader[kPieceHeaderSize];
  pieceHeader[0] = static_cast<char>(static_cast<uint16_t>(type) & 0xff);
  pieceHeader[1] = static_cast<char>(static_cast<uint16_t>(type) >> 8);
  const uint64_t length = total;
  putLE32(pieceHeader + 2, static_cast<int32_t>(static_cast<uint32_t>(length)));
  putLE32(pieceHeader + 6, static_cast<int32_t>(static_cast<uint32_t>(length >> 32)));
  // The payload's parts are walked once; each piece takes the slices of
  // them that fall into its range.
  size_t part = 0, offset = 0;
  // part and offset carry over from piece to piece. With a chunk of 4 and parts of 3 and 9 bytes,
  // the first piece takes 3 + 1 and the next two take 4 each from the second part.
  for (size_t at = 0; at < total; at += chunk) {
    const size_t n = std::min(chunk, total - at);
    // The header arrays are reused for each piece. That works because sendParts returns only when
    // it no longer needs the bytes they hold.
    putHeader(header, Msg::Piece, kPieceHeaderSize + n);
    parts.clear();
    parts.push_back({header, kHeaderSize});
    parts.push_back({pieceHeader, kPieceHeaderSize});
    for (size_t left = n; left > 0;) {
      while (offset == payload[part].size()) ++part, offset = 0;
      const size_t take = std::min(left, payload[part].size() - offset);
      parts.push_back({payload[part].data() + offset, take});
      offset += take;
      left -= take;
    }
    IoResult r = sendParts(fd, parts.data(), static_cast<int>(parts.size()), deadline);
    // Part of the message may be out already, so after a failure the stream cannot carry another
    // frame.
    if (r != IoResult::Ok) return r;
  }
  return IoResult::Ok;
}

namespace {

// Reads and checks a frame header: its type and payload length.
IoResult readHeader(int fd, uint16_t& type, uint32_t& len, Clock::time_point deadline, int wakeFd,
                    bool first) {
  char hdr[kHeaderSize];
  IoResult r = readExact(fd, hdr, kHeaderSize, deadline, wakeFd, first);
  // Before a later piece the message is still incomplete, so a peer that leaves there has broken
  // it off.
  if (r != IoResult::Ok) return r == IoResult::Closed && !first ? IoResult::Garbage : r;
  Reader rd(std::string_view(hdr, kHeaderSize));
  uint32_t magic = rd.u32();
  uint16_t version = rd.u16();
  type = rd.u16();
  len = rd.u32();
  // All four checks come before the caller sizes a buffer by len.
  if (magic != kMagic || version != kVersion || !knownMsg(type) || len > kMaxPayload)
    return IoResult::Garbage;
  return IoResult::Ok;
}

IoResult readBody(int fd, char* into, size_t n, Clock::time_point deadline, int wakeFd) {
  if (n == 0) return IoResult::Ok;
  IoResult r = readExact(fd, into, n, deadline, wakeFd, false);
  // The header promised these bytes, so a lost connection here means a truncated frame.
  return r == IoResult::Closed ? IoResult::Garbage : r;
}

// The u16 type and u64 length that begin every piece.
IoResult readPieceHeader(int fd, uint32_t frameLen, uint16_t& type, uint64_t& total,
                         Clock::time_point deadline, int wakeFd) {
  if (frameLen <= kPieceHeaderSize) return IoResult::Garbage;  // a piece carries at least one byte
  char ph[kPieceHeaderSize];
  IoResult r = readBody(fd, ph, kPieceHeaderSize, deadline, wakeFd);
  if (r != IoResult::Ok) return r;
  Reader rd(std::string_view(ph, kPieceHeaderSize));
  type = rd.u16();
  total = rd.u64();
  return IoResult::Ok;
}

}  // namespace

// The contents of out are a message only when the result is Ok. Timeout or Interrupted can also
// strike in the middle of a frame; the bytes read so far are then lost and the next read would not
// start at a header.
IoResult readFrame(int fd, Frame& out, Clock::time_point deadline, int wakeFd, double bodySeconds,
                   uint64_t maxMessage) {
  uint16_t type = 0;
  uint32_t len = 0;
  // Cleared first, so that a failure before the header does not show the size of the previous
  // message.
  out.announced = 0;
  IoResult r = readHeader(fd, type, len, deadline, wakeFd, true);
  if (r != IoResult::Ok) return r;
  // Called again for each piece: with bodySeconds 5 every piece gets its own 5 seconds, but none
  // runs past the overall deadline.
  auto bodyDeadline = [&] {
    return bodySeconds >= 0 ? std::min(deadline, deadlineIn(bodySeconds)) : deadline;
  };
  Clock::time_point body = bodyDeadline();
  if (static_cast<Msg>(type) != Msg::Piece) {
    out.type = static_cast<Msg>(type);
    // Set before the size checks, so the caller can report how large a refused message was.
    out.announced = len;
    if (len > maxMessage) return IoResult::TooLarge;
    if (!out.payload.resizeUninitialised(len)) return IoResult::NoMemory;
    return readBody(fd, out.payload.data(), len, body, wakeFd);
  }

  // The first piece of a larger message tells its type and length.
  uint16_t inner = 0;
  uint64_t total = 0;
  r = readPieceHeader(fd, len, inner, total, body, wakeFd);
  if (r != IoResult::Ok) return r;
  if (!knownMsg(inner) || static_cast<Msg>(inner) == Msg::Piece || total == 0)
    return IoResult::Garbage;
  out.type = static_cast<Msg>(inner);
  out.announced = total;
  static_assert(sizeof(size_t) >= sizeof(uint64_t), "a message length fits in memory sizes");
  // Tested before maxMessage, so a message over both limits is reported as NoMemory.
  if (total > memoryLimit()) return IoResult::NoMemory;
  if (total > maxMessage) return IoResult::TooLarge;
  // Room for the whole message is taken once; each piece is then read directly into its place with
  // no joining copy.
  if (!out.payload.resizeUninitialised(static_cast<size_t>(total))) return IoResult::NoMemory;
  size_t got = 0;
  for (;;) {
    const size_t n = len - kPieceHeaderSize;
    // got never exceeds the size, so the subtraction cannot wrap, and a piece that would overrun
    // the buffer is refused before it is read. readPieceHeader has ensured that n is at least 1,
    // so every round makes progress.
    if (n > out.payload.size() - got) return IoResult::Garbage;
    r = readBody(fd, out.payload.data() + got, n, body, wakeFd);
    if (r != IoResult::Ok) return r;
    got += n;
    if (got == out.payload.size()) return IoResult::Ok;
    // The next piece follows at once: no other frame may come between.
    body = bodyDeadline();
    r = readHeader(fd, type, len, body, wakeFd, false);
    if (r != IoResult::Ok) return r;
    if (static_cast<Msg>(type) != Msg::Piece) return IoResult::Garbage;
    uint16_t nextInner = 0;
    uint64_t nextTotal = 0;
    r = readPieceHeader(fd, len, nextInner, nextTotal, body, wakeFd);
    if (r != IoResult::Ok) return r;
    if (nextInner != inner || nextTotal != total) return IoResult::Garbage;
  }
}

void setNonBlocking(int fd) { sock::setNonBlocking(fd); }

int connectTcp(const std::string& host, int port, Clock::time_point deadline,
               std::string& errText) {
  if (port <= 0 || port > 65535) {
    errText = "invalid port " + std::to_string(port);
    return -1;
  }
  if (!sock::startup(&errText)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (g != 0 || !res) {
    errText = "hostname '" + host + "' unknown: " + gai_strerror(g);
    return -1;
  }
  int fd = -1;
  // Set in advance, and each failed address appends its reason. The text stays filled when a later
  // address succeeds, so only the returned descriptor tells success.
  errText = "partner '" + host + ":" + std::to_string(port) + "' not reached";
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = sock::openSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    setNonBlocking(fd);
    // TCP_NODELAY turns off Nagle's algorithm, which could hold back a small request while earlier
    // data is unacknowledged.
    int one = 1;
    ::setsockopt(sock::native(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    int c = ::connect(sock::native(fd), a->ai_addr, static_cast<socklen_t>(a->ai_addrlen));
    if (c == 0) break;
    if (sock::connectPending(sock::lastError())) {
      // Writable means only that the attempt has ended; SO_ERROR then tells whether it succeeded.
      // All addresses share the one deadline.
      IoResult w = waitFor(fd, POLLOUT, deadline, -1);
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (w == IoResult::Ok &&
          ::getsockopt(sock::native(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr),
                       &sl) == 0 &&
          soerr == 0)
        break;
      errText += w == IoResult::Timeout ? ": timeout"
                                        : ": " + sock::errorText(soerr ? soerr : sock::lastError());
    } else {
      errText += ": " + sock::errorText(sock::lastError());
    }
    sock::closeSocket(fd);
    // Reset so that running out of addresses returns -1 and not a closed descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

int listenTcp(const std::string& host, int port, std::string& errText) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric IPv4 address only; a name such as localhost is refused, as nothing is resolved
  // here.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    errText = "not an IPv4 address: '" + host + "'";
    return -1;
  }
  if (!sock::startup(&errText)) return -1;
  int fd = sock::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    errText = "socket: " + sock::errorText(sock::lastError());
    return -1;
  }
#ifndef _WIN32
  // On Windows the option would let a second server take the same port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (::bind(sock::native(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(sock::native(fd), 64) != 0) {
    errText = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
              sock::errorText(sock::lastError());
    sock::closeSocket(fd);
    return -1;
  }
  setNonBlocking(fd);
  return fd;
}

// Tells which port the system chose after listenTcp with port 0. The port is stored in network
// byte order, hence ntohs; -1 means the descriptor could not be queried.
int localPort(int fd) {
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  if (::getsockname(sock::native(fd), reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return -1;
  return ntohs(sa.sin_port);
}

}  // namespace qvn::wire
