// What the files of the client port share: its limits, the channel that
// wakes a waiting thread, the rules every session obeys, and Server::Impl,
// whose parts live in server.cpp (start and stop), waiting_room.cpp
// (connections until their first line), handshake.cpp (the proof of the
// token), session.cpp (commands), peer_uid.cpp (who a connection comes from)
// and port_file.cpp. For the port's own files only.
#pragma once

#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "qvn_socket.h"
#include "refusal_log.h"
#include "scheduler.h"

namespace qvn::fwcore {

using sock::PollFd;

// A send or receive that never waits. Winsock has no such flag: there the
// sessions' sockets are non-blocking as a whole.
#ifdef _WIN32
constexpr int kDontWait = 0;
constexpr int kShutSend = SD_SEND;
constexpr int kShutBoth = SD_BOTH;
constexpr int kAcceptAborted = WSAECONNABORTED;
#else
constexpr int kDontWait = MSG_DONTWAIT;
constexpr int kShutSend = SHUT_WR;
constexpr int kShutBoth = SHUT_RDWR;
constexpr int kAcceptAborted = ECONNABORTED;
#endif

// Wakes a thread that waits for readiness of sockets: an eventfd on Linux; on
// Windows, where only sockets can be waited for together, a connected pair of
// loopback sockets. `fd` is what the waiter polls for POLLIN.
struct WakeChannel {
#ifdef _WIN32
  int fd = -1;
  int writeFd = -1;
  WakeChannel() {
    int pair[2];
    if (!sock::socketPair(pair)) return;
    sock::setNonBlocking(pair[0]);
    sock::setNonBlocking(pair[1]);
    fd = pair[0];
    writeFd = pair[1];
  }
  ~WakeChannel() {
    sock::closeSocket(fd);
    sock::closeSocket(writeFd);
  }
  void Wake() {
    const char one = 1;
    // A full channel already wakes the waiter.
    (void)sock::sendSome(writeFd, &one, 1, 0);
  }
  void Drain() {
    char junk[64];
    while (sock::recvSome(fd, junk, sizeof junk, 0) > 0) {
    }
  }
#else
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  WakeChannel() = default;
  ~WakeChannel() {
    if (fd >= 0) ::close(fd);
  }
  void Wake() {
    const std::uint64_t one = 1;
    ssize_t r = ::write(fd, &one, sizeof one);
    (void)r;  // a full counter still wakes the waiter
  }
  void Drain() {
    std::uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
  }
#endif
  WakeChannel(const WakeChannel&) = delete;
  WakeChannel& operator=(const WakeChannel&) = delete;
};

constexpr size_t kMaxCommand = 64 * 1024;
constexpr size_t kMaxQueued = 100000;  // deliveries a slow client may fall behind
constexpr long long kDefaultWatchQueueMb = 8;  // row memory a watching client may fall behind
// A session gathers the lines of its answer and writes them in pieces of this
// size: a sample of many rows leaves in few system calls.
constexpr size_t kSendPiece = 64 * 1024;
constexpr int kDefaultMaxSessions = 16;
constexpr int kDefaultSendTimeout = 30;  // seconds
// Connections that have not sent their token yet hold no thread and no
// session, so however many another user opens, the owner's client, which
// sends its token at once, is served. Winsock waits for at most FD_SETSIZE
// sockets at once, the listening socket and the stop channel among them.
#ifdef _WIN32
constexpr size_t kWaitingLimit = FD_SETSIZE - 2;
#else
constexpr size_t kWaitingLimit = 100000;
#endif
// Bytes a first line may have: "AUTH ", the proof and the client's nonce with
// room to spare.
constexpr size_t kMaxFirstLine = 256;

// What every session of the port obeys, fixed at start.
struct PortRules {
  std::string token;
  int sendTimeoutMs = kDefaultSendTimeout * 1000;
  size_t watchQueueBytes = static_cast<size_t>(kDefaultWatchQueueMb) << 20;
};

// Refusals at the port are logged rate-bound (refusal_log.h), on the time of
// the port's own loop.
using RefusalLog = RateBoundLog<Scheduler::Clock>;

// A connection that has not sent its first line yet, and the nonce it was
// greeted with.
struct Waiting {
  int fd = -1;
  Scheduler::Clock::time_point deadline;
  std::string got;
  std::string nonce;
  bool foreign = false;  // known to come from another user, or closed by it
};

#ifndef _WIN32
// A socket to ask the system who owns the other end of a connection
// (peer_uid.cpp); -1 with errno set where there is none.
int OpenDiagSocket();
// Whether `diag` tells who owns a socket: 0, or the errno of why not.
int DiagWorks(int diag, int listenFd);
#endif
// Whether the other end of a loopback connection belongs to a user other than
// the agent's, or has been closed already (peer_uid.cpp).
bool FromAnotherUserOrGone(int fd, int diag, std::uint32_t seq, int* error);

// Writes the port number to `path` (port_file.cpp).
bool WritePortFile(const std::string& path, int port, std::string* error);

// A new client connection (waiting_room.cpp): the default of Seams::accept.
int AcceptClient(int listenFd);

// What an exception says, as one short line for the log and the client, with
// nothing the agent's own lines may not show (session.cpp).
std::string InternalErrorText(const char* what);

struct Server::Impl {
  Scheduler* scheduler = nullptr;
  Seams seams;
  int listenFd = -1;
  int port = 0;  // the one a client's proof must name
  int diagFd = -1;  // of the accept thread: who a connection comes from
  std::uint32_t diagSeq = 0;
  bool diagFailureLogged = false;
  PortRules rules;
  std::string tokenPath;
  int maxSessions = kDefaultMaxSessions;
  WakeChannel stopChannel;
  const int stopFd = stopChannel.fd;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  std::mutex connMu;
  struct Conn {
    std::thread thread;
    // Cleared when the session no longer counts toward QVN_FW_MAX_SESSIONS:
    // before the last line of its answer leaves, so a client that has read
    // that line finds the place free.
    std::atomic<bool> holdsSlot{true};
    std::atomic<bool> done{false};
  };
  std::list<Conn> conns;

