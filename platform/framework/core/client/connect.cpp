// qvnclient's way to the agent (connect.h).
#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "client_auth.h"

namespace qvn::fwclient {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection attempt goes without the agent's greeting before a
// fresh one joins it, and how many are kept open at once.
constexpr std::chrono::milliseconds kFreshAttempt{100};
constexpr size_t kAttemptsOpen = 16;
// The pause before the first fresh connection after one the agent turned
// away before its proof, doubled at each such turn up to the last.
constexpr std::chrono::milliseconds kFirstBackoff{25};
constexpr std::chrono::milliseconds kLastBackoff{400};
// How the agent turns a connection away while its waiting room is full: a
// fresh one may find a place.
constexpr std::string_view kCrowdedOut = "ERR too many connections ";
// Bytes a line of the handshake may have before the listener is taken for
// one that does not speak it.
constexpr size_t kMaxHandshakeLine = 4096;

// A line from a listener not yet known to be the agent as it may be shown:
// printable ASCII only (nothing a terminal would act on), cut after a
// screen's width.
std::string Shown(const std::string& line) {
  std::string out;
  for (unsigned char c : line.substr(0, 120))
    out.push_back(c < 0x20 || c >= 0x7f ? '?' : static_cast<char>(c));
  return line.size() > 120 ? out + "..." : out;
}

// The line `buf` begins with, without its line end; false when none is whole.
bool TakeLine(std::string* buf, std::string* line) {
  const size_t nl = buf->find('\n');
  if (nl == std::string::npos) return false;
  *line = buf->substr(0, nl);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  buf->erase(0, nl + 1);
  return true;
}

bool CrowdedOut(const std::string& line) { return line.rfind(kCrowdedOut, 0) == 0; }

// What a connection attempt is at.
struct Attempt {
  int fd = -1;
  bool connected = false;
  std::string got;
};

class Connector {
 public:
  Connector(const ConnectOptions& options, std::ostream& err)
      : opt_(options),
        err_(err),
        where_("127.0.0.1:" + std::to_string(options.port)),
        deadline_(Clock::now() + options.timeout),
        nextAttempt_(Clock::now()) {}
  ~Connector() {
    for (const Attempt& a : attempts_) ::close(a.fd);
  }

  // A connection the agent turns away before its proof because too many
  // wait for theirs (another user's flood fills its waiting room) is not the
  // end: a fresh one, after a short pause, may find a place, until the
  // deadline.
  bool Run(int* fd, std::string* rest) {
    auto backoff = kFirstBackoff;
    while (true) {
      std::string buf;
      if (!Greeted(fd, &buf)) return false;
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
      const Outcome outcome = Handshake(*fd, &buf);
      if (outcome == Outcome::kProved) {
        *rest = std::move(buf);
        return true;
      }
      ::close(*fd);
      *fd = -1;
      if (outcome != Outcome::kCrowdedOut) return false;
      nextAttempt_ = std::max(nextAttempt_, Clock::now() + backoff);
      backoff = std::min(backoff * 2, kLastBackoff);
    }
  }

 private:
  enum class Outcome { kProved, kCrowdedOut, kFailed };

  bool NoAnswer(const char* what, const std::string& why = "is it busy or stopped?") {
    err_ << "qvnclient: " << what << " the agent at " << where_ << " within "
         << std::chrono::duration<double>(opt_.timeout).count()
         << " seconds (QVN_FW_CONNECT_TIMEOUT); " << why << "\n";
    return false;
  }
  bool NoAgent(int error) {
    err_ << "qvnclient: no agent at " << where_ << ": " << std::strerror(error) << "\n";
    return false;
  }
  int Connect(int fd, const sockaddr* addr, socklen_t size) {
    return opt_.connect ? opt_.connect(fd, addr, size) : ::connect(fd, addr, size);
  }

