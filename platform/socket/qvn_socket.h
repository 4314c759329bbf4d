// Socket portability: the calls whose names, types or error reporting differ
// between POSIX sockets and Winsock. Code above this header keeps a socket
// as an int, as on POSIX: a Winsock SOCKET is a kernel handle, and only the
// low 32 bits of a kernel handle are significant, so it fits (INVALID_SOCKET
// becomes -1).
//
// On POSIX every function here is the plain system call with the same
// arguments; on Windows it is the Winsock counterpart.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace qvn::sock {

// Readiness waits: a pollfd with an int socket, filled as for poll(2)
// (events POLLIN/POLLOUT; revents also POLLHUP, POLLERR, POLLNVAL).
#ifdef _WIN32
struct PollFd {
  int fd;
  short events;
  short revents;
};
// Winsock tells no half-closed peer apart: end of stream shows as readable.
constexpr short kPollPeerClosed = 0;
// Windows raises no signal on a write to a closed connection.
constexpr int kNoSignal = 0;
#else
using PollFd = ::pollfd;
constexpr short kPollPeerClosed = POLLRDHUP;
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

// The socket as the system's own calls take it (connect, bind, setsockopt,
// getsockname, ...).
#ifdef _WIN32
inline SOCKET native(int fd) {
  return fd < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(fd));
}
#else
inline int native(int fd) { return fd; }
#endif

// Starts the socket library once per process (Winsock 2.2; nothing to do on
// POSIX). True when sockets can be used; otherwise `error` says why. Safe to
// call from several threads and as often as wanted; never undone, the
// process end cleans up.
bool startup(std::string* error = nullptr);

// A new socket (not inherited by child processes), or -1 with lastError().
int openSocket(int family, int type, int protocol);
// Closes a socket; -1 is ignored.
void closeSocket(int fd);
// Puts the socket into non-blocking mode; false on failure.
bool setNonBlocking(int fd);

// poll(2) over sockets: the number of ready entries, 0 at the timeout
// (milliseconds, -1 waits without end), -1 on failure (lastError()). An
// entry whose fd is negative is passed over.
int pollSockets(PollFd* fds, size_t count, int timeoutMs);

// send(2)/recv(2): bytes moved, 0 at end of stream (recv), -1 on failure.
long sendSome(int fd, const void* data, size_t size, int flags);
long recvSome(int fd, void* data, size_t size, int flags);

// Two connected stream sockets (a wake-up channel between threads: one
// writes a byte, the other polls for it); false with lastError() set. On
// Windows, which has no socketpair, a loopback TCP connection.
bool socketPair(int fds[2]);

// The error of the last failed socket call of this thread (errno, or
// WSAGetLastError()).
int lastError();
// Classes of an error code.
bool interrupted(int code);     // the call was interrupted: repeat it
bool wouldBlock(int code);      // not ready now: wait, then repeat it
bool connectPending(int code);  // a non-blocking connect goes on
bool peerGone(int code);        // the peer reset or closed the connection
// The text of an error code of lastError() or SO_ERROR.
std::string errorText(int code);

}  // namespace qvn::sock
