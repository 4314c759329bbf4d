// The waiting room of the client port: the accept thread takes connections
// off the listening socket, greets each with its nonce and holds it, without
// a thread of its own, until its first line has come (handshake.cpp then
// admits or refuses it), its time is up or it makes way for a newer one.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "client_auth.h"
#include "framework.h"
#include "plosk_log.h"
#include "qvn_socket.h"
#include "server_internal.h"

namespace qvn::fwcore {

namespace {

// Connections taken off the listening socket in one go before the waiting
// ones are read again: enough to empty a full backlog.
constexpr int kAcceptsPerWake = SOMAXCONN;

}  // namespace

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

void Server::Impl::AcceptThread() {
  int pauseMs = 0;
  while (true) {
    bool first = false;
    try {
      AcceptLoop();
      return;
    } catch (const std::exception& e) {
      first = NoteInternalError(e.what());
    } catch (...) {
      first = NoteInternalError("unknown exception");
    }
    // A first error after a quiet while pauses briefly; one that comes back
    // at once (no memory to be had) pauses longer each time, up to 2 s.
    pauseMs = first ? 50 : std::min(pauseMs * 2, 2000);
    // The waiting connections stay; a stop ends the pause, and the loop then
    // ends at once.
    PollFd p[1] = {{stopFd, POLLIN, 0}};
    (void)sock::pollSockets(p, 1, pauseMs);
  }
}

bool Server::Impl::NoteInternalError(const char* what) noexcept {
  const bool first = internalErrors.Quiet();
  try {
    if (first)
      internalErrors =
          RefusalLog("FWK1027E", "client port: internal error in its accept thread (" +
                                     InternalErrorText(what) +
                                     "); it takes connections again after a pause");
    internalErrors.Note(Scheduler::Clock::now(), seams.refusalLogInterval);
  } catch (...) {
  }
  return first;
}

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
    for (const RefusalLog* log :
         {&tokenRefused, &capRefused, &lineTimedOut, &crowdedOut, &internalErrors})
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
  for (RefusalLog* log :
       {&tokenRefused, &capRefused, &lineTimedOut, &crowdedOut, &internalErrors})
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
    // A line, or more bytes than one may have, is admitted or refused. (One
    // call for both: gcc 12 takes the move of a line known to be longer than
    // kMaxFirstLine for a copy out of the string's own small buffer, a false
    // -Warray-bounds.)
    const size_t nl = w.got.find('\n', from);
    if (nl == std::string::npos && w.got.size() <= kMaxFirstLine) continue;
    std::string rest;
    if (nl != std::string::npos) {
      rest = w.got.substr(nl + 1);
      w.got.resize(nl);
    }
    Admit(w.fd, w.nonce, std::move(w.got), std::move(rest));
    return true;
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

}  // namespace qvn::fwcore
