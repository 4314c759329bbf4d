// Bounded and escaped output files, files replaced as a whole, and input files
// that are no regular files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fwfiles.h"
#include "fwoutput.h"
#include "osv1.h"
#include "plosk_log.h"
#include "test_util.h"
#include "trc1.h"
#include "tunms.h"
#include "zep.h"

namespace {

using qvn::fwtest::ReadFile;
using qvn::fwtest::ReadLines;
using qvn::fwtest::TempDir;

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(FileLimits, TheLogRotatesAtItsSizeAndKeepsItsGenerations) {
  TempDir dir;
  const std::string log = dir.file("agent.log");
  ::setenv("QVN_FW_FILE_MAXSIZE", "1K", 1);
  ::setenv("QVN_FW_FILE_GENERATIONS", "2", 1);
  qvn::fw::SetLogFile(log);
  ::unsetenv("QVN_FW_FILE_MAXSIZE");
  ::unsetenv("QVN_FW_FILE_GENERATIONS");
  for (int i = 0; i < 100; ++i)
    PLOSK_insert_log("QVN5000I", ("entry " + std::to_string(i)).c_str(), "test");
  qvn::fw::SetLogFile("");

  for (const std::string& f : {log, log + ".1", log + ".2"}) {
    EXPECT_GT(SizeOf(f), 0) << f;
    EXPECT_LE(SizeOf(f), 1024) << f;
  }
  EXPECT_EQ(SizeOf(log + ".3"), -1);
  // Nothing is cut: each file holds whole lines, the newest in the current one.
  const auto current = ReadLines(log);
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("entry 99"), std::string::npos);
  const auto older = ReadLines(log + ".1");
  ASSERT_FALSE(older.empty());
  const std::string lastOlder = older.back().substr(older.back().find("entry ") + 6);
  EXPECT_NE(current.front().find("entry " + std::to_string(std::stoi(lastOlder) + 1)),
            std::string::npos);
}

TEST(FileLimits, AnExistingFileCountsTowardsItsSize) {
  TempDir dir;
  const std::string trc = dir.file("agent.trc");
  qvn::fwtest::WriteFile(trc, std::string(900, 'x') + "\n");
  ::setenv("QVN_FW_FILE_MAXSIZE", "1000", 1);
  qvn::fw::SetTraceFile(trc);
  ::unsetenv("QVN_FW_FILE_MAXSIZE");
  static TRC1_BLOCK block{"fwtest_files"};
  qvn::fw::SetTraceFlags("fwtest_files", 0xff);
  TRC1_Printf(&block, TRC1_POS, "%s", std::string(200, 'y').c_str());
  qvn::fw::SetTraceFile("");
  EXPECT_EQ(SizeOf(trc + ".1"), 901);
  EXPECT_NE(ReadFile(trc).find(std::string(200, 'y')), std::string::npos);
}

TEST(FileLimits, ControlCharactersAreWrittenEscaped) {
  TempDir dir;
  qvn::fw::SetLogFile(dir.file("agent.log"));
  PLOSK_insert_log("FWK1001E", "schedule line 3: bad \x1b[31mname\x07\x7f\ttab", "test\x01");
  qvn::fw::SetLogFile("");
  qvn::fw::SetTraceFile(dir.file("agent.trc"));
  static TRC1_BLOCK block{"fwtest_escape"};
  qvn::fw::SetTraceFlags("fwtest_escape", 0xff);
  TRC1_Printf(&block, TRC1_POS, "value \x1b]0;title\x07 end");
  qvn::fw::SetTraceFile("");

  const std::string log = ReadFile(dir.file("agent.log"));
  EXPECT_NE(log.find("test\\x01: schedule line 3: bad \\x1b[31mname\\x07\\x7f\ttab\n"),
            std::string::npos)
      << log;
  const std::string trace = ReadFile(dir.file("agent.trc"));
  EXPECT_NE(trace.find("value \\x1b]0;title\\x07 end\n"), std::string::npos) << trace;
  for (const std::string* text : {&log, &trace})
    for (char c : *text) EXPECT_FALSE((c > 0 && c < 0x20 && c != '\t' && c != '\n') || c == 0x7f);
}

// The three files the framework appends to: how to point each at a path
// ("" ends it) and how to write one line to it.
struct AppendedFile {
  const char* name;
  void (*set)(const std::string& path);
  void (*write)();
};

