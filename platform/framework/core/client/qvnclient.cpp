// qvnclient: talks to a running agent over its client port on 127.0.0.1.
//
//   qvnclient [--port N] [--json] [--cols a,b,...] COMMAND [ARGS...]
//
// The port is --port, else QVN_FW_PORT, else 17831. The agent's token, which
// proves the client may use the port, is read from QVN_FW_TOKENFILE, else from
// the agent user's token directory by the port (client_auth.h); it never leaves
// the client: the agent's greeting is answered with a proof made for that
// greeting, a nonce of the client's own and this port only, and the command
// leaves only once the agent has proved the token for both nonces in turn
// (connect.h). The connection, the greeting and the agent's proof must come
// within QVN_FW_CONNECT_TIMEOUT seconds (10); a fresh connection is tried each
// tenth of a second the greeting has not come, and again after a short pause
// when the agent turned one away before its proof because too many wait for
// theirs. Rows are decoded by the
// table's column descriptions, which the agent sends with them, and printed as
// an aligned text table (or, for watch, one "column=value" line per row), or as
// JSON lines with --json. Exit status: 0 done, 1 the agent refused the command,
// 2 usage, 3 no connection, no agent that proved itself, or the connection
// broke.
#include <sys/socket.h>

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
#include "connect.h"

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
  // Only read: the client makes no directory, and takes no file another
  // user could have written for the token (ReadTokenFile).
  if (!qvn::fwcore::TokenFilePath(std::getenv("QVN_FW_TOKENFILE"), port, /*makeDir=*/false,
                                  &tokenPath, &error) ||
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

  qvn::fwclient::ConnectOptions connect;
  connect.port = port;
  connect.token = token;
  connect.timeout = std::chrono::seconds(connectTimeout);
  int fd = -1;
  std::string buf;
  if (!qvn::fwclient::ConnectToAgent(connect, &fd, &buf, std::cerr)) return 3;
  // A refusal the agent sent after its proof (too many sessions) may close
  // the connection before the command arrives: what came is read all the
  // same.
  const bool sent = qvn::fwclient::SendAll(fd, line);
  const int sendError = errno;
  char chunk[65536];
  qvn::fwclient::AnswerReader reader(options, std::cout, std::cerr);
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 && !sent) {
        std::cerr << "qvnclient: send failed: " << std::strerror(sendError) << "\n";
        return 3;
      }
      if (n <= 0) return reader.Broken();
      buf.append(chunk, static_cast<size_t>(n));
    }
    const int status = reader.Line(std::string_view(buf).substr(0, nl));
    if (status != qvn::fwclient::kAnswerGoesOn) return status;
    buf.erase(0, nl + 1);
  }
}
