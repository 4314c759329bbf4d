// sapsimctl: sends one control command to a running sapsim and prints the
// answer.
//
//   sapsimctl [--host H] [--port N | --ports-file FILE] COMMAND [ARGS...]
//   sapsimctl --help          the usage and every command (sapsim.h)
//
// The port defaults to $SAPSIM_CONTROL_PORT, else 3690. Exit status: 0 when
// sapsim answered OK, 1 when it answered ERR, 2 when it could not be reached.
#include "sapsim.h"
#include "wire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "usage: sapsimctl [--host H] [--port N | --ports-file FILE] COMMAND [ARGS...]\n"
    "Sends one control command to a running sapsim and prints its answer.\n"
    "  --host H           the control port's address (default 127.0.0.1)\n"
    "  --port N           the control port (default $SAPSIM_CONTROL_PORT, else 3690)\n"
    "  --ports-file FILE  the control port from the ports file sapsim wrote (--ports-file),\n"
    "                     for a simulator on free ports (--ephemeral, --control-port 0)\n"
    "Exit status: 0 answered OK, 1 answered ERR, 2 usage or no answer.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 3690;
  // The environment sets the port first, so --port or --ports-file on the command line replaces
  // it.
  if (const char* p = std::getenv("SAPSIM_CONTROL_PORT")) port = std::atoi(p);
  std::string command;
  int i = 1;
  // Options are read up to the first word that is not one; that word and all after it form the
  // command, so an option placed behind the command is sent along as text.
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(qvn::sapsim::controlHelp().c_str(), stdout);
      // Flushing here shows a failed write while the exit status can still report it.
      return std::fflush(stdout) == 0 ? 0 : 2;
    }
    if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--ports-file" && i + 1 < argc) {
      std::ifstream f(argv[++i]);
      std::string line;
      bool found = false;
      // A matching line holds a kind, a host and a port. It sets the host as well as the port, and
      // the last control line wins. A file that cannot be opened yields no lines and ends as not
      // found.
      while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind, h;
        int p = 0;
        if (in >> kind >> h >> p && kind == "control") host = h, port = p, found = true;
      }
      if (!found) {
        std::fprintf(stderr, "sapsimctl: no control port in %s\n", argv[i]);
        return 2;
      }
    } else {
      break;
    }
  }
  // The words are joined with single blanks, so quoting done for the shell is gone: foo "a b" is
  // sent as foo a b.
  for (; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
  if (command.empty()) {
    std::fprintf(stderr, "%ssapsimctl --help lists the commands.\n", kUsage);
    return 2;
  }
  std::string err;
  int fd = qvn::wire::connectTcp(host, port, qvn::wire::deadlineIn(5.0), err);
  if (fd < 0) {
    std::fprintf(stderr, "sapsimctl: %s\n", err.c_str());
    return 2;
  }
  command += "\n";
  // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
  // program. A short write counts as failure too.
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(command.size())) {
    std::fprintf(stderr, "sapsimctl: send failed\n");
    return 2;
  }
  std::string answer;
  char buf[4096];
  // Set once before the loop, so data that trickles in does not extend it.
  auto deadline = qvn::wire::deadlineIn(60.0);
  while (answer.size() < 2 ||
         (answer.compare(answer.size() - 3, 3, "\n.\n") != 0 && answer != ".\n")) {
    pollfd p{fd, POLLIN, 0};
    if (qvn::wire::Clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) break;
    if (r > 0) answer.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (answer.size() < 3 || answer.compare(answer.size() - 3, 3, "\n.\n") != 0) {
    std::fprintf(stderr, "sapsimctl: incomplete answer\n");
    return 2;
  }
  answer.resize(answer.size() - 2);  // drop ".\n"
  // The first line is the status, the rest the body: "OK\nfoo\n.\n" has become "OK\nfoo\n" and
  // splits into OK and "foo\n". The check above guarantees that a newline is there.
  size_t nl = answer.find('\n');
  std::string status = answer.substr(0, nl);
  std::string body = answer.substr(nl + 1);
  std::fputs(body.c_str(), status == "OK" ? stdout : stderr);
  if (status != "OK") std::fprintf(stderr, "sapsimctl: %s failed\n", argv[argc - 1]);
  return status == "OK" ? 0 : 1;
}
