// History stores: the client port's history command reads a store only where
// the framework would write it, in bounded memory; the history directory is
// reached without following a link and refused where another user could
// swap or move what is in it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dummy_table.h"
#include "framework.h"
#include "harness.h"
#include "hex.h"
#include "history_store.h"
#include "in_process_port.h"
#include "raw_conn.h"
#include "test_env.h"

namespace {

using qvn::fwcore::Framework;
using qvn::fwcore::HistoryRead;
using qvn::fwcore::HistoryStores;
using qvn::fwcore::RequestSpec;
using qvn::fwtest::Harness;
using namespace std::chrono_literals;

// A row of QVNDUMMY as hex.
std::string RowHex(const std::string& name, int value) {
  const dummy_data_t row = DummyRow(name, value);
  return qvn::fwcore::HexEncode(reinterpret_cast<const char*>(&row), sizeof row);
}

// A store line as the framework writes it.
std::string StoreLine(unsigned handle, long sampleNo, const std::string& hex) {
  return "1000101000000000 " + std::to_string(handle) + " " + std::to_string(sampleNo) + " " + hex;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The process's peak resident memory in bytes.
long long PeakMemory() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<long long>(ru.ru_maxrss) * 1024;
}

// A store of one endless line (`bytes` bytes, no newline, taking no disk
// space) followed by one row.
void WriteEndlessLine(const std::string& path, off_t bytes, const std::string& row) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, bytes), 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), bytes);
  const std::string tail = "\n" + row + "\n";
  ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fd);
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.Register(&manager), 0u);
    h.AddSubnode("SAP-A");
    manager.SetRows("SAP-A", {DummyRow("ALPHA", 5)});
    UseHistoryDir(dir.path() + "/hist");
    // A history request of one row a sample; opening it makes the table's
    // row size known.
    RequestSpec spec;
    spec.table = "QVNDUMMY";
    spec.historyType = 1;
    spec.subnodes = {"SAP-A"};
    req = h.Open(spec);
  }
  void TearDown() override { ::unsetenv("QVN_FW_HISTORY_DIR"); }
  void UseHistoryDir(const std::string& path) { ::setenv("QVN_FW_HISTORY_DIR", path.c_str(), 1); }
  // The answer to "history QVNDUMMY<args>" through the client port, up to
  // its END or ERR line, without the column lines.
  std::vector<std::string> History(const std::string& args = "") {
    if (std::string error; !clientPort.started() && !clientPort.Start(&error))
      return {"no port: " + error};
    RawConn c(clientPort.port());
    if (!c.SendAuthed(clientPort.token(), "history QVNDUMMY" + args + "\n")) return {"no session"};
    std::vector<std::string> lines;
    for (std::string l = c.Line(); !l.empty(); l = c.Line()) {
      if (l.rfind("COL", 0) == 0) continue;
      lines.push_back(l);
      if (l == "END" || l.rfind("ERR ", 0) == 0) break;
    }
    return lines;
  }

  DummyManager manager;  // outlives the harness, which closes its requests
  Harness h;
  ScratchDir dir;
  InProcessPort clientPort{dir};
  unsigned req = 0;
};

