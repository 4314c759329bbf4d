// The client port: one command per connection, answered with lines.
//
// Protocol (text lines ending in "\n"): the agent greets each connection with
//   NONCE <agent nonce>                  fresh for it
// the client answers
//   AUTH <client proof> <client nonce>   its nonce fresh too
// and the agent, once the client's proof holds, proves itself in turn:
//   PROOF <agent proof>
// (ClientProof and AgentProof of client_auth.h: the token never crosses the
// wire, and each proof holds only for both nonces on this port). Then the
// client sends one command line (the tokens of SplitTokens); it may send it
// at once after its own proof too. The agent answers with any number of
//   TEXT <text>
//   COLS <table> <row size> <column count>   followed by that many
//   COL <name> <offset> <size> <type>
//   ROW <handle> <S|P> <sample no> <row as hex>     (S sample, P push)
//   RAISED <handle> <sample no> <node count>        followed by that many
//   NODE <origin node>
// and ends with "END" (done) or "ERR <message>" (refused; nothing was done
// unless TEXT lines said so). Commands:
//   ping | subnodes | tables | columns TABLE | requests | situations [max=N]
//   report <request> [samples=N] [timeout=S]
//   open <request> | close HANDLE
//   watch TABLE [count=N] [timeout=S] [handle=H]
//   history TABLE [store=agent|central] [max=N]
//   log [max=N] | messages [max=N] | tracelines [max=N]
//   trace [UNIT=MASK ...] [spec="..."]
//   stop
// <request> is the text form of framework.h (table=... type=... ...).
#ifdef _WIN32
#include <io.h>
#else
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "client_auth.h"
#include "core_internal.h"
#include "delivery_queue.h"
#include "hex.h"
#include "framework.h"
#include "fwoutput.h"
#include "history_store.h"
#include "osk.h"
#include "osk_time.h"
#include "osv1.h"
#include "plosk_log.h"
#include "qvn_socket.h"
#include "refusal_log.h"
#include "scheduler.h"
#include "trc1.h"
#include "tunms.h"

namespace qvn::fwcore {

namespace {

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

// One line of text with control characters made visible, so a value can
// never break the line protocol.
std::string OneLine(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (c < 0x20 && c != '\t')
      out += '?';
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The agent's own lines never show the SAP password; should one slip through,
// the plain value of SAPPASSWORD (and of the default password setting) is
// blotted out before a line leaves the agent.
std::string Redact(std::string text) {
  for (const char* variable : {"SAPPASSWORD", "QVNDEFAULTPASSWORD"}) {
    const char* pw = OSV1_GetEnv(variable);
    if (pw == nullptr) continue;
    const std::string secret = pw;
    if (secret.size() < 3 || secret.rfind("{AES256", 0) == 0 || secret.rfind("FILE(", 0) == 0)
      continue;
    static constexpr char kMask[] = "*********";
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + sizeof kMask - 1))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

// Deliveries that a connection waits for, with a channel to wake its poll.
struct Inbox {
  explicit Inbox(size_t maxBytes) : queue(kMaxQueued, maxBytes) {}
  std::mutex mu;
  DeliveryQueue queue;
  int samplesDone = 0;
  int samplesCancelled = 0;
  WakeChannel wake;
  void Wake() { wake.Wake(); }
  void Drain() { wake.Drain(); }
};

// Queues the deliveries of a request (only its pushes when pushesOnly) for a
// connection; a client too slow to keep up loses the oldest, counted.
Watcher QueueInto(std::shared_ptr<Inbox> inbox, bool pushesOnly) {
  return [inbox = std::move(inbox), pushesOnly](const Delivery& d) {
    if (pushesOnly && d.kind != DeliveryKind::Push) return;
    std::lock_guard<std::mutex> lk(inbox->mu);
    inbox->queue.Push(d);
    inbox->Wake();
  };
}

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

// Connections taken off the listening socket in one go before the waiting
// ones are read again: enough to empty a full backlog.
constexpr int kAcceptsPerWake = SOMAXCONN;

#ifndef _WIN32
// A socket to ask the system who owns the other end of a connection: its
// socket diagnostics (the peer credentials of a socket are for local sockets
// only; Windows tells neither). -1 with errno set where there is none.
int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// What the socket diagnostics tell of one TCP socket on 127.0.0.1.
struct DiagAnswer {
  uid_t uid = 0;
  int state = 0;
};

// Asks `diag` (OpenDiagSocket) about the socket whose own end is `src` and
// whose other end is `dst` (for a listening socket, dst is any address and
// port 0); 0, or the errno of why there is no answer (ENOENT: no such
// socket).
int AskDiag(int diag, const sockaddr_in& src, const sockaddr_in& dst, std::uint32_t seq,
            DiagAnswer* answer) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = seq;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = src.sin_port;
  query.request.id.idiag_dport = dst.sin_port;
  query.request.id.idiag_src[0] = src.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = dst.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (::send(diag, &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query))
    return errno != 0 ? errno : EIO;
  // The system answers within the send: nothing to wait for. An answer to an
  // earlier query that came too late for it is passed over.
  while (true) {
    alignas(nlmsghdr) char reply[1024];
    const ssize_t n = ::recv(diag, reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return EBADMSG;
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return error > 0 ? error : EBADMSG;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return EBADMSG;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    answer->uid = msg->idiag_uid;
    answer->state = msg->idiag_state;
    return 0;
  }
}

// Whether `diag` tells who owns a socket: asked about the port's own
// listening socket `listenFd`, it must name the agent's user. 0, or the errno
// of why not.
int DiagWorks(int diag, int listenFd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return errno;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  DiagAnswer answer;
  if (const int error = AskDiag(diag, local, any, 0, &answer); error != 0) return error;
  return answer.uid == ::geteuid() && answer.state == TCP_LISTEN ? 0 : EPERM;
}
#endif

// Whether the other end of a loopback connection belongs to a user other than
// the agent's, or has been closed already (its socket is then no one's, or
// gone), asked through `diag` (OpenDiagSocket); false when it cannot be told,
// with *error the errno of why when the system did not answer.
bool FromAnotherUserOrGone(int fd, int diag, std::uint32_t seq, int* error) {
  *error = 0;
#ifdef _WIN32
  (void)fd;
  (void)diag;
  (void)seq;
  return false;
#else
  if (diag < 0) return false;
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return false;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  // The client's socket: its source is this connection's peer.
  DiagAnswer answer;
  const int asked = AskDiag(diag, peer, local, seq, &answer);
  if (asked == ENOENT) return true;
  if (asked != 0) {
    *error = asked;
    return false;
  }
  return answer.uid != ::geteuid() || answer.state != TCP_ESTABLISHED;
#endif
}

// Writes the port number to `path` through a new file of a unique name in the
// same directory, renamed over it: a reader never sees half a file, and no
// name fixed in advance, where another user could have planted a link, is
// ever opened.
bool WritePortFile(const std::string& path, int port, std::string* error) {
  const std::string text = std::to_string(port) + "\n";
  // The owner's and the group's, as the agent's other files.
  return qvn::fw::ReplaceFileAt(
      qvn::fw::kWorkingDirectory, path, 0640, [&](int fd) { return qvn::fw::WriteAll(fd, text); },
      error);
}

}  // namespace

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
  size_t maxWaiting = 0;

