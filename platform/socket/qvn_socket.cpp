/*
 * Two implementations of one socket interface, chosen at compile time. The Windows half turns the
 * int into a SOCKET before each Winsock call and turns failures back into -1, while the POSIX half
 * passes its arguments almost straight to the system. Failures leave their code in the thread's
 * last error, so lastError() has to be read before another socket call, and the code then goes to
 * the classifying functions or errorText(). On Windows startup() must have succeeded before
 * openSocket(); socketPair() sees to that itself.
 */
#include "qvn_socket.h"

#include <cerrno>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <mutex>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qvn::sock {

#ifdef _WIN32

namespace {

SOCKET handle(int fd) { return native(fd); }

int toInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

// Winsock takes lengths as int. A larger buffer is moved only in part: a 3 GiB request handles at
// most 2147483647 bytes, and the caller goes on from the returned count.
int clampSize(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

}  // namespace

bool startup(std::string* error) {
  static std::once_flag once;
  static int result = 0;
  // Concurrent first callers wait here until the start has finished. A failure stays in result, so
  // later calls report it again without a retry.
  std::call_once(once, [] {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
    // WSAStartup also succeeds when the library offers only another version, so the version
    // granted is checked and the start undone if it differs.
    if (result == 0 && (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)) {
      ::WSACleanup();
      result = WSAVERNOTSUPPORTED;
    }
  });
  if (result != 0 && error) *error = "Winsock cannot start: " + errorText(result);
  return result == 0;
}

int openSocket(int family, int type, int protocol) {
  // Not inheritable; older systems without the flag refuse it.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL) s = ::socket(family, type, protocol);
  return toInt(s);
}

void closeSocket(int fd) {
  if (fd >= 0) ::closesocket(handle(fd));
}

bool setNonBlocking(int fd) {
  u_long on = 1;
  return ::ioctlsocket(handle(fd), FIONBIO, &on) == 0;
}

// select() rather than WSAPoll: WSAPoll of older Windows releases never
// reports a failed non-blocking connect.
int pollSockets(PollFd* fds, size_t count, int timeoutMs) {
  // A Winsock fd_set is an array of FD_SETSIZE handles, and FD_SET silently drops any beyond that.
  // Skipped entries count towards this limit too.
  if (count > FD_SETSIZE) {
    ::WSASetLastError(WSAEINVAL);
    return -1;
  }
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  size_t watched = 0;
  for (size_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;  // as poll(2): an entry without a socket is passed over
    ++watched;
    const SOCKET s = handle(fds[i].fd);
    if (fds[i].events & POLLIN) FD_SET(s, &readable);
    if (fds[i].events & POLLOUT) FD_SET(s, &writable);
    // Watched whatever events asks for, because select() reports a failed non-blocking connect
    // only in this set.
    FD_SET(s, &failed);
  }
  if (watched == 0) {
    // select() refuses empty sets.
    ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return 0;
  }
  // 1500 ms becomes 1 s and 500000 us. A negative timeout passes no timeval at all.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = ::select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &tv);
  if (n <= 0) return n < 0 ? -1 : 0;
  // Counted anew because select() counts per set: a socket both readable and writable is 2 there
  // but one entry here.
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].fd < 0) continue;
    const SOCKET s = handle(fds[i].fd);
    if (FD_ISSET(s, &readable)) fds[i].revents |= POLLIN;
    if (FD_ISSET(s, &writable)) fds[i].revents |= POLLOUT;
    if (FD_ISSET(s, &failed)) fds[i].revents |= POLLERR;
    if (fds[i].revents) ++ready;
  }
  return ready;
}

long sendSome(int fd, const void* data, size_t size, int flags) {
  const int n = ::send(handle(fd), static_cast<const char*>(data), clampSize(size), flags);
  return n == SOCKET_ERROR ? -1 : n;
}

