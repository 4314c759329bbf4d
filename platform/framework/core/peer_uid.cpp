// Who a connection to the client port comes from: on Linux the system's
// socket diagnostics (a NETLINK_SOCK_DIAG socket) name the user who owns the
// other end of a loopback connection; Windows tells no one, so there every
// connection counts as the agent's user's own.
#ifndef _WIN32
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>

#include "qvn_socket.h"
#include "server_internal.h"

namespace qvn::fwcore {

#ifndef _WIN32
// A socket to ask the system who owns the other end of a connection: its
// socket diagnostics (the peer credentials of a socket are for local sockets
// only; Windows tells neither). -1 with errno set where there is none.
int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

namespace {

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

}  // namespace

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

}  // namespace qvn::fwcore