  long long TokenWaitSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(seams.tokenWait).count();
  }
  void AcceptLoop();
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

namespace {

// The answer side of one connection.
class Session {
 public:
  // `pending` is what the client sent after its token; `release` gives the
  // session's place up.
  Session(int fd, int stopFd, Scheduler* scheduler, const PortRules& rules, std::string pending,
          std::function<void()> release)
      : fd_(fd),
        stopFd_(stopFd),
        scheduler_(scheduler),
        rules_(rules),
        pending_(std::move(pending)),
        release_(std::move(release)) {}

  void Run();

 private:
  // Room for `n` more bytes of the answer; what was gathered leaves first
  // when they would not fit. nullptr once the session is broken.
  char* Room(size_t n) {
    if (out_.empty()) out_.resize(kSendPiece);
    if (outUsed_ + n > out_.size()) {
      if (!Flush()) return nullptr;
      if (n > out_.size()) out_.resize(n);  // a row longer than a piece
    }
    char* p = out_.data() + outUsed_;
    outUsed_ += n;
    return p;
  }
  // Gathers one line; it leaves with the next Flush (or when the piece is full).
  bool Line(std::string_view line) {
    char* p = Room(line.size() + 1);
    if (p == nullptr) return false;
    std::memcpy(p, line.data(), line.size());
    p[line.size()] = '\n';
    return true;
  }
  bool Send(std::string_view line) { return Line(line) && Flush(); }
  // Writes what was gathered.
  bool Flush() {
    const char* p = out_.data();
    size_t left = outUsed_;
    outUsed_ = 0;
    if (broken_) return false;
    // Each write must leave within the send timeout, and a stop of the agent
    // ends the wait: a client that does not read cannot hold the agent.
    const auto deadline = Scheduler::Clock::now() + std::chrono::milliseconds(rules_.sendTimeoutMs);
    while (left > 0) {
      const long w = sock::sendSome(fd_, p, left, sock::kNoSignal | kDontWait);
      const int error = w < 0 ? sock::lastError() : 0;
      if (w < 0 && sock::interrupted(error)) continue;
      if (w < 0 && sock::wouldBlock(error)) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Scheduler::Clock::now());
        PollFd pf[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
        const int r =
            wait.count() > 0 ? sock::pollSockets(pf, 2, static_cast<int>(wait.count())) : 0;
        if (r < 0 && sock::interrupted(sock::lastError())) continue;
        if (r > 0 && !(pf[1].revents & POLLIN) && (pf[0].revents & POLLOUT)) continue;
        if (r == 0) {
          PLOSK_insert_log(
              "FWK1022W", "client session ended: the client read no answer within the send timeout",
              kFrameworkOrigin);
        }
        broken_ = true;
        return false;
      }
      if (w <= 0) {
        broken_ = true;
        return false;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Text(const std::string& t) { return Send("TEXT " + OneLine(Redact(t))); }
  // Whether the agent stops (the port's stop channel is raised).
  bool Stopping() {
    PollFd p[1] = {{stopFd_, POLLIN, 0}};
    return sock::pollSockets(p, 1, 0) > 0 && (p[0].revents & POLLIN);
  }
  // The last line of an answer. The session's place is given up before it
  // leaves: a client that has read it may at once start the next session.
  void Err(const std::string& e) {
    PLOSK_insert_log("FWK1020E", ("client command refused: " + OneLine(e)).c_str(),
                     kFrameworkOrigin);
    release_();
    Send("ERR " + OneLine(e));
  }
  void End() {
    release_();
    Send("END");
  }

  // The next line, within `seconds`.
  bool ReadCommand(std::string* line, int seconds = 30);
  // Waits until the inbox has news, the agent stops, the client hangs up or
  // the deadline passes. false when the wait should end the command.
  bool Wait(Inbox& inbox, Scheduler::Clock::time_point deadline, bool* timedOut);
  void SendColumns(const std::string& table);
  void SendDelivery(const Delivery& d);
  void SendRaised(unsigned handle);

  void CmdReport(const std::vector<std::string>& args);
  void CmdOpen(const std::vector<std::string>& args);
  void CmdWatch(const std::vector<std::string>& args);
  void CmdHistory(const std::vector<std::string>& args);
  void CmdTrace(const std::vector<std::string>& args);

  int fd_;
  int stopFd_;
  Scheduler* scheduler_;
  const PortRules& rules_;
  bool broken_ = false;
  std::vector<char> out_;  // the answer's lines not yet written (kSendPiece, once needed)
  size_t outUsed_ = 0;
  std::string pending_;  // bytes received after the last line
  std::function<void()> release_;
};

bool Session::ReadCommand(std::string* line, int seconds) {
  line->clear();
  if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
    *line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return true;
  }
  line->swap(pending_);
  pending_.clear();
  const auto deadline = Scheduler::Clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Scheduler::Clock::now());
    if (left.count() <= 0) return false;
    PollFd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    const int r = sock::pollSockets(p, 2, static_cast<int>(left.count()));
    if (r < 0 && sock::interrupted(sock::lastError())) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) return false;
    const long n = sock::recvSome(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      const int error = sock::lastError();
      if (sock::interrupted(error) || sock::wouldBlock(error)) continue;
    }
    if (n <= 0) return !line->empty();
    for (long i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        pending_.assign(buf + i + 1, static_cast<size_t>(n - i - 1));
        return true;
      }
      line->push_back(buf[i]);
    }
    if (line->size() > kMaxCommand) {
      Err("command longer than 65536 bytes");
      return false;
    }
  }
}