const AppendedFile kAppendedFiles[] = {
    {"trace", [](const std::string& p) { qvn::fw::SetTraceFile(p); },
     [] {
       static TRC1_BLOCK block{"fwtest_files"};
       qvn::fw::SetTraceFlags("fwtest_files", 0xff);
       TRC1_Printf(&block, TRC1_POS, "a trace line");
     }},
    {"log", [](const std::string& p) { qvn::fw::SetLogFile(p); },
     [] { PLOSK_insert_log("QVN5000I", "a log line", "test"); }},
    {"message", [](const std::string& p) { qvn::fw::SetMessageFile(p); },
     [] { tunmswm("QVN0043  ", 1, "a message line"); }},
};

TEST(AppendedFiles, ALinkInPlaceOfTheFileIsNotFollowedAndIsReportedByName) {
  for (const AppendedFile& f : kAppendedFiles) {
    TempDir dir;
    const std::string victim = dir.file("root-only");
    qvn::fwtest::WriteFile(victim, "secret\n");
    const std::string link = dir.file("agent.out");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    testing::internal::CaptureStderr();
    f.set(link);
    f.write();
    f.write();
    f.set("");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(victim), "secret\n") << f.name;
    // Reported once, with the file's name.
    EXPECT_EQ(err,
              "framework: cannot open " + link + " for appending (a symbolic link is refused)\n")
        << f.name;
  }
  qvn::fw::SetMessageFile(std::nullopt);
}

// A regular file that another user made at the path first (open to all), or
// a second name of a file, is left as it is: whoever made it would read the
// lines. The refusal is told once, by name, as a link's is.
TEST(AppendedFiles, AFileOfAnotherUserOrWithASecondNameIsRefusedByName) {
  struct Case {
    const char* name;
    // Puts a file holding "theirs\n" at `path`; false when this test
    // process cannot fake it (giving a file away takes root).
    bool (*plant)(const std::string& path, const std::string& other);
    const char* reason;
  } cases[] = {
      {"a hard link",
       [](const std::string& path, const std::string& other) {
         qvn::fwtest::WriteFile(other, "theirs\n");
         return ::link(other.c_str(), path.c_str()) == 0;
       },
       "a file with 2 names (a hard link) is refused"},
      {"another user's file",
       [](const std::string& path, const std::string&) {
         qvn::fwtest::WriteFile(path, "theirs\n");
         return ::chmod(path.c_str(), 0666) == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
       },
       "a file of another user (uid 65534) is refused"},
  };
  const char* unfaked = nullptr;
  for (const Case& c : cases) {
    for (const AppendedFile& f : kAppendedFiles) {
      SCOPED_TRACE(std::string(c.name) + ", " + f.name);
      TempDir dir;
      const std::string path = dir.file("agent.out");
      const std::string other = dir.file("other");
      if (!c.plant(path, other)) {
        ASSERT_NE(::geteuid(), 0u) << "root can plant the file";
        unfaked = c.name;
        continue;
      }
      testing::internal::CaptureStderr();
      f.set(path);
      f.write();
      f.write();
      f.set("");
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(ReadFile(path), "theirs\n");
      EXPECT_EQ(err, "framework: cannot open " + path + " for appending (" + c.reason + ")\n");
    }
  }
  qvn::fw::SetMessageFile(std::nullopt);
  if (unfaked != nullptr) GTEST_SKIP() << unfaked << " cannot be faked by this user";
}

TEST(AppendedFiles, AreCreatedForOwnerAndGroupOnly) {
  const mode_t old = ::umask(022);
  for (const AppendedFile& f : kAppendedFiles) {
    TempDir dir;
    const std::string path = dir.file("agent.out");
    // A rotation starts the file afresh: it too gets the mode.
    ::setenv("QVN_FW_FILE_MAXSIZE", "1", 1);
    f.set(path);
    ::unsetenv("QVN_FW_FILE_MAXSIZE");
    f.write();
    f.write();
    f.set("");
    for (const std::string& file : {path, path + ".1"}) {
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0) << f.name << " " << file;
      EXPECT_EQ(st.st_mode & 0777, 0640u) << f.name << " " << file;
    }
  }
  ::umask(old);
  qvn::fw::SetMessageFile(std::nullopt);
}

