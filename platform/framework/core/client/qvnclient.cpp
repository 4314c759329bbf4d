// qvnclient: talks to a running agent over its client port on 127.0.0.1.
//
//   qvnclient [--port N] [--json] [--cols a,b,...] COMMAND [ARGS...]
//
// The port is --port, else QVN_FW_PORT, else 17831. The agent's token, which
// proves the client may use the port, is read from QVN_FW_TOKENFILE, else from
// the agent user's token directory by the port (client_auth.h); it never leaves
// the client: the agent's greeting is answered with a proof made for that
// greeting and this port only. The connection and the greeting must come within
// QVN_FW_CONNECT_TIMEOUT seconds (10); a fresh connection is tried each tenth
// of a second the greeting has not come. Rows are decoded by the
// table's column descriptions, which the agent sends with them, and printed as
// an aligned text table (or, for watch, one "column=value" line per row), or as
// JSON lines with --json. Exit status: 0 done, 1 the agent refused the command,
// 2 usage, 3 no connection or the connection broke.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "answer.h"
#include "client_auth.h"

namespace {

const char kUsage[] =
    "usage: qvnclient [--port N] [--json] [--cols a,b,...] COMMAND [ARGS...]\n"
    "commands:\n"
    "  ping                                  the agent's node name\n"
    "  subnodes                              registered subnodes\n"
    "  tables | columns TABLE                tables and their columns\n"
    "  report table=T [type=report|situation|history] [sit=NAME] [hist=0|1|2]\n"
    "         [interval=S] [subnodes=A,B] [filter=COL:OP:VALUE]... [threshold=COL:OP:VALUE]...\n"
    "         [samples=N] [timeout=S]        open a request, take samples, print the rows\n"
    "  open <as report> | close HANDLE | requests   long-lived requests\n"
    "  watch TABLE [count=N] [timeout=S] [handle=H] pushed rows as they arrive\n"
    "  history TABLE [store=agent|central] [max=N]  rows of a history store\n"
    "  situations [max=N]                    which origin nodes raised situations\n"
    "  log [max=N] | messages [max=N] | tracelines [max=N]\n"
    "  trace [UNIT=MASK ...] [spec=\"...\"]     show or change trace flags\n"
    "  stop                                  stop the agent\n"
    "OP is EQ NE GT GE LT LE.\n"
    "A filter is handed to the table, which may pass its value to SAP as an\n"
    "argument of its call (a period, a name); no row is dropped by it here.\n"
    "A threshold tests each row: only rows that hold every threshold are shown.\n";

std::string Quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (c == ' ' || c == '\t' || c == '"' || c == '\\' || c == '\n' || c == '\r') plain = false;
  if (plain) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n' || c == '\r') c = ' ';
    out.push_back(c);
  }
  return out + "\"";
}

// How long a connection attempt goes without the agent's greeting before a
// fresh one joins it, and how many are kept open at once.
constexpr std::chrono::milliseconds kFreshAttempt{100};
constexpr size_t kAttemptsOpen = 16;