long recvSome(int fd, void* data, size_t size, int flags) {
  const int n = ::recv(handle(fd), static_cast<char*>(data), clampSize(size), flags);
  return n == SOCKET_ERROR ? -1 : n;
}

bool socketPair(int fds[2]) {
  fds[0] = fds[1] = -1;
  if (!startup()) return false;
  const int listener = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener < 0) return false;
  // The port stays 0, so the system picks a free one; getsockname() then writes it into sa for the
  // connect below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof sa;
  bool ok = ::bind(handle(listener), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(handle(listener), 1) == 0 &&
            ::getsockname(handle(listener), reinterpret_cast<sockaddr*>(&sa), &len) == 0;
  if (ok) {
    fds[0] = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listen backlog completes this blocking connect before accept() runs, so one thread can
    // do both ends.
    ok = fds[0] >= 0 && ::connect(handle(fds[0]), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  if (ok) {
    // Only the connection just made may become the other end.
    sockaddr_in peer{}, own{};
    int peerLen = sizeof peer, ownLen = sizeof own;
    fds[1] = toInt(::accept(handle(listener), reinterpret_cast<sockaddr*>(&peer), &peerLen));
    // The address accept() saw must be the one fds[0] is bound to, port included; another local
    // program may have connected first.
    ok = fds[1] >= 0 &&
         ::getsockname(handle(fds[0]), reinterpret_cast<sockaddr*>(&own), &ownLen) == 0 &&
         own.sin_port == peer.sin_port && own.sin_addr.s_addr == peer.sin_addr.s_addr;
  }
  if (ok) {
    // Without this, Nagle's algorithm could delay small wake-up writes. The pair works either way,
    // so the results are ignored.
    BOOL one = TRUE;
    ::setsockopt(handle(fds[0]), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
    ::setsockopt(handle(fds[1]), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                 sizeof one);
  }
  // Taken before the closes, which may overwrite it. An address mismatch sets no error of its own,
  // hence the substitute code below.
  const int error = ok ? 0 : ::WSAGetLastError();
  closeSocket(listener);
  if (!ok) {
    closeSocket(fds[0]);
    closeSocket(fds[1]);
    fds[0] = fds[1] = -1;
    ::WSASetLastError(error ? error : WSAECONNREFUSED);
  }
  return ok;
}

int lastError() { return ::WSAGetLastError(); }
bool interrupted(int code) { return code == WSAEINTR; }
bool wouldBlock(int code) { return code == WSAEWOULDBLOCK; }
// Winsock reports a pending connect with the same code as wouldBlock(), so the caller must know
// which call failed.
bool connectPending(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
bool peerGone(int code) {
  return code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN ||
         code == WSAENETRESET;
}

std::string errorText(int code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n && text ? std::string(text, n) : std::string();
  if (text) ::LocalFree(text);
  // System texts end in a full stop and line break; cutting them lets the number follow:
  // "Text.\r\n" with code 5 gives "Text (5)".
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) return "Winsock error " + std::to_string(code);
  return s + " (" + std::to_string(code) + ")";
}

#else

bool startup(std::string*) { return true; }

int openSocket(int family, int type, int protocol) {
  // Setting the flag at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

bool setNonBlocking(int fd) {
  // The current flags are read first so that the others survive the change.
  const int fl = ::fcntl(fd, F_GETFL, 0);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

int pollSockets(PollFd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

long sendSome(int fd, const void* data, size_t size, int flags) {
  return ::send(fd, data, size, flags);
}
long recvSome(int fd, void* data, size_t size, int flags) { return ::recv(fd, data, size, flags); }

bool socketPair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

int lastError() { return errno; }
bool interrupted(int code) { return code == EINTR; }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool connectPending(int code) { return code == EINPROGRESS; }
// EPIPE arrives as a code only if the send used kNoSignal or SIGPIPE is ignored or handled.
bool peerGone(int code) { return code == EPIPE || code == ECONNRESET; }
std::string errorText(int code) { return std::strerror(code); }

#endif

}  // namespace qvn::sock