bool Session::Wait(Inbox& inbox, Scheduler::Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  while (true) {
    int timeout = -1;
    if (deadline != Scheduler::Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Scheduler::Clock::now());
      if (left.count() <= 0) {
        *timedOut = true;
        return false;
      }
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    PollFd p[3] = {{inbox.wake.fd, POLLIN, 0}, {stopFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int r = sock::pollSockets(p, 3, timeout);
    if (r < 0 && sock::interrupted(sock::lastError())) continue;
    if (r < 0) return false;
    if (p[1].revents & POLLIN) return false;
    if (p[2].revents & (POLLHUP | POLLERR | POLLIN)) {
      // Nothing is expected after the command: end of stream means the
      // client hung up; stray bytes are read and dropped.
      char junk[512];
      const long n = sock::recvSome(fd_, junk, sizeof junk, kDontWait);
      const int error = n < 0 ? sock::lastError() : 0;
      if (n == 0 || (n < 0 && !sock::wouldBlock(error) && !sock::interrupted(error))) {
        broken_ = true;
        return false;
      }
    }
    if (p[0].revents & POLLIN) {
      inbox.Drain();
      return true;
    }
    if (r == 0) {
      *timedOut = true;
      return false;
    }
  }
}

void Session::SendColumns(const std::string& table) {
  TableEntry t;
  if (!Framework::instance().table(table, &t)) return;
  Send("COLS " + t.table + " " + std::to_string(t.rowSize) + " " +
       std::to_string(t.columns.size()));
  for (const ColumnCopy& c : t.columns)
    Send("COL " + c.name + " " + std::to_string(c.offset) + " " + std::to_string(c.size) + " " +
         std::to_string(c.type));
}

void Session::SendDelivery(const Delivery& d) {
  const std::string head = "ROW " + std::to_string(d.handle) +
                           (d.kind == DeliveryKind::Push ? " P " : " S ") +
                           std::to_string(d.sampleNo) + " ";
  const size_t rowSize = static_cast<size_t>(d.rowSize);
  const size_t lineSize = head.size() + 2 * rowSize + 1;
  // Each line is written once, where it leaves from.
  for (int i = 0; i < d.rowCount; ++i) {
    char* p = Room(lineSize);
    if (p == nullptr) return;
    std::memcpy(p, head.data(), head.size());
    HexEncodeTo(d.row(i), rowSize, p + head.size());
    p[lineSize - 1] = '\n';
  }
}

void Session::SendRaised(unsigned handle) {
  SituationResult r;
  if (!Framework::instance().lastSituation(handle, &r)) return;
  Send("RAISED " + std::to_string(handle) + " " + std::to_string(r.sampleNo) + " " +
       std::to_string(r.raisedNodes.size()));
  for (const std::string& n : r.raisedNodes) Send("NODE " + OneLine(n));
}

// Reads "key=value" options; false with an error for a malformed number.
bool IntOption(const std::vector<std::pair<std::string, std::string>>& extra,
               const std::string& key, long long lo, long long hi, long long* value,
               std::string* error) {
  for (const auto& [k, v] : extra) {
    if (k != key) continue;
    long long n = 0;
    if (!ParseInteger(v.c_str(), &n) || n < lo || n > hi) {
      *error = key + "=" + v + ": expected a number from " + std::to_string(lo) + " to " +
               std::to_string(hi);
      return false;
    }
    *value = n;
  }
  return true;
}

void Session::CmdReport(const std::vector<std::string>& args) {
  ParsedRequest req;
  std::string error;
  if (!ParseRequestTokens(args, {"samples", "timeout"}, &req, &error))
    return Err("report: " + error);
  long long samples = 1, timeout = 60;
  if (!IntOption(req.extra, "samples", 1, 1000, &samples, &error) ||
      !IntOption(req.extra, "timeout", 1, 3600, &timeout, &error))
    return Err("report: " + error);
  if (req.spec.name.empty()) req.spec.name = "client report";
  const unsigned h = Framework::instance().open(req.spec, &error);
  if (h == 0) return Err("report: " + error);
  // One sample at a time: the inbox holds no more than that sample's rows.
  auto inbox = std::make_shared<Inbox>(SIZE_MAX);
  const int watcher = Framework::instance().addWatcher(h, "", QueueInto(inbox, false));
  SendColumns(req.spec.table);
  bool ok = true;
  long long rows = 0;
  for (long long i = 0; i < samples && ok; ++i) {
    const auto due = Scheduler::Clock::now() + std::chrono::seconds(i == 0 ? 0 : req.spec.interval);
    const bool posted = scheduler_->post(
        [inbox, h] {
          Framework::instance().sample(h);
          std::lock_guard<std::mutex> lk(inbox->mu);
          ++inbox->samplesDone;
          inbox->Wake();
        },
        [inbox] {
          std::lock_guard<std::mutex> lk(inbox->mu);
          ++inbox->samplesCancelled;
          inbox->Wake();
        },
        due);
    if (!posted) {
      ok = false;
      Err("report: the agent is stopping");
      break;
    }
    const auto deadline = due + std::chrono::seconds(timeout);
    while (true) {
      // Each delivery is let go of once its lines are gathered, so the
      // request's next sample finds its rows free.
      Delivery d;
      bool taken = false;
      int done = 0, cancelled = 0;
      {
        std::lock_guard<std::mutex> lk(inbox->mu);
        taken = inbox->queue.Pop(&d);
        done = inbox->samplesDone;
        cancelled = inbox->samplesCancelled;
      }
      if (taken) {
        SendDelivery(d);
        rows += d.rowCount;
        continue;
      }
      if (done > i) {
        // The rows of this system's tables come from its subnodes, which the
        // agent registers once it has reached its SAP system: without one, an
        // empty answer would hide that nothing could be asked.
        if (i + 1 == samples && rows == 0 && Framework::instance().subnodes(true).empty()) {
          ok = false;
          Err("report: no rows: the agent has no subnodes; it registers them once it has "
              "reached its SAP system (its log says why it has not)");
          break;
        }
        if (req.spec.samptype == 1) SendRaised(h);
        break;
      }
      if (cancelled > 0) {
        ok = false;
        Err("report: the agent is stopping");
        break;
      }
      bool timedOut = false;
      if (!Flush() || !Wait(*inbox, deadline, &timedOut)) {
        ok = false;
        if (timedOut) Err("report: no sample within " + std::to_string(timeout) + " seconds");
        break;
      }
    }
  }
  Framework::instance().removeWatcher(watcher);
  Framework::instance().close(h);
  if (ok) End();
}

void Session::CmdOpen(const std::vector<std::string>& args) {
  ParsedRequest req;
  std::string error;
  if (!ParseRequestTokens(args, {}, &req, &error)) return Err("open: " + error);
  if (req.spec.name.empty()) req.spec.name = "client request";
  const unsigned h = Framework::instance().open(req.spec, &error);
  if (h == 0) return Err("open: " + error);
  SchedulePeriodic(*scheduler_, h, req.spec.interval, Scheduler::Clock::now(), false);
  Text("opened request " + std::to_string(h));
  End();
}

void Session::CmdWatch(const std::vector<std::string>& args) {
  std::string table;
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a.find('=') == std::string::npos && table.empty())
      table = a;
    else
      rest.push_back(a);
  }
  std::vector<std::pair<std::string, std::string>> opts;
  for (const std::string& a : rest) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) return Err("watch: \"" + a + "\" is not key=value");
    const std::string k = a.substr(0, eq);
    if (k == "table") {
      table = a.substr(eq + 1);
      continue;
    }
    if (k != "count" && k != "timeout" && k != "handle")
      return Err("watch: unknown key \"" + k + "\"");
    opts.emplace_back(k, a.substr(eq + 1));
  }
  long long count = 0, timeout = 0, handle = 0;
  std::string error;
  if (!IntOption(opts, "count", 0, 1000000, &count, &error) ||
      !IntOption(opts, "timeout", 0, 86400, &timeout, &error) ||
      !IntOption(opts, "handle", 0, 0xffffffffLL, &handle, &error))
    return Err("watch: " + error);
  unsigned h = static_cast<unsigned>(handle);
  bool own = false;
  if (h != 0) {
    RequestInfo info;
    if (!Framework::instance().request(h, &info))
      return Err("watch: no open request " + std::to_string(h));
    table = info.spec.table;
  } else {
    if (table.empty()) return Err("watch: no table given");
    RequestSpec spec;
    spec.name = "client watch";
    spec.table = table;
    h = Framework::instance().open(spec, &error);
    if (h == 0) return Err("watch: " + error);
    own = true;
    RequestInfo info;
    if (Framework::instance().request(h, &info)) table = info.spec.table;
  }
  auto inbox = std::make_shared<Inbox>(rules_.watchQueueBytes);
  const int watcher = Framework::instance().addWatcher(h, "", QueueInto(inbox, own));
  Text("watching " + table + " through request " + std::to_string(h));
  SendColumns(table);
  const auto deadline = timeout > 0 ? Scheduler::Clock::now() + std::chrono::seconds(timeout)
                                    : Scheduler::Clock::time_point::max();
  long long rows = 0;
  bool timedOut = false;
  while (!broken_ && (count == 0 || rows < count)) {
    // One delivery at a time, let go of once its lines are gathered: no rows
    // are held while the session waits for the next sample, and what waits
    // in the inbox stays within its bound.
    Delivery d;
    bool taken = false;
    {
      std::lock_guard<std::mutex> lk(inbox->mu);
      taken = inbox->queue.Pop(&d);
    }
    if (taken) {
      if (count > 0 && rows + d.rowCount > count) d.rowCount = static_cast<int>(count - rows);
      SendDelivery(d);
      rows += d.rowCount;
      continue;
    }
    if (!Flush() || !Wait(*inbox, deadline, &timedOut)) break;
  }
  Framework::instance().removeWatcher(watcher);
  if (own) Framework::instance().close(h);
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lk(inbox->mu);
    dropped = inbox->queue.dropped();
  }
  if (dropped > 0) Text(std::to_string(dropped) + " deliveries dropped (client too slow)");
  if (timedOut)
    Text("watch ended after " + std::to_string(timeout) + " seconds, " + std::to_string(rows) +
         " rows");
  End();
}

