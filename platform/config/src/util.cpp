// Directories, file checks and command runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "jfo_util.h"

extern char** environ;

namespace JFO {
namespace {

// Marks the descriptor as closed, so closing it again does nothing and a later closeAll cannot hit
// a number reused meanwhile.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes to a pipe whose reader has gone must not end this process: SIGPIPE
// is blocked on this thread while the input is written, and a SIGPIPE raised
// meanwhile is taken off again before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the block belongs to someone else; the destructor then
    // leaves it pending.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      // A zero timeout only collects a signal that is already pending and never waits. This must
      // happen before the old mask returns, or the signal would be delivered at that moment.
      const timespec zero{0, 0};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

// Blanks, tabs, quotes and backslashes are absent from this set, so splitCommand takes such a word
// as it stands.
bool isPlainWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         String("_./:@+%=,-").find(c) != String::npos;
}

}  // namespace

// `dir` is left untouched on failure. "/opt/x" becomes "/opt/x/", so callers can append names
// directly.
bool Util::getVarnellHomeDir(String& dir) {
  const char* home = std::getenv(VARNELLHOME);
  if (home == nullptr || *home == '\0') return false;
  dir = home;
  if (dir.back() != '/') dir += '/';
  return true;
}

bool Util::getVarnellConfigDir(String& dir) {
  if (!getVarnellHomeDir(dir)) return false;
  dir += "config/";
  return true;
}

// Follows symbolic links, so a link whose target is gone counts as missing.
bool Util::pathExists(const String& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool Util::deleteFile(const String& path) { return ::unlink(path.c_str()) == 0; }

String Util::quoteWord(const String& word) {
  // An empty word must be quoted as '' or splitCommand would not see it.
  bool plain = !word.empty();
  for (char c : word) plain = plain && isPlainWordChar(c);
  if (plain) return word;
  String quoted = "'";
  // A quote cannot stand inside single quotes, so it closes them, adds an escaped quote and opens
  // them again: it's becomes 'it'\''s'.
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool Util::splitCommand(const String& command, Array<String>& words) {
  String word;
  // Kept apart from `word` because '' is a word although it adds no characters.
  bool inWord = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.add(word);
      word.clear();
      inWord = false;
    } else if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == String::npos) return false;
      word += command.substr(i + 1, close - i - 1);
      inWord = true;
      // Continues after the closing quote without ending the word, so a'b c'd is the single word
      // "ab cd".
      i = close;
    } else if (c == '\\') {
      if (i + 1 == command.size()) return false;
      word += command[++i];
      inWord = true;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.add(word);
  return true;
}

bool Util::runCommand(const String& command, int& exitCode, String& output, String& error,
                      const String& input, bool mergeError) {
  Array<String> words;
  if (!splitCommand(command, words) || words.empty()) return false;
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must stay alive and unchanged until the
  // spawn.
  for (const String& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    closeAll();
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are close-on-exec but the dup2 copies are not, so the command keeps just its three
  // standard streams and holds no stray pipe end open.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, mergeError ? out[1] : err[1], 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first word must be a path.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The command's ends must be closed here, or the reads below would never see end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (spawned != 0) {
    closeAll();
    return false;
  }

  // Feed the input and drain both outputs together, so that a command that
  // writes much before it reads (or the other way round) cannot stall.
  {
    // Set up after the spawn, so the command does not inherit the blocked SIGPIPE.
    SigpipeBlock block;
    std::size_t written = 0;
    // With no input the pipe closes at once and the command reads end of file. Otherwise writes
    // are non-blocking, since a full pipe would stop the draining of the outputs.
    if (input.empty())
      closeFd(in[1]);
    else
      ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    char buf[4096];
    // Runs until all three pipes are closed. With `mergeError` the error pipe has no writer left
    // and soon ends by itself.
    while (in[1] >= 0 || out[0] >= 0 || err[0] >= 0) {
      pollfd fds[3];
      int n = 0;
      if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
      if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
      if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        // Hang-ups and errors arrive in `revents` too; the read or write that follows then reports
        // them and the pipe is closed.
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == in[1]) {
          const ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          // Closing after the last byte gives the command its end of file. A command that stops
          // reading early ends the feeding without failing the run.
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
            closeFd(in[1]);
        } else {
          const bool isOut = fds[i].fd == out[0];
          const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
          if (r > 0)
            (isOut ? output : error).append(buf, static_cast<std::size_t>(r));
          else if (r == 0 || (errno != EINTR && errno != EAGAIN))
            closeFd(isOut ? out[0] : err[0]);
        }
      }
    }
  }
  closeAll();

  int status = 0;
  // Reaps the command so that no zombie is left; a wait interrupted by a signal is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  return true;
}

}  // namespace JFO
