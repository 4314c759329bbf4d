// The part of qvnclient that reaches the agent: the connection to the client
// port and the handshake of client_auth.h, after which the command may go.
//
// The client believes only a listener that greets it as the agent does and
// then proves it holds the token for both nonces on this port; to any other it
// sends nothing past its own proof, and says why.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace qvn::fwclient {

struct ConnectOptions {
  int port = 0;
  std::string token;
  // The connection, the greeting and the agent's proof must all come within
  // this time (QVN_FW_CONNECT_TIMEOUT).
  std::chrono::milliseconds timeout{10000};
  // The system's connect() (a non-blocking socket); tests put failures in.
  std::function<int(int fd, const sockaddr* addr, socklen_t size)> connect;
};

// Connects to the agent at 127.0.0.1:<port> and goes through the handshake.
// A connection turned away before the agent's proof because too many wait
// for theirs ("ERR too many connections ...") is followed, after a pause of
// 25 ms doubling up to 400 ms, by a fresh one until the timeout, and only
// then told of. True with *fd (blocking again) and *rest (what came after the
// agent's proof); else false, the reason on `err` and nothing of the command
// sent.
bool ConnectToAgent(const ConnectOptions& options, int* fd, std::string* rest, std::ostream& err);

// Sends all of `text` on the blocking socket `fd`; false with errno set.
bool SendAll(int fd, const std::string& text);

}  // namespace qvn::fwclient