void Session::CmdHistory(const std::vector<std::string>& args) {
  std::string table, store = "agent";
  long long max = 1000;
  std::vector<std::pair<std::string, std::string>> opts;
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      if (!table.empty()) return Err("history: more than one table given");
      table = a;
      continue;
    }
    const std::string k = a.substr(0, eq), v = a.substr(eq + 1);
    if (k == "table")
      table = v;
    else if (k == "store")
      store = v;
    else if (k == "max")
      opts.emplace_back(k, v);
    else
      return Err("history: unknown key \"" + k + "\"");
  }
  std::string error;
  if (!IntOption(opts, "max", 1, 1000000, &max, &error)) return Err("history: " + error);
  if (store != "agent" && store != "central")
    return Err("history: store=" + store + ": expected agent or central");
  TableEntry t;
  if (table.empty()) return Err("history: no table given");
  if (!Framework::instance().table(table, &t))
    return Err("history: no table " + table + " is registered");
  HistoryRead read;
  std::string refusal;
  switch (Framework::instance().history().Read(
      store == "central" ? 2 : 1, t.table, t.rowSize, static_cast<size_t>(max),
      [this] { return Stopping(); }, &read, &refusal)) {
    case HistoryStores::Outcome::Stopped:
      return;  // a stop of the agent does not wait for a large store
    case HistoryStores::Outcome::Refused:
      return Err("history: " + refusal);
    case HistoryStores::Outcome::Read:
      break;
  }
  Text("store " + read.path + ": " + std::to_string(read.rows.size()) + " rows");
  if (read.tooLong > 0)
    Text(std::to_string(read.tooLong) + " lines longer than a row of " + t.table + " skipped");
  if (read.malformed > 0)
    Text(std::to_string(read.malformed) + " lines that are no row of " + t.table + " skipped");
  SendColumns(t.table);
  for (const HistoryRow& r : read.rows) {
    if (broken_) break;  // the client is gone or the agent stops
    Line("ROW " + std::to_string(r.handle) + " S " + std::to_string(r.sampleNo) + " " + r.hex);
  }
  End();
}