// What another user may have put in a store's place is refused by the
// reader as by the writer, with the writer's reason: nothing planted is
// shown, and a FIFO is refused at once instead of holding the session.
TEST_F(HistoryStoreTest, AStoreIsReadOnlyWhereItWouldBeWritten) {
  const std::string planted = StoreLine(1, 1, RowHex("PLANTED", 666)) + "\n";
  struct Case {
    const char* name;
    // Puts the planted thing in the history directory, in `agent` (made,
    // mode 0750) or in the place of its `store`; false when this user
    // cannot (giving a file away takes root).
    bool (*make)(const std::string& agent, const std::string& store, const std::string& elsewhere,
                 const std::string& text);
    bool agentRefused;  // agent/ is refused, not the store
    const char* reason;
  } cases[] = {
      {"agent/ a link to a directory of another's",
       [](const std::string& agent, const std::string&, const std::string& elsewhere,
          const std::string& text) {
         WriteFile(elsewhere + "/QVNDUMMY.hist", text);
         return ::rmdir(agent.c_str()) == 0 && ::symlink(elsewhere.c_str(), agent.c_str()) == 0;
       },
       true, "not a directory (a symbolic link is refused)"},
      {"an agent/ directory of another user",
       [](const std::string& agent, const std::string& store, const std::string&,
          const std::string& text) {
         WriteFile(store, text);
         return ::chown(agent.c_str(), 65534, 65534) == 0;
       },
       true, "a directory of another user (uid 65534) is refused"},
      {"the store a link",
       [](const std::string&, const std::string& store, const std::string& elsewhere,
          const std::string& text) {
         WriteFile(elsewhere + "/QVNDUMMY.hist", text);
         return ::symlink((elsewhere + "/QVNDUMMY.hist").c_str(), store.c_str()) == 0;
       },
       false, "a symbolic link is refused"},
      {"a FIFO",
       [](const std::string&, const std::string& store, const std::string&, const std::string&) {
         return ::mkfifo(store.c_str(), 0640) == 0;
       },
       false, "not a regular file"},
      {"a store with a second name",
       [](const std::string& agent, const std::string& store, const std::string&,
          const std::string& text) {
         WriteFile(store, text);
         return ::link(store.c_str(), (agent + "/second").c_str()) == 0;
       },
       false, "a file with 2 names (a hard link) is refused"},
      {"another user's store",
       [](const std::string&, const std::string& store, const std::string&,
          const std::string& text) {
         WriteFile(store, text);
         return ::chown(store.c_str(), 65534, 65534) == 0;
       },
       false, "a file of another user (uid 65534) is refused"},
  };
  const char* unfaked = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string hist = d.path() + "/hist", elsewhere = d.path() + "/elsewhere";
    const std::string agent = hist + "/agent", store = agent + "/QVNDUMMY.hist";
    for (const std::string& made : {hist, agent, elsewhere})
      ASSERT_EQ(::mkdir(made.c_str(), 0750), 0);
    if (!c.make(agent, store, elsewhere, planted)) {
      ASSERT_NE(::geteuid(), 0u) << "root can make it: " << std::strerror(errno);
      unfaked = c.name;
      continue;
    }
    UseHistoryDir(hist);
    const std::string read = c.agentRefused
                                 ? "history store directory " + agent + " refused: " + c.reason
                                 : "history store " + store + " could not be read: " + c.reason;
    EXPECT_EQ(History(), std::vector<std::string>{"ERR history: " + read});
    EXPECT_TRUE(h.WaitForLog(read, 0ms)) << "logged as the writer's refusals are";
    // The writer refuses it alike.
    h.Sample(req);
    const std::string written =
        c.agentRefused ? read : "history store " + store + " could not be written: " + c.reason;
    EXPECT_TRUE(h.WaitForLog(written, 0ms)) << written;
  }
  if (unfaked != nullptr) GTEST_SKIP() << unfaked << " cannot be made by this user";
}