// Names in `dir`, sorted.
std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A file replaced as a whole gets its text through a new file beside it,
// relative to a directory descriptor or by path: the mode asked for whatever
// the umask, a descriptor no started program inherits, a link at its place
// replaced (not followed), and nothing left beside it.
TEST(ReplacedFiles, AreWrittenBesideAndRenamedOverWithTheirMode) {
  const mode_t old = ::umask(077);
  TempDir dir;
  const std::string victim = dir.file("victim");
  qvn::fwtest::WriteFile(victim, "kept\n");
  ASSERT_EQ(::symlink(victim.c_str(), dir.file("relative").c_str()), 0);
  const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  struct Case {
    int dirFd;
    std::string name;
    std::string path;
    unsigned mode;
    bool sync;
  } cases[] = {
      {dirFd, "relative", dir.file("relative"), 0640, true},
      {qvn::fw::kWorkingDirectory, dir.file("by-path"), dir.file("by-path"), 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closeOnExec = false;
    std::string error;
    ASSERT_TRUE(qvn::fw::ReplaceFileAt(
        c.dirFd, c.name, c.mode,
        [&](int fd) {
          closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
          return qvn::fw::WriteAll(fd, "new\n");
        },
        &error, c.sync))
        << error;
    EXPECT_TRUE(closeOnExec);
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(ReadFile(c.path), "new\n");
  }
  ::close(dirFd);
  ::umask(old);
  EXPECT_EQ(ReadFile(victim), "kept\n");
  EXPECT_EQ(NamesIn(dir.path().string()),
            (std::vector<std::string>{"by-path", "relative", "victim"}));
}

// A writer that fails leaves the file as it was and nothing beside it; the
// error names the file.
TEST(ReplacedFiles, AFailedWriteKeepsTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.file("store");
  qvn::fwtest::WriteFile(path, "old\n");
  std::string error;
  EXPECT_FALSE(qvn::fw::ReplaceFileAt(
      qvn::fw::kWorkingDirectory, path, 0640,
      [](int fd) {
        qvn::fw::WriteAll(fd, "half");
        errno = ENOSPC;
        return false;
      },
      &error));
  EXPECT_EQ(error, path + ": cannot write the file beside it: " + std::strerror(ENOSPC));
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_EQ(NamesIn(dir.path().string()), (std::vector<std::string>{"store"}));
  // A directory that is not there: nothing to create the file in.
  EXPECT_FALSE(qvn::fw::ReplaceFileAt(
      qvn::fw::kWorkingDirectory, dir.file("missing/store"), 0640, [](int) { return true; },
      &error));
  EXPECT_EQ(error.rfind(dir.file("missing/store") + ": cannot create a file beside it: ", 0), 0u)
      << error;
}

// Runs `read` with a FIFO in place of the file; a reader that waited for a
// writer is let go after a bounded time and the test fails.
template <class Fn>
void ExpectRefusedWithoutBlocking(const std::string& fifo, Fn read) {
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << fifo << ": the reader waited on the FIFO";
  }
  done.get();
}

TEST(InputFiles, AFifoIsRefusedWithoutBlocking) {
  TempDir dir;
  std::string error;
  ExpectRefusedWithoutBlocking(dir.file("schedule"), [&] {
    std::string text;
    EXPECT_FALSE(qvn::fw::ReadInputFile(dir.file("schedule"), &text, &error));
  });
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  ExpectRefusedWithoutBlocking(dir.file("qvnmsgf.msg"), [&] {
    int code = 0;
    EXPECT_FALSE(qvn::fw::MessageCatalog::Load(dir.file("qvnmsgf.msg"), &code, &error).has_value());
    EXPECT_EQ(code, TUNMS_E_OPEN);
  });
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  ::setenv("KEYFILE_DIR", dir.path().c_str(), 1);
  ExpectRefusedWithoutBlocking(dir.file("default.key"), [&] {
    char* out = nullptr;
    int len = 0;
    EXPECT_EQ(ZEP_Encrypt("pw", 2, &out, &len, "AES256", nullptr), ZEP_E_NOKEY);
    ZEP_Free(out);
  });
  ::unsetenv("KEYFILE_DIR");

  // A directory is no input file either; a regular file reads whole.
  EXPECT_LT(qvn::fw::OpenInputFile(dir.path().string(), &error), 0);
  qvn::fwtest::WriteFile(dir.file("plain"), "one\ntwo\n");
  std::string text;
  ASSERT_TRUE(qvn::fw::ReadInputFile(dir.file("plain"), &text, &error)) << error;
  EXPECT_EQ(text, "one\ntwo\n");
}

TEST(InputFiles, AKeyFileOthersMayReadIsRefused) {
  TempDir dir;
  ::setenv("KEYFILE_DIR", dir.path().c_str(), 1);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", false), ZEP_OK);
  const std::string key = dir.file("default.key");
  for (const mode_t mode : {0644, 0640, 0604, 0400, 0600}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    char* out = nullptr;
    int len = 0;
    const int rc = ZEP_Encrypt("pw", 2, &out, &len, "AES256", nullptr);
    ZEP_Free(out);
    EXPECT_EQ(rc, (mode & 077) != 0 ? ZEP_E_KEYMODE : ZEP_OK) << std::oct << mode;
  }
  ::unsetenv("KEYFILE_DIR");
  EXPECT_NE(std::string(qvn::fw::ZepErrorText(ZEP_E_KEYMODE)).find("chmod 600"), std::string::npos);
}

}  // namespace