void Session::CmdTrace(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0)
      return Err("trace: \"" + a + "\" is not UNIT=MASK or spec=...");
    const std::string k = a.substr(0, eq), v = a.substr(eq + 1);
    if (k == "spec") {
      std::string error;
      if (!qvn::fw::SetTraceSpec(v, &error)) return Err("trace: " + error);
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long mask = std::strtoul(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0' || errno != 0 || mask > 0xffffffffUL)
      return Err("trace: \"" + v + "\" is not a flag mask (e.g. 0x1ff)");
    qvn::fw::SetTraceFlags(k, static_cast<unsigned>(mask));
  }
  Text("spec " + qvn::fw::TraceSpec());
  for (const auto& [unit, mask] : qvn::fw::TraceUnits()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    Text(unit + " " + buf);
  }
  End();
}

void Session::Run() {
  // The client has proved itself with its token (Server::Impl::Admit).
  std::string line;
  if (!ReadCommand(&line)) return;
  std::vector<std::string> tokens;
  std::string error;
  if (!SplitTokens(line, &tokens, &error)) return Err(error);
  if (tokens.empty()) return Err("empty command");
  const std::string cmd = tokens[0];
  const std::vector<std::string> args(tokens.begin() + 1, tokens.end());
  auto maxOption = [&](long long dflt, long long* max) {
    std::vector<std::pair<std::string, std::string>> opts;
    for (const std::string& a : args) {
      const size_t eq = a.find('=');
      if (eq == std::string::npos || a.substr(0, eq) != "max") {
        error = cmd + ": unexpected \"" + a + "\" (only max=N)";
        return false;
      }
      opts.emplace_back("max", a.substr(eq + 1));
    }
    *max = dflt;
    if (!IntOption(opts, "max", 1, 100000, max, &error)) {
      error = cmd + ": " + error;
      return false;
    }
    return true;
  };
  Framework& fw = Framework::instance();
  long long max = 0;
  if (cmd == "ping") {
    Text("agent " + fw.names().nodeName());
    End();
  } else if (cmd == "subnodes") {
    if (!args.empty()) return Err("subnodes: takes no arguments");
    const AgentNames names = fw.names();
    Text("agent " + names.nodeName() + " product " + names.product);
    for (const SubnodeEntry& n : fw.subnodes(false)) {
      std::string aff;
      for (const std::string& a : n.affinities) aff += (aff.empty() ? "" : ",") + a;
      Text("subnode " + n.name + " product=" + n.product + " version=" + n.version +
           " affinities=" + aff + (n.sent ? "" : " (not sent)"));
    }
    End();
  } else if (cmd == "tables") {
    if (!args.empty()) return Err("tables: takes no arguments");
    for (const TableEntry& t : fw.tables())
      Text(t.table + " application=" + t.application + " columns=" +
           std::to_string(t.columns.size()) + " rowsize=" + std::to_string(t.rowSize));
    End();
  } else if (cmd == "columns") {
    if (args.size() != 1) return Err("columns: expected one table name");
    if (!fw.table(args[0], nullptr)) return Err("columns: no table " + args[0] + " is registered");
    SendColumns(args[0]);
    End();
  } else if (cmd == "requests") {
    for (const RequestInfo& r : fw.requests())
      Text(std::to_string(r.handle) + " " + r.spec.table + " name=\"" + r.spec.name +
           "\" samptype=" + std::to_string(r.spec.samptype) + " sit=\"" + r.spec.sitname +
           "\" hist=" + std::to_string(r.spec.historyType) + " interval=" +
           std::to_string(r.spec.interval) + " samples=" + std::to_string(r.samples));
    End();
  } else if (cmd == "situations") {
    if (!maxOption(50, &max)) return Err(error);
    for (const SituationResult& r : fw.situations(static_cast<size_t>(max))) {
      std::string nodes;
      for (const std::string& n : r.raisedNodes) nodes += (nodes.empty() ? "" : ",") + n;
      Text(r.timestamp + " request " + std::to_string(r.handle) + " " + r.table + " sit=\"" +
           r.sitname + "\" " +
           (r.kind == DeliveryKind::Push ? "push" : "sample " + std::to_string(r.sampleNo)) +
           " raised=" + std::to_string(r.raisedNodes.size()) +
           (nodes.empty() ? "" : " nodes=" + nodes));
    }
    End();
  } else if (cmd == "report") {
    CmdReport(args);
  } else if (cmd == "open") {
    CmdOpen(args);
  } else if (cmd == "close") {
    long long h = 0;
    if (args.size() != 1 || !ParseInteger(args[0].c_str(), &h) || h <= 0 || h > 0xffffffffLL)
      return Err("close: expected one request handle");
    if (!fw.close(static_cast<unsigned>(h))) return Err("close: no open request " + args[0]);
    Text("closed request " + args[0]);
    End();
  } else if (cmd == "watch") {
    CmdWatch(args);
  } else if (cmd == "history") {
    CmdHistory(args);
  } else if (cmd == "log") {
    if (!maxOption(100, &max)) return Err(error);
    auto entries = qvn::fw::RecentLog(0, 100000);
    const size_t from =
        entries.size() > static_cast<size_t>(max) ? entries.size() - static_cast<size_t>(max) : 0;
    for (size_t i = from; i < entries.size(); ++i)
      Text(entries[i].timestamp + " " + entries[i].id + " " + entries[i].origin + ": " +
           entries[i].text);
    End();
  } else if (cmd == "messages") {
    if (!maxOption(100, &max)) return Err(error);
    auto msgs = qvn::fw::RecentMessages(0, 100000);
    const size_t from =
        msgs.size() > static_cast<size_t>(max) ? msgs.size() - static_cast<size_t>(max) : 0;
    for (size_t i = from; i < msgs.size(); ++i)
      Text(msgs[i].timestamp + " " + msgs[i].id + " " + msgs[i].text);
    End();
  } else if (cmd == "tracelines") {
    if (!maxOption(200, &max)) return Err(error);
    auto recs = qvn::fw::RecentTrace(0, 100000);
    const size_t from =
        recs.size() > static_cast<size_t>(max) ? recs.size() - static_cast<size_t>(max) : 0;
    for (size_t i = from; i < recs.size(); ++i)
      Text(recs[i].timestamp + " " + recs[i].unit +
           (recs[i].operation.empty() ? "" : "." + recs[i].operation) + " " + recs[i].text);
    End();
  } else if (cmd == "trace") {
    CmdTrace(args);
  } else if (cmd == "stop") {
    if (!args.empty()) return Err("stop: takes no arguments");
    Text("stopping");
    End();
    OSK_Shutdown(1);
  } else {
    Err("unknown command \"" + cmd + "\"");
  }
}

}  // namespace

