// Helpers shared by the fuzz targets.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qvn::fuzz {

using Clock = std::chrono::steady_clock;

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A file of this process under $TMPDIR (or /tmp) holding `text`; readers that
// take a path get the input this way. The same name is reused by every run.
inline std::string WriteTempFile(const char* name, std::string_view text) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qvnfuzz-" +
                     std::to_string(::getpid()) + "-" + name;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return path;
}

// Splits off the first line (without its "\n"); the rest stays in `text`.
inline std::string_view TakeLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  return line;
}

// The targets that talk to a server of their own over loopback run under
// libFuzzer's timer: with -timeout it raises SIGALRM every timeout/2 seconds,
// which breaks off whatever system call the input is waiting in (EINTR). None
// of the calls below takes that for an end.

// Waits until `fd` has one of `events` (its revents in *revents): > 0 then,
// 0 when `deadline` passed first, < 0 on an error of poll's own.
inline int PollUntil(int fd, short events, Clock::time_point deadline, short* revents) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    *revents = p.revents;
    return r;
  }
}

// A non-blocking connection to 127.0.0.1:port within `deadline`; -1 (errno
// set) when none was made.
inline int ConnectLoopback(int port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) error = errno;
  // An interrupted connect goes on by itself, as one in progress does.
  if (error == EINPROGRESS || error == EINTR) {
    short revents = 0;
    socklen_t len = sizeof error;
    if (PollUntil(fd, POLLOUT, deadline, &revents) <= 0)
      error = ETIMEDOUT;
    else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
      error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Closes the client's end of a connection with a reset (SO_LINGER 0). The
// side that sends the first FIN of a connection keeps it in TIME-WAIT for a
// minute once the other side's FIN came back; a run of thousands of inputs,
// one connection each, would hold as many of the machine's loopback ports,
// and other programs could then find none free. A client that never sends a
// FIN and ends with a reset leaves nothing behind, on either side.
inline void CloseWithReset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// Sends `out` on the non-blocking socket `fd` while reading what comes back
// into *answer, until everything is sent and done(*answer) holds, the peer
// hangs up or resets the connection, or `deadline` passes. The end of
// the input is never sent as a FIN (see CloseWithReset): `done` says when
// the peer has answered all it will answer before it learns of that end.
template <typename Done>
void Exchange(int fd, std::string_view out, std::string* answer, Clock::time_point deadline,
              Done done) {
  size_t sent = 0;
  bool sending = !out.empty();
  char buf[65536];
  for (;;) {
    if (sent == out.size() && done(std::string_view(*answer))) return;
    short revents = 0;
    if (PollUntil(fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), deadline, &revents) <=
        0)
      return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0)
        answer->append(buf, static_cast<size_t>(n));
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        return;
    }
    if (sending && (revents & POLLOUT)) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // The peer is gone: what it answered before is still to be read.
      if (n < 0 && errno != EINTR && errno != EAGAIN) sending = false;
      sending = sending && sent < out.size();
    }
  }
}

}  // namespace qvn::fuzz
