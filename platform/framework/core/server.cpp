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
//
// The port's parts: server.cpp starts and stops it; waiting_room.cpp holds
// connections until their first line, handshake.cpp checks the token's proof,
// session.cpp serves commands, peer_uid.cpp tells who a connection comes from
// and port_file.cpp writes the port file (server_internal.h for what they
// share).
#ifdef _WIN32
#include <io.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "client_auth.h"
#include "core_internal.h"
#include "framework.h"
#include "osv1.h"
#include "plosk_log.h"
#include "qvn_socket.h"
#include "server_internal.h"

namespace qvn::fwcore {

Server::Server(Scheduler* scheduler, Seams seams) : impl_(new Impl) {
  impl_->scheduler = scheduler;
  impl_->seams = std::move(seams);
  if (!impl_->seams.accept) impl_->seams.accept = AcceptClient;
  if (!impl_->seams.startThread)
    impl_->seams.startThread = [](std::function<void()> session) {
      return std::thread(std::move(session));
    };
  if (!impl_->seams.send) impl_->seams.send = sock::sendSome;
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
  if (!TokenFilePath(OSV1_GetEnv("QVN_FW_TOKENFILE"), port_, /*makeDir=*/true, &impl_->tokenPath,
                     error) ||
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
  impl_->acceptThread = std::thread([this] { impl_->AcceptThread(); });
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