// Rows are kept as the writer writes them: a line longer than a row of the
// table can make is read through and counted, any other line that is no row
// of the table is counted too, and the newest `max` rows are answered.
TEST_F(HistoryStoreTest, LinesThatAreNoRowOfTheTableAreSkippedAndCounted) {
  const std::string row = RowHex("ROW", 1);
  const std::string text =
      StoreLine(7, 1, row) + "\n" +
      // Longer than a row of QVNDUMMY can make.
      StoreLine(7, 90, RowHex("ROW", 1) + std::string(100, '0')) + "\n" + std::string(100000, 'x') +
      "\n" +
      // No row of QVNDUMMY.
      StoreLine(7, 91, row.substr(2)) + "\n" +                     // a byte short
      StoreLine(7, 92, "zz" + row.substr(2)) + "\n" +              // no hex
      "100010100000000 7 93 " + row + "\n" +                       // a short time stamp
      "1000101000000000 7 " + row + "\n" +                         // a field missing
      StoreLine(7, 94, row).replace(17, 1, "4294967296") + "\n" +  // a handle past 32 bits
      "1000101000000000 7 -95 " + row + "\n" +                     // a negative sample number
      "\n" +                                                       // an empty line
      "1000101000000000  7 96 " + row + "\n" +                     // two blanks
      StoreLine(7, 97, row) + "\r\n" +                             // another line end
      StoreLine(7, 2, row) + "\n" + StoreLine(7, 3, row);          // the last line, without its end
  ASSERT_EQ(::mkdir((dir.path() + "/hist").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/hist/agent").c_str(), 0750), 0);
  const std::string store = dir.path() + "/hist/agent/QVNDUMMY.hist";
  WriteFile(store, text);
  const std::string skipped[] = {"TEXT 2 lines longer than a row of QVNDUMMY skipped",
                                 "TEXT 9 lines that are no row of QVNDUMMY skipped"};
  EXPECT_EQ(History(), (std::vector<std::string>{"TEXT store " + store + ": 3 rows", skipped[0],
                                                 skipped[1], "ROW 7 S 1 " + row, "ROW 7 S 2 " + row,
                                                 "ROW 7 S 3 " + row, "END"}));
  EXPECT_EQ(History(" max=2"),
            (std::vector<std::string>{"TEXT store " + store + ": 2 rows", skipped[0], skipped[1],
                                      "ROW 7 S 2 " + row, "ROW 7 S 3 " + row, "END"}));
}

// A store of one endless line costs the reader no more memory than a row:
// the line is read through in pieces, skipped and counted.
TEST_F(HistoryStoreTest, AnEndlessLineIsReadThroughInBoundedMemory) {
  constexpr off_t kLine = 256LL << 20;
  ASSERT_EQ(::mkdir((dir.path() + "/hist").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/hist/agent").c_str(), 0750), 0);
  const std::string store = dir.path() + "/hist/agent/QVNDUMMY.hist";
  const std::string row = RowHex("AFTER", 2);
  WriteEndlessLine(store, kLine, StoreLine(3, 4, row));
  const long long before = PeakMemory();
  EXPECT_EQ(History(),
            (std::vector<std::string>{"TEXT store " + store + ": 1 rows",
                                      "TEXT 1 lines longer than a row of QVNDUMMY skipped",
                                      "ROW 3 S 4 " + row, "END"}));
  EXPECT_LT(PeakMemory() - before, 64LL << 20) << "the line held whole";
}

// The reader asks whether the agent stops as it goes, and stops at once.
TEST_F(HistoryStoreTest, AReadStopsAsSoonAsTheAgentStops) {
  ASSERT_EQ(::mkdir((dir.path() + "/hist").c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/hist/agent").c_str(), 0750), 0);
  WriteEndlessLine(dir.path() + "/hist/agent/QVNDUMMY.hist", 1LL << 30, "");
  int asked = 0;
  HistoryRead read;
  std::string refusal;
  EXPECT_EQ(
      Framework::instance().history().Read(
          1, "QVNDUMMY", sizeof(dummy_data_t), 10, [&] { return ++asked == 3; }, &read, &refusal),
      HistoryStores::Outcome::Stopped);
  EXPECT_EQ(asked, 3);
}

// A store or history directory that is not there has no rows; reading it
// makes nothing.
TEST_F(HistoryStoreTest, AMissingStoreHasNoRowsAndItsReadMakesNothing) {
  const std::string store = dir.path() + "/hist/agent/QVNDUMMY.hist";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "no history directory" : "no store");
    EXPECT_EQ(History(), (std::vector<std::string>{"TEXT store " + store + ": 0 rows", "END"}));
    if (pass == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() + "/hist"));
      ASSERT_EQ(::mkdir((dir.path() + "/hist").c_str(), 0750), 0);
      ASSERT_EQ(::mkdir((dir.path() + "/hist/agent").c_str(), 0750), 0);
    }
  }
}

// Whatever slashes the history directory's path has, no link on it is
// followed by the writer or the reader: not one at its last component
// (named with a trailing slash), nor one above it.
TEST_F(HistoryStoreTest, NoLinkOnTheHistoryDirectorysPathIsFollowed) {
  struct Case {
    const char* name;
    const char* setting;  // the history directory below the scratch directory
    const char* link;     // the link made, to "elsewhere"
  } cases[] = {
      {"trailing slash, a link at the last component", "/hist/", "/hist"},
      {"trailing slashes, a link at the last component", "/hist///", "/hist"},
      {"a link above it, doubled slashes and a dot", "//above/./hist", "/above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    const std::string elsewhere = d.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (d.path() + c.link).c_str()), 0);
    UseHistoryDir(d.path() + c.setting);
    h.Sample(req);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing made through the link";
    const std::string refusal = "history store directory " + d.path() + c.link +
                                " refused: not a directory (a symbolic link is refused)";
    EXPECT_TRUE(h.WaitForLog(refusal, 0ms)) << refusal;
    EXPECT_EQ(History(), std::vector<std::string>{"ERR history: " + refusal});
  }
}

// A directory on the path that anyone may write to without the sticky bit
// lets anyone swap what is in it for a link with one rename: refused, and
// nothing made below it; a sticky one (as the system's temporary directory)
// or one closed to others' writes is passed.
TEST_F(HistoryStoreTest, ADirectoryOnThePathOpenToAnyonesWritesIsRefusedUnlessSticky) {
  struct Case {
    mode_t mode;
    bool used;
  } cases[] = {{0777, false}, {01777, true}, {0755, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ScratchDir d;
    const std::string above = d.path() + "/above";
    ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    const std::string hist = above + "/hist", store = hist + "/agent/QVNDUMMY.hist";
    UseHistoryDir(hist);
    h.Sample(req);
    if (c.used) {
      EXPECT_TRUE(std::filesystem::exists(store));
      const auto answer = History();
      EXPECT_EQ(answer.empty() ? "" : answer.front(), "TEXT store " + store + ": 1 rows");
      continue;
    }
    EXPECT_TRUE(std::filesystem::is_empty(above)) << "nothing made in it";
    const std::string refusal = "history store directory " + hist + " refused: " + above +
                                " on its path is a directory anyone may write to without the "
                                "sticky bit (chmod o-w or +t it)";
    EXPECT_TRUE(h.WaitForLog(refusal, 0ms)) << refusal;
    EXPECT_EQ(History(), std::vector<std::string>{"ERR history: " + refusal});
  }
}

// A history directory another user made (first, in a sticky directory such
// as the system's temporary one, or anywhere) is theirs to move agent/ away
// from: refused, closed to others or sticky alike.
TEST_F(HistoryStoreTest, AHistoryDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user takes root";
  for (const mode_t mode : {0755, 01777}) {
    SCOPED_TRACE(mode);
    ScratchDir d;
    const std::string hist = d.path() + "/hist";
    ASSERT_EQ(::mkdir(hist.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(hist.c_str(), mode), 0);
    ASSERT_EQ(::chown(hist.c_str(), 65534, 65534), 0);
    UseHistoryDir(hist);
    h.Sample(req);
    EXPECT_TRUE(std::filesystem::is_empty(hist)) << "nothing made in it";
    const std::string refusal = "history store directory " + hist +
                                " refused: a directory of another user (uid 65534) is refused";
    EXPECT_TRUE(h.WaitForLog(refusal, 0ms)) << refusal;
    EXPECT_EQ(History(), std::vector<std::string>{"ERR history: " + refusal});
  }
}

// The working directory of the test process, given back when done.
class InDirectory {
 public:
  explicit InDirectory(const std::string& path)
      : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    ok_ = saved_ >= 0 && ::chdir(path.c_str()) == 0;
  }
  ~InDirectory() {
    if (saved_ < 0) return;
    EXPECT_EQ(::fchdir(saved_), 0);
    ::close(saved_);
  }
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

// The history directory and what is missing above it are made closed to
// others whatever the umask, however the path is written.
TEST_F(HistoryStoreTest, AMissingHistoryDirectoryIsMadeWithMode0750WhateverThePathForm) {
  struct Case {
    const char* name;
    const char* setting;  // below the scratch directory, or relative to it
    bool relative;
  } cases[] = {
      {"absolute", "/made/hist", false},
      {"a trailing slash", "/made/hist/", false},
      {"relative", "made/hist", true},
      {"relative, trailing slashes", "made/hist//", true},
  };
  const mode_t umask = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    InDirectory in(d.path());
    ASSERT_TRUE(in.ok());
    UseHistoryDir(c.relative ? std::string(c.setting) : d.path() + c.setting);
    h.Sample(req);
    for (const char* made : {"/made", "/made/hist", "/made/hist/agent"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((d.path() + made).c_str(), &st), 0) << made;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
      EXPECT_EQ(st.st_mode & 07777, 0750u) << made;
    }
    EXPECT_TRUE(std::filesystem::exists(d.path() + "/made/hist/agent/QVNDUMMY.hist"));
  }
  ::umask(umask);
}

}  // namespace