namespace {

// A new client connection, not inherited by programs the agent starts; on
// Windows non-blocking (see kDontWait). -1 with sock::lastError() set.
int AcceptClient(int listenFd) {
#ifdef _WIN32
  const SOCKET accepted = ::accept(sock::native(listenFd), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return -1;
  SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
  const int fd = static_cast<int>(accepted);
  if (!sock::setNonBlocking(fd)) {
    const int error = sock::lastError();
    sock::closeSocket(fd);
    WSASetLastError(error);
    return -1;
  }
  return fd;
#else
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

}  // namespace

void Server::Impl::AcceptLoop() {
  using Clock = Scheduler::Clock;
  int backoffMs = 0;  // after a failed accept (out of descriptors, memory)
  Clock::time_point acceptAt{};
  std::vector<PollFd> p;
  while (!stopping.load()) {
    const bool backingOff = backoffMs > 0;
    p.clear();
    p.push_back({stopFd, POLLIN, 0});
    // While backing off the listening socket is not watched, so a pending
    // connection that cannot be accepted does not spin the loop.
    p.push_back({backingOff ? -1 : listenFd, POLLIN, 0});
    for (const Waiting& w : waiting) p.push_back({w.fd, POLLIN, 0});
    Clock::time_point wake = Clock::time_point::max();
    if (backingOff) wake = acceptAt;
    if (!waiting.empty()) wake = std::min(wake, waiting.front().deadline);
    for (const RefusalLog* log : {&tokenRefused, &capRefused, &lineTimedOut, &crowdedOut})
      wake = std::min(wake, log->Due(seams.refusalLogInterval));
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    const int r = sock::pollSockets(p.data(), p.size(), timeout);
    if (r < 0 && sock::interrupted(sock::lastError())) continue;
    if (r < 0 || (p[0].revents & POLLIN)) break;
    const Clock::time_point now = Clock::now();

    // What the waiting connections sent, in the order they came, before any
    // new connection is taken.
    std::vector<bool> settled(waiting.size(), false);
    for (size_t i = 0; i < waiting.size(); ++i)
      if (p[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) settled[i] = ReadWaiting(waiting[i]);
    {
      size_t i = 0;
      std::erase_if(waiting, [&](const Waiting&) { return settled[i++]; });
    }
    while (!waiting.empty() && waiting.front().deadline <= now) {
      Waiting& w = waiting.front();
      if (!w.got.empty()) lineTimedOut.Note(now, seams.refusalLogInterval);
      Refuse(w.fd, "no token within " + std::to_string(TokenWaitSeconds()) + " seconds");
      waiting.pop_front();
    }
    FlushRefusalLogs(now, false);

    if (backingOff ? now < acceptAt : !(p[1].revents & POLLIN)) continue;
    if (!AcceptPending(now, &backoffMs)) {
      acceptAt = Clock::now() + std::chrono::milliseconds(backoffMs);
      ReapFinished();
    }
  }
  for (Waiting& w : waiting) Refuse(w.fd, "the agent is stopping");
  waiting.clear();
  FlushRefusalLogs(Clock::now(), true);
}

bool Server::Impl::AcceptPending(Scheduler::Clock::time_point now, int* backoffMs) {
  // The backlog is emptied on each wake-up: a backlog left full drops new
  // connection attempts, the owner's among them, until their retry seconds
  // later.
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    const int fd = seams.accept(listenFd);
    if (fd < 0) {
      const int error = sock::lastError();
      if (sock::wouldBlock(error)) break;
      // A client that gave up before its connection was accepted.
      if (sock::interrupted(error) || sock::peerGone(error) || error == kAcceptAborted) continue;
      if (*backoffMs == 0)
        PLOSK_insert_log("FWK1023E",
                         ("client port cannot accept: " + sock::errorText(error)).c_str(),
                         kFrameworkOrigin);
      *backoffMs = std::clamp(*backoffMs * 2, 50, 2000);
      return false;
    }
    *backoffMs = 0;
    Waiting w{fd, now + seams.tokenWait, {}, {}, false};
    std::string why;
    if (!NewToken(&w.nonce, &why)) {
      Refuse(fd, "the agent cannot greet the connection now; try again later");
      continue;
    }
    // One that was closed already (a flood's, mostly) is let go at once.
    if (ReadWaiting(w)) continue;
    int diagError = 0;
    w.foreign = FromAnotherUserOrGone(fd, diagFd, ++diagSeq, &diagError);
    if (diagError != 0) NoteDiagFailure(diagError);
    MakeRoom(now);
    // A new connection's send buffer is empty: the greeting leaves at once.
    const std::string greeting = "NONCE " + w.nonce + "\n";
    (void)sock::sendSome(fd, greeting.data(), greeting.size(), sock::kNoSignal | kDontWait);
    waiting.push_back(std::move(w));
  }
  *backoffMs = 0;
  return true;
}

void Server::Impl::MakeRoom(Scheduler::Clock::time_point now) {
  // Who makes way, oldest first within each: another user's connection (or
  // one its client has closed), then one that holds part of a first line,
  // then one that has sent nothing yet. The owner's client answers its
  // greeting at once and whole, so until then it is the freshest of the
  // silent ones: a flood of another user's, of half lines or of silent
  // connections pushes out the flood's own first. (Where the system does not
  // tell who a connection comes from, every one counts as the owner's.)
  bool looked = false;
  while (waiting.size() >= maxWaiting) {
    auto victim = std::find_if(waiting.begin(), waiting.end(),
                               [](const Waiting& w) { return w.foreign; });
    if (victim == waiting.end()) {
      victim = std::find_if(waiting.begin(), waiting.end(),
                            [](const Waiting& w) { return !w.got.empty(); });
      if (victim == waiting.end()) {
        // The backlog is taken in one go, without a look at the waiting
        // connections in between: before one is taken for silent, what they
        // have sent since is read (one may have answered in full, or begun
        // a line).
        if (!looked) {
          looked = true;
          ReadWaitingNow();
          continue;
        }
        victim = waiting.begin();
      } else if (ReadWaiting(*victim)) {
        // Its line has ended since.
        waiting.erase(victim);
        continue;
      }
    }
    crowdedOut.Note(now, seams.refusalLogInterval);
    Refuse(victim->fd, "too many connections wait for their token; try again later");
    waiting.erase(victim);
  }
}

void Server::Impl::ReadWaitingNow() {
  std::vector<PollFd> p;
  p.reserve(waiting.size());
  for (const Waiting& w : waiting) p.push_back({w.fd, POLLIN, 0});
  if (sock::pollSockets(p.data(), p.size(), 0) <= 0) return;
  size_t i = 0;
  std::erase_if(waiting, [&](Waiting& w) {
    return (p[i++].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ReadWaiting(w);
  });
}

void Server::Impl::NoteDiagFailure(int error) {
  if (diagFailureLogged) return;
  diagFailureLogged = true;
  PLOSK_insert_log("FWK1028W",
                   ("client port cannot tell who a connection comes from (socket diagnostics: " +
                    std::string(std::strerror(error)) + ", errno " + std::to_string(error) +
                    "): every connection waiting for its token counts as the agent's user's own")
                       .c_str(),
                   kFrameworkOrigin);
}

void Server::Impl::FlushRefusalLogs(Scheduler::Clock::time_point now, bool force) {
  for (RefusalLog* log : {&tokenRefused, &capRefused, &lineTimedOut, &crowdedOut})
    log->Flush(now, seams.refusalLogInterval, force);
}

bool Server::Impl::ReadWaiting(Waiting& w) {
  char buf[4096];
  while (true) {
    const long n = sock::recvSome(w.fd, buf, sizeof buf, kDontWait);
    if (n < 0) {
      const int error = sock::lastError();
      if (sock::interrupted(error)) continue;
      if (sock::wouldBlock(error)) return false;
      sock::closeSocket(w.fd);  // the client reset the connection
      return true;
    }
    if (n == 0) {
      // End of stream: what came is the whole first line.
      if (w.got.empty())
        sock::closeSocket(w.fd);
      else
        Admit(w.fd, w.nonce, std::move(w.got), {});
      return true;
    }
    const size_t from = w.got.size();
    w.got.append(buf, static_cast<size_t>(n));
    if (const size_t nl = w.got.find('\n', from); nl != std::string::npos) {
      std::string rest = w.got.substr(nl + 1);
      w.got.resize(nl);
      Admit(w.fd, w.nonce, std::move(w.got), std::move(rest));
      return true;
    }
    if (w.got.size() > kMaxFirstLine) {
      Admit(w.fd, w.nonce, std::move(w.got), {});
      return true;
    }
  }
}

void Server::Impl::Admit(int fd, const std::string& nonce, std::string line, std::string rest) {
  const auto now = Scheduler::Clock::now();
  // A line may end in CR LF, as every command line may.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "AUTH <proof> <client nonce>". The proof must be for this connection's
  // nonce on this port: one made for another listener's greeting, relayed
  // here, does not hold.
  const size_t proofEnd = line.find(' ', 5);
  const std::string clientNonce =
      proofEnd == std::string::npos ? std::string() : line.substr(proofEnd + 1);
  const bool authorised =
      line.rfind("AUTH ", 0) == 0 && IsHexToken(clientNonce) &&
      TokenMatches(ClientProof(rules.token, nonce, clientNonce, port),
                   line.substr(5, proofEnd - 5));
  line.assign(line.size(), '\0');
  if (!authorised) {
    tokenRefused.Note(now, seams.refusalLogInterval);
    Refuse(
        fd,
        "access denied: no or wrong client token (only the agent's user can read its token file)");
    return;
  }
  // The client sends its command only once the agent has proved the token for
  // its nonce in turn; only a client that has proved itself gets that proof.
  // The send buffer holds no more than the greeting: the line leaves at once.
  // Refusals from here on come after it, so the client knows they are the
  // agent's.
  const std::string proof = "PROOF " + AgentProof(rules.token, nonce, clientNonce, port) + "\n";
  (void)sock::sendSome(fd, proof.data(), proof.size(), sock::kNoSignal | kDontWait);
  if (ReapFinished() >= static_cast<size_t>(maxSessions)) {
    capRefused.Note(now, seams.refusalLogInterval);
    Refuse(fd, "too many client sessions (" + std::to_string(maxSessions) +
                   " open, QVN_FW_MAX_SESSIONS); try again later");
    return;
  }
  std::lock_guard<std::mutex> lk(connMu);
  conns.emplace_back();
  Conn& c = conns.back();
  try {
    c.thread = seams.startThread([this, fd, &c, rest = std::move(rest)]() mutable {
      Serve(fd, std::move(rest), c);
      c.done.store(true);
    });
  } catch (const std::system_error& e) {
    conns.pop_back();
    PLOSK_insert_log("FWK1023E", ("client session not started: " + std::string(e.what())).c_str(),
                     kFrameworkOrigin);
    Refuse(fd, "the agent cannot start a session now; try again later");
  }
}

void Server::Impl::Refuse(int fd, const std::string& why) {
  const std::string line = "ERR " + why + "\n";
  (void)sock::sendSome(fd, line.data(), line.size(), sock::kNoSignal | kDontWait);
  ::shutdown(sock::native(fd), kShutSend);
  // What the client sent already is read away, so closing does not reset the
  // connection before the client has read the refusal; a client that goes on
  // sending cannot hold the accept thread here.
  char junk[4096];
  for (int i = 0; i < 16 && sock::recvSome(fd, junk, sizeof junk, kDontWait) > 0; ++i) {
  }
  sock::closeSocket(fd);
}

void Server::Impl::Serve(int fd, std::string rest, Conn& conn) {
  Session session(fd, stopFd, scheduler, rules, std::move(rest),
                  [&conn] { conn.holdsSlot.store(false); });
  session.Run();
  conn.holdsSlot.store(false);
  ::shutdown(sock::native(fd), kShutBoth);
  sock::closeSocket(fd);
}

size_t Server::Impl::ReapFinished() {
  std::lock_guard<std::mutex> lk(connMu);
  size_t held = 0;
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      held += it->holdsSlot.load() ? 1 : 0;
      ++it;
    }
  }
  return held;
}

Server::Server(Scheduler* scheduler, Seams seams) : impl_(new Impl) {
  impl_->scheduler = scheduler;
  impl_->seams = std::move(seams);
  if (!impl_->seams.accept) impl_->seams.accept = AcceptClient;
  if (!impl_->seams.startThread)
    impl_->seams.startThread = [](std::function<void()> session) {
      return std::thread(std::move(session));
    };
}

Server::~Server() {
  stop();
  delete impl_;
}

bool Server::start(std::string* error) {
  const char* v = OSV1_GetEnv("QVN_FW_PORT");
  long long port = kDefaultClientPort;
  if (v != nullptr && *v != '\0') {
    if (std::string(v) == "off") return true;
    if (!ParseInteger(v, &port) || port < 0 || port > 65535) {
      *error = std::string("QVN_FW_PORT=") + v + " is not a port number";
      return false;
    }
  }
  auto intSetting = [&](const char* name, long long lo, long long hi, long long dflt,
                        long long* out) {
    *out = dflt;
    const char* text = OSV1_GetEnv(name);
    if (text == nullptr || *text == '\0') return true;
    if (!ParseInteger(text, out) || *out < lo || *out > hi) {
      *error = std::string(name) + "=" + text + " is not a number from " + std::to_string(lo) +
               " to " + std::to_string(hi);
      return false;
    }
    return true;
  };
  long long sessions = 0, sendTimeout = 0, watchQueueMb = 0;
  if (!intSetting("QVN_FW_MAX_SESSIONS", 1, 1024, kDefaultMaxSessions, &sessions) ||
      !intSetting("QVN_FW_SEND_TIMEOUT", 1, 3600, kDefaultSendTimeout, &sendTimeout) ||
      !intSetting("QVN_FW_WATCH_QUEUE_MB", 1, 4096, kDefaultWatchQueueMb, &watchQueueMb))
    return false;
  unsigned tokenMode = 0600;
  if (const char* m = OSV1_GetEnv("QVN_FW_TOKEN_MODE"); m != nullptr && *m != '\0') {
    if (std::string(m) == "0640" || std::string(m) == "640") {
      tokenMode = 0640;
    } else if (std::string(m) != "0600" && std::string(m) != "600") {
      *error = std::string("QVN_FW_TOKEN_MODE=") + m + ": expected 0600 or 0640";
      return false;
    }
  }
  impl_->maxSessions = static_cast<int>(sessions);
  impl_->maxWaiting = std::clamp<size_t>(impl_->seams.maxWaiting, 1, kWaitingLimit);
  impl_->crowdedOut = RefusalLog("FWK1026W", "client connection closed before its token: " +
                                                 std::to_string(impl_->maxWaiting) +
                                                 " connections were waiting for theirs");
  impl_->lineTimedOut =
      RefusalLog("FWK1025W", "client connection closed: no complete first line within " +
                                 std::to_string(impl_->TokenWaitSeconds()) + " seconds");
  impl_->capRefused = RefusalLog("FWK1024W", "client refused: " + std::to_string(sessions) +
                                                 " sessions already open (QVN_FW_MAX_SESSIONS)");
  impl_->rules.sendTimeoutMs = static_cast<int>(sendTimeout * 1000);
  impl_->rules.watchQueueBytes = static_cast<size_t>(watchQueueMb) << 20;
  if (!NewToken(&impl_->rules.token, error)) return false;
  if (!sock::startup(error)) return false;
  if (impl_->stopFd < 0) {
    *error = "no channel to stop the client port: " + sock::errorText(sock::lastError());
    return false;
  }
  const int fd = sock::openSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *error = "socket: " + sock::errorText(sock::lastError());
    return false;
  }
#ifdef _WIN32
  // Windows lets another program take over a port bound with SO_REUSEADDR;
  // this one keeps it to itself.
  const BOOL exclusive = TRUE;
  ::setsockopt(sock::native(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
#else
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock::native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock::native(fd), SOMAXCONN) != 0 || !sock::setNonBlocking(fd)) {
    *error = "127.0.0.1:" + std::to_string(port) + ": " + sock::errorText(sock::lastError());
    sock::closeSocket(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(sock::native(fd), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  impl_->port = port_;
  // The token is in place before anyone learns the port.
  if (!TokenFilePath(OSV1_GetEnv("QVN_FW_TOKENFILE"), port_, &impl_->tokenPath, error) ||
      !WriteTokenFile(impl_->tokenPath, impl_->rules.token, tokenMode, error)) {
    *error = "client token: " + *error;
    impl_->tokenPath.clear();
    sock::closeSocket(fd);
    return false;
  }
  // A port file the agent cannot make its own (another user's in a sticky
  // directory, say) would send the owner's client to whatever port it names:
  // the port stays closed instead, as for a token place it cannot own.
  if (const char* pf = OSV1_GetEnv("QVN_FW_PORTFILE"); pf != nullptr && *pf != '\0') {
    std::string why;
    if (!WritePortFile(pf, port_, &why)) {
      *error = "port file not written: " + why;
      std::remove(impl_->tokenPath.c_str());
      impl_->tokenPath.clear();
      sock::closeSocket(fd);
      return false;
    }
  }
  qvn::fw::RemoveAtFatalExit(impl_->tokenPath.c_str());
  impl_->listenFd = fd;
  PLOSK_insert_log("FWK1007I", ("client port 127.0.0.1:" + std::to_string(port_)).c_str(),
                   kFrameworkOrigin);
#ifndef _WIN32
  impl_->diagFd = OpenDiagSocket();
  if (const int diagError = impl_->diagFd < 0 ? errno : DiagWorks(impl_->diagFd, fd);
      diagError != 0) {
    if (impl_->diagFd >= 0) ::close(impl_->diagFd);
    impl_->diagFd = -1;
    impl_->NoteDiagFailure(diagError);
  }
#endif
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
  return true;
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->stopChannel.Wake();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  std::list<Impl::Conn> conns;
  {
    std::lock_guard<std::mutex> lk(impl_->connMu);
    conns.swap(impl_->conns);
  }
  for (Impl::Conn& c : conns)
    if (c.thread.joinable()) c.thread.join();
  if (impl_->listenFd >= 0) {
    sock::closeSocket(impl_->listenFd);
    impl_->listenFd = -1;
  }
#ifndef _WIN32
  if (impl_->diagFd >= 0) ::close(impl_->diagFd);
  impl_->diagFd = -1;
#endif
  if (!impl_->tokenPath.empty()) {
    qvn::fw::ForgetAtFatalExit(impl_->tokenPath.c_str());
    std::remove(impl_->tokenPath.c_str());
    impl_->tokenPath.clear();
  }
}

}  // namespace qvn::fwcore