bool SendAll(int fd, const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    const ssize_t w = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 17831;
  if (const char* p = std::getenv("QVN_FW_PORT"); p != nullptr && *p != '\0') port = std::atoi(p);
  qvn::fwclient::AnswerOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--cols" && i + 1 < argc) {
      std::istringstream names(argv[++i]);
      for (std::string c; std::getline(names, c, ',');)
        if (!c.empty()) options.wanted.push_back(c);
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a.rfind("--", 0) == 0) {
      std::cerr << "qvnclient: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::cerr << kUsage;
    return 2;
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "qvnclient: bad port " << port << "\n";
    return 2;
  }
  const std::string command = argv[i];
  options.stream = command == "watch";
  options.columnsCommand = command == "columns";
  std::string tokenPath, token, error;
  if (!qvn::fwcore::TokenFilePath(std::getenv("QVN_FW_TOKENFILE"), port, &tokenPath, &error) ||
      !qvn::fwcore::ReadTokenFile(tokenPath, &token, &error)) {
    std::cerr << "qvnclient: cannot read the agent's client token: " << error
              << " (is the agent running on port " << port << " under this user?)\n";
    return 3;
  }
  long long connectTimeout = 10;
  if (const char* t = std::getenv("QVN_FW_CONNECT_TIMEOUT"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    connectTimeout = std::strtoll(t, &end, 10);
    if (*end != '\0' || connectTimeout < 1 || connectTimeout > 3600) {
      std::cerr << "qvnclient: QVN_FW_CONNECT_TIMEOUT=" << t
                << " is not a number of seconds from 1 to 3600\n";
      return 2;
    }
  }
  std::string line = Quote(command);
  for (++i; i < argc; ++i) line += " " + Quote(argv[i]);
  line += "\n";

  const std::string where = "127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(connectTimeout);
  const auto noAnswer = [&](const char* what) {
    std::cerr << "qvnclient: " << what << " the agent at " << where << " within "
              << connectTimeout << " seconds (QVN_FW_CONNECT_TIMEOUT); is it busy or stopped?\n";
    return 3;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection that has no greeting after a tenth of a second is joined by
  // a fresh one: when the agent's backlog is full (another user's flood keeps
  // it so) the system drops a connection attempt or its last step quietly and
  // retries it only seconds later, and each fresh attempt is another chance at
  // a place the agent has just freed. The older attempts stay open, a few of
  // them, in case the agent is merely slow. The first greeting wins.
  struct Attempt {
    int fd = -1;
    bool connected = false;
    std::string got;
  };
  std::vector<Attempt> attempts;
  const auto closeAll = [&attempts](const Attempt* keep) {
    for (const Attempt& a : attempts)
      if (&a != keep) ::close(a.fd);
  };
  const auto noAgent = [&](int error) {
    std::cerr << "qvnclient: no agent at " << where << ": " << std::strerror(error) << "\n";
    closeAll(nullptr);
    return 3;
  };
  bool anyConnected = false;
  auto nextAttempt = std::chrono::steady_clock::now();
  int fd = -1;
  std::string buf;
  char chunk[65536];
  while (fd < 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      closeAll(nullptr);
      return noAnswer(anyConnected ? "no greeting from" : "no connection to");
    }
    if (now >= nextAttempt) {
      if (attempts.size() == kAttemptsOpen) {
        ::close(attempts.front().fd);
        attempts.erase(attempts.begin());
      }
      Attempt a;
      a.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (a.fd < 0) return noAgent(errno);
      if (::connect(a.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        a.connected = anyConnected = true;
      } else if (errno != EINPROGRESS) {
        const int error = errno;
        ::close(a.fd);
        return noAgent(error);
      }
      attempts.push_back(std::move(a));
      nextAttempt = now + kFreshAttempt;
    }
    std::vector<pollfd> p;
    for (const Attempt& a : attempts)
      p.push_back({a.fd, static_cast<short>(a.connected ? POLLIN : POLLOUT), 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                          std::min(nextAttempt, deadline) - now)
                          .count();
    const int r = ::poll(p.data(), p.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno != EINTR) return noAgent(errno);
    for (size_t k = 0; r > 0 && k < attempts.size() && fd < 0; ++k) {
      if (p[k].revents == 0) continue;
      Attempt& a = attempts[k];
      if (!a.connected) {
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        if (error != 0) return noAgent(error);
        a.connected = anyConnected = true;
        continue;
      }
      // The agent's greeting: the nonce the proof of the token is made for.
      // Until it has come the client sends nothing.
      const ssize_t n = ::recv(a.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        std::cerr << "qvnclient: the connection to " << where
                  << " ended before the agent's greeting\n";
        closeAll(nullptr);
        return 3;
      }
      a.got.append(chunk, static_cast<size_t>(n));
      if (a.got.find('\n') != std::string::npos || a.got.size() > 4096) {
        closeAll(&a);
        fd = a.fd;
        buf = std::move(a.got);
      }
    }
  }
  const size_t nl = buf.find('\n');
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Another first line (a refusal) is the answer itself, and nothing is sent.
  if (buf.rfind("NONCE ", 0) == 0) {
    std::string nonce = buf.substr(6, nl == std::string::npos ? std::string::npos : nl - 6);
    if (!nonce.empty() && nonce.back() == '\r') nonce.pop_back();
    if (nl == std::string::npos || !qvn::fwcore::IsHexToken(nonce)) {
      std::cerr << "qvnclient: " << where << " did not greet as the agent does\n";
      return 3;
    }
    const std::string proof = qvn::fwcore::PortProof(token, nonce, port);
    if (proof.empty()) {
      std::cerr << "qvnclient: cannot make the proof of the client token\n";
      return 3;
    }
    if (!SendAll(fd, "AUTH " + proof + "\n" + line)) {
      std::cerr << "qvnclient: send failed: " << std::strerror(errno) << "\n";
      return 3;
    }
    buf.erase(0, nl + 1);
  }

  qvn::fwclient::AnswerReader reader(options, std::cout, std::cerr);
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return reader.Broken();
      buf.append(chunk, static_cast<size_t>(n));
    }
    const int status = reader.Line(std::string_view(buf).substr(0, nl));
    if (status != qvn::fwclient::kAnswerGoesOn) return status;
    buf.erase(0, nl + 1);
  }
}
