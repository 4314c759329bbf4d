// The handshake of the client port: a connection whose first line has come
// is admitted when that line proves the token for its nonce, answered with
// the agent's proof and given a session thread of its own, or refused.
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "client_auth.h"
#include "framework.h"
#include "plosk_log.h"
#include "qvn_socket.h"
#include "server_internal.h"

namespace qvn::fwcore {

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
  } catch (const std::exception& e) {  // std::system_error, or no memory for the session
    conns.pop_back();
    PLOSK_insert_log("FWK1023E", ("client session not started: " + std::string(e.what())).c_str(),
                     kFrameworkOrigin);
    Refuse(fd, "the agent cannot start a session now; try again later");
  }
}

}  // namespace qvn::fwcore
