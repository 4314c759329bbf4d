// qvnkey: key file and password encryption for the agent framework.
//
//   qvnkey create [--label NAME] [--force]
//       creates the key file NAME.key (default "default.key") in KEYFILE_DIR;
//       an existing key is kept unless --force is given.
//   qvnkey encrypt [--label default]
//       reads a password from standard input (never from the command line, so
//       it does not show in the process list) and prints the encrypted text
//       "{AES256:keyfile:a}..." on standard output. One trailing line break of
//       the input is dropped. On a terminal the input is not echoed.
//
// Exit status: 0 success, 1 usage error, 2 failure (with a message on stderr).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>

#include "zep.h"

namespace {

int Usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "qvnkey: %s\n", why);
  std::fprintf(stderr,
               "usage: qvnkey create [--label NAME] [--force]\n"
               "       qvnkey encrypt [--label default]   (password on standard input)\n"
               "The key file lives in the directory named by KEYFILE_DIR.\n");
  return 1;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "qvnkey: %s\n", what.c_str());
  return 2;
}

// Reads all of standard input, without echo when it is a terminal.
bool ReadPassword(std::string& out) {
  const bool tty = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  bool ok = true;
  if (tty) {
    ok = static_cast<bool>(std::getline(std::cin, out));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  } else {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  const std::string cmd = argv[1];
  std::string label = "default";
  bool force = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a.rfind("--label=", 0) == 0) {
      label = a.substr(8);
    } else if (a == "--force" && cmd == "create") {
      force = true;
    } else {
      return Usage(("unknown argument: " + a).c_str());
    }
  }

  if (cmd == "create") {
    std::string path, error;
    const int rc = qvn::fw::ZepCreateKey(label.c_str(), force, &path, &error);
    if (rc != ZEP_OK) return Fail(error + " (code " + std::to_string(rc) + ")");
    std::printf("created key file %s\n", path.c_str());
    return 0;
  }
  if (cmd == "encrypt") {
    std::string password;
    if (!ReadPassword(password)) return Fail("cannot read the password from standard input");
    if (password.empty()) return Fail("empty password");
    char* out = nullptr;
    int outlen = 0;
    const int rc = ZEP_Encrypt(password.data(), static_cast<int>(password.size()), &out, &outlen,
                               "AES256", label.c_str());
    OPENSSL_cleanse(password.data(), password.size());
    if (rc != ZEP_OK) {
      ZEP_Free(out);
      return Fail(std::string("encryption failed: ") + qvn::fw::ZepErrorText(rc) + " (code " +
                  std::to_string(rc) + ")");
    }
    std::fwrite(out, 1, static_cast<std::size_t>(outlen), stdout);
    std::fputc('\n', stdout);
    ZEP_Free(out);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    Usage(nullptr);
    return 0;
  }
  return Usage(("unknown command: " + cmd).c_str());
}