  // Opens connections until one has sent a whole first line (or a screenful
  // without one): *fd is that one, *buf what it sent; the others are closed.
  //
  // A connection that has no greeting after a tenth of a second is joined by
  // a fresh one: when the agent's backlog is full (another user's flood keeps
  // it so) the system drops a connection attempt or its last step quietly and
  // retries it only seconds later, and each fresh attempt is another chance at
  // a place the agent has just freed. The older attempts stay open, a few of
  // them, in case the agent is merely slow. The first greeting wins. A flood
  // that holds every loopback port of the machine leaves no port for an
  // attempt (EADDRNOTAVAIL): that too is tried again, as the flood's
  // connections are closed.
  bool Greeted(int* fd, std::string* buf) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool anyConnected = false, noPort = false;
    char chunk[4096];
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        if (!crowdedOut_.empty())
          return NoAnswer("no connection let through by",
                          "each was turned away before its proof (\"" + Shown(crowdedOut_) +
                              "\"); the command was not sent");
        if (anyConnected) return NoAnswer("no greeting from");
        if (noPort)
          return NoAnswer("no connection to", "the system had no local port free for one (" +
                                                  std::string(std::strerror(EADDRNOTAVAIL)) + ")");
        return NoAnswer("no connection to");
      }
      if (now >= nextAttempt_) {
        nextAttempt_ = now + kFreshAttempt;
        if (attempts_.size() == kAttemptsOpen) {
          ::close(attempts_.front().fd);
          attempts_.erase(attempts_.begin());
        }
        Attempt a;
        a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (a.fd < 0) return NoAgent(errno);
        if (Connect(a.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          a.connected = anyConnected = true;
          attempts_.push_back(std::move(a));
        } else if (errno == EINPROGRESS) {
          attempts_.push_back(std::move(a));
        } else if (errno == EADDRNOTAVAIL) {
          ::close(a.fd);
          noPort = true;
        } else {
          const int error = errno;
          ::close(a.fd);
          return NoAgent(error);
        }
      }
      std::vector<pollfd> p;
      for (const Attempt& a : attempts_)
        p.push_back({a.fd, static_cast<short>(a.connected ? POLLIN : POLLOUT), 0});
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(std::min(nextAttempt_, deadline_) - now)
              .count();
      const int r = ::poll(p.data(), p.size(), static_cast<int>(std::max<long long>(left, 0)));
      if (r < 0 && errno != EINTR) return NoAgent(errno);
      for (size_t k = 0; r > 0 && k < attempts_.size(); ++k) {
        if (p[k].revents == 0) continue;
        Attempt& a = attempts_[k];
        if (!a.connected) {
          int error = 0;
          socklen_t len = sizeof error;
          if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
          if (error != 0) return NoAgent(error);
          a.connected = anyConnected = true;
          continue;
        }
        // The agent's greeting: the nonce the proof of the token is made for.
        // Until it has come the client sends nothing.
        const ssize_t n = ::recv(a.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          err_ << "qvnclient: the connection to " << where_
               << " ended before the agent's greeting\n";
          return false;
        }
        a.got.append(chunk, static_cast<size_t>(n));
        if (a.got.find('\n') != std::string::npos || a.got.size() > kMaxHandshakeLine) {
          *fd = a.fd;
          *buf = std::move(a.got);
          attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(k));
          return true;
        }
      }
    }
  }

  // The line after the client's proof, by the deadline; false, said on err_,
  // when none comes.
  bool ProofLine(int fd, std::string* buf, std::string* line) {
    char chunk[4096];
    while (!TakeLine(buf, line)) {
      if (buf->size() > kMaxHandshakeLine) {
        *line = *buf;
        return true;  // not the line awaited, whatever it is
      }
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return NoAnswer("no proof from", "the command was not sent");
      const ssize_t n = r < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ << "qvnclient: the connection to " << where_
             << " ended before the agent's proof; the command was not sent\n";
        return false;
      }
      buf->append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  // Whether `line` turns the connection away for a crowded waiting room; the
  // line is kept to be told when no connection gets through.
  bool TurnedAway(const std::string& line) {
    if (!CrowdedOut(line)) return false;
    crowdedOut_ = line;
    return true;
  }

  // The greeting is checked, the client's proof and nonce sent, and the
  // agent's proof for both nonces on this port checked. kFailed is said on
  // err_; kCrowdedOut, the connection turned away before the proof, is not.
  Outcome Handshake(int fd, std::string* buf) {
    std::string line;
    if (!TakeLine(buf, &line)) line = *buf;
    if (TurnedAway(line)) return Outcome::kCrowdedOut;
    const std::string agentNonce = line.rfind("NONCE ", 0) == 0 ? line.substr(6) : "";
    if (!fwcore::IsHexToken(agentNonce)) {
      err_ << "qvnclient: " << where_ << " did not greet as the agent does (it sent \""
           << Shown(line) << "\"); the command was not sent\n";
      return Outcome::kFailed;
    }
    std::string clientNonce, error;
    if (!fwcore::NewToken(&clientNonce, &error)) {
      err_ << "qvnclient: " << error << "\n";
      return Outcome::kFailed;
    }
    const std::string proof = fwcore::ClientProof(opt_.token, agentNonce, clientNonce, opt_.port);
    const std::string expected = fwcore::AgentProof(opt_.token, agentNonce, clientNonce, opt_.port);
    if (proof.empty() || expected.empty()) {
      err_ << "qvnclient: cannot make the proof of the client token\n";
      return Outcome::kFailed;
    }
    if (!SendAll(fd, "AUTH " + proof + " " + clientNonce + "\n")) {
      const int sendError = errno;
      // Turned away and closed before the proof went: the refusal that came
      // first is still to be read.
      char chunk[4096];
      ssize_t n;
      while (buf->size() <= kMaxHandshakeLine &&
             (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
        buf->append(chunk, static_cast<size_t>(n));
      if (TakeLine(buf, &line) && TurnedAway(line)) return Outcome::kCrowdedOut;
      err_ << "qvnclient: send to " << where_ << " failed: " << std::strerror(sendError) << "\n";
      return Outcome::kFailed;
    }
    if (!ProofLine(fd, buf, &line)) return Outcome::kFailed;
    if (TurnedAway(line)) return Outcome::kCrowdedOut;
    // Compared in constant time: how long the check takes tells a listener
    // nothing about how near its guess came.
    if (line.rfind("PROOF ", 0) != 0 || !fwcore::TokenMatches(expected, line.substr(6))) {
      err_ << "qvnclient: " << where_
           << " did not prove that it holds the agent's token (it answered \"" << Shown(line)
           << "\"); the command was not sent\n";
      return Outcome::kFailed;
    }
    return Outcome::kProved;
  }

  const ConnectOptions& opt_;
  std::ostream& err_;
  const std::string where_;
  const Clock::time_point deadline_;
  // When the next fresh connection may be tried.
  Clock::time_point nextAttempt_;
  std::vector<Attempt> attempts_;
  // The last refusal of a connection turned away before its proof.
  std::string crowdedOut_;
};

}  // namespace

bool SendAll(int fd, const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    const ssize_t w = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool ConnectToAgent(const ConnectOptions& options, int* fd, std::string* rest, std::ostream& err) {
  *fd = -1;
  return Connector(options, err).Run(fd, rest);
}

}  // namespace qvn::fwclient
