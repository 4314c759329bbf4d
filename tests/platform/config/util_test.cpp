// Directories from the environment, file removal and command runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "jfo_util.h"
#include "scratch_dir.h"

namespace {

using JFO::String;
using JFO::Util;

// Sets (or, with nullopt, unsets) VARNELLHOME for one test.
class HomeVariable {
 public:
  // The old value is copied before the change, since setenv may invalidate the pointer getenv
  // returned.
  explicit HomeVariable(const std::optional<String>& value) {
    if (const char* old = std::getenv("VARNELLHOME")) old_ = old;
    if (value)
      setenv("VARNELLHOME", value->c_str(), 1);
    else
      unsetenv("VARNELLHOME");
  }
  ~HomeVariable() {
    if (old_)
      setenv("VARNELLHOME", old_->c_str(), 1);
    else
      unsetenv("VARNELLHOME");
  }

 private:
  // Empty optional when the variable was not set, so the destructor unsets it again instead of
  // leaving it set to an empty string.
  std::optional<String> old_;
};

TEST(Util, DirectoriesEndInASlash) {
  struct Case {
    std::optional<String> home;
    bool known;
    String homeDir, configDir;
  };
  // A slash is added only where one is lacking: "/opt/vn" and "/opt/vn/" give the same result, and
  // "/" stays "/". An empty variable counts as unknown, like an unset one.
  for (const Case& c :
       {Case{"/opt/vn", true, "/opt/vn/", "/opt/vn/config/"},
        Case{"/opt/vn/", true, "/opt/vn/", "/opt/vn/config/"}, Case{"/", true, "/", "/config/"},
        Case{"", false, "", ""}, Case{std::nullopt, false, "", ""}}) {
    // Lives for one pass of the loop, so the caller's value is back before the next case.
    HomeVariable var(c.home);
    String home, config;
    EXPECT_EQ(Util::getVarnellHomeDir(home), c.known) << c.home.value_or("(unset)");
    EXPECT_EQ(Util::getVarnellConfigDir(config), c.known);
    if (c.known) {
      EXPECT_EQ(home, c.homeDir);
      EXPECT_EQ(config, c.configDir);
    }
  }
}

TEST(Util, PathChecksAndRemoval) {
  const qvn::testing::ScratchDir scratch("jfo-util");
  ASSERT_FALSE(scratch.path().empty());
  const String dir = scratch.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const String file = dir + "/f";
  std::ofstream(file) << "x";
  EXPECT_TRUE(Util::pathExists(dir));
  EXPECT_TRUE(Util::pathExists(file));
  EXPECT_TRUE(Util::deleteFile(file));
  EXPECT_FALSE(Util::pathExists(file));
  EXPECT_FALSE(Util::deleteFile(file));
  EXPECT_FALSE(Util::deleteFile(dir));  // not a file
  // rmdir succeeds only if the refused deleteFile left the directory in place and the file in it
  // is gone.
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST(Util, QuotedWordsComeBackWhole) {
  const std::vector<String> words = {
      "plain", "/opt/my home/bin/x", "",  "it's", "a\"b", "$(id)", "`id`", "a;b|c&d", "*",
      "\\",    "tab\there",          "-A"};
  String command;
  // The empty word must come out as a pair of quotes; as bare blanks it would vanish and 11 words
  // would come back, not 12.
  for (const String& w : words) command += Util::quoteWord(w) + " ";
  JFO::Array<String> back;
  ASSERT_TRUE(Util::splitCommand(command, back));
  ASSERT_EQ(back.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(back[i], words[i]);
  EXPECT_EQ(Util::quoteWord("/opt/vn/config/.vn_P01.tmp"), "/opt/vn/config/.vn_P01.tmp");
  EXPECT_EQ(Util::quoteWord(""), "''");

  JFO::Array<String> split;
  ASSERT_TRUE(Util::splitCommand("  a  b\t'c d'e\\ f  ", split));
  ASSERT_EQ(split.size(), 3u);
  // Adjacent pieces join into one word: 'c d', then e, then an escaped blank, then f.
  EXPECT_EQ(split[2], "c de f");
  JFO::Array<String> bad;
  // An open quote or a trailing backslash fails the split instead of giving a partial word.
  EXPECT_FALSE(Util::splitCommand("a 'open", bad));
  EXPECT_FALSE(Util::splitCommand("a \\", bad));
}

struct RunResult {
  bool started;
  int exitCode;
  String output, error;
};

RunResult run(const String& command, const String& input = String(), bool merge = false) {
  // The code starts at -1, the value the tests expect when no exit code was reported.
  RunResult r{false, -1, "", ""};
  r.started = Util::runCommand(command, r.exitCode, r.output, r.error, input, merge);
  return r;
}

TEST(Util, RunsCommandsWithoutAShell) {
  RunResult r = run("/bin/echo hello '$HOME;  `id`'");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "hello $HOME;  `id`\n");  // nothing expanded, blanks kept

  // Here the shell is itself the program run, so the redirection and the exit code are its work.
  r = run("/bin/sh -c 'echo out; echo err >&2; exit 7'");
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.error, "err\n");

  r = run("/bin/sh -c 'echo err >&2'", "", true);
  EXPECT_EQ(r.output, "err\n");
  EXPECT_EQ(r.error, "");
}

TEST(Util, FeedsInputAndDrainsLargeOutput) {
  String input;
  // This makes 208890 bytes, more than the 64 KiB a Linux pipe holds by default. Writing all the
  // input before reading any output would deadlock: cat would block on its full output and stop
  // reading.
  for (int i = 0; i < 20000; ++i) input += "line " + std::to_string(i) + "\n";
  RunResult r = run("/bin/cat", input);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, input);
  // A command that never reads its input neither blocks nor kills the caller.
  r = run("/bin/true", input);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Util, ReportsCommandsThatCannotRunOrReportNoCode) {
  // In turn: no words at all, twice; a program that does not exist; a command that cannot be
  // split; and a file that is not a program.
  for (const char* command :
       {"", "   ", "/nonexistent/VarnellConfig -A", "'unterminated", "/etc/hostname"}) {
    RunResult r = run(command);
    EXPECT_FALSE(r.started) << command;
    EXPECT_EQ(r.exitCode, -1) << command;
  }
  // Ended by a signal: it ran, but no exit code was reported.
  RunResult r = run("/bin/sh -c 'kill -9 $$'");
  // started is what tells this case from the failures above, as the exit code is -1 in both.
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