  // Of the accept thread only: connections waiting for their token (oldest
  // first, so deadlines in order) and what was refused.
  std::deque<Waiting> waiting;
  RefusalLog tokenRefused{"FWK1021W", "client refused: no or wrong client token"};
  RefusalLog capRefused{"FWK1024W", ""};    // its text once the cap is known
  RefusalLog lineTimedOut{"FWK1025W", ""};  // its text once the wait is known
  RefusalLog crowdedOut{"FWK1026W", ""};    // its text once the bound is known
  RefusalLog internalErrors{"FWK1027E", ""};  // its text once the error is known
  size_t maxWaiting = 0;

  long long TokenWaitSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(seams.tokenWait).count();
  }
  // The accept thread: AcceptLoop, taken up again after a pause when it ends
  // by an exception.
  void AcceptThread();
  void AcceptLoop();
  // Logs an exception that ended AcceptLoop: the first at once, those that
  // follow within the refusal log's interval counted. Throws nothing; true
  // when it is the first after a quiet interval.
  bool NoteInternalError(const char* what) noexcept;
  // Reads what a waiting connection sent; true once it is settled (served,
  // refused or gone), false while its first line is incomplete.
  bool ReadWaiting(Waiting& w);
  // Serves or refuses a connection whose first line has come, greeted with
  // `nonce`; `rest` is what it sent after that line.
  void Admit(int fd, const std::string& nonce, std::string line, std::string rest);
  // Takes the connections the listening socket holds, each greeted with its
  // nonce; false when accept failed for a reason other than none being left.
  bool AcceptPending(Scheduler::Clock::time_point now, int* backoffMs);
  // Makes room for one more waiting connection when the bound is reached.
  void MakeRoom(Scheduler::Clock::time_point now);
  // Reads what the waiting connections have sent, without waiting; those
  // settled by it leave the line.
  void ReadWaitingNow();
  // Says, once, that the port cannot tell who a connection comes from.
  void NoteDiagFailure(int error);
  void Serve(int fd, std::string rest, Conn& conn);
  // Joins finished sessions; the number of sessions holding a place.
  size_t ReapFinished();
  // Logs the counts of refusals whose interval is over (all when `force`).
  void FlushRefusalLogs(Scheduler::Clock::time_point now, bool force);
  // Sends a one-line refusal without waiting and closes the connection.
  static void Refuse(int fd, const std::string& why);
};

}  // namespace qvn::fwcore
