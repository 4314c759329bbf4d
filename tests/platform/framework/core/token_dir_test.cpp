// Where the client port's token lives by default. (That it goes with the
// agent on a fatal exit: tests/sapaccess/exit_test.cpp.)
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "client_auth.h"
#include "scheduler.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using qvn::fwcore::DefaultTokenDir;
using qvn::fwcore::TokenFilePath;

// What another local user could leave in the system's temporary directory
// before the agent starts: the old default directory, someone else's and open
// to all. Planted only when nothing is there yet, and removed again.
class PlantedTmpDir {
 public:
  PlantedTmpDir() : path_("/tmp/qvn-" + std::to_string(::getuid())) {
    if (::mkdir(path_.c_str(), 0777) != 0) return;
    planted_ = true;
    ::chmod(path_.c_str(), 0777);
    if (::getuid() == 0) (void)::chown(path_.c_str(), 65534, 65534);
  }
  ~PlantedTmpDir() {
    if (planted_) ::rmdir(path_.c_str());
  }

 private:
  std::string path_;
  bool planted_ = false;
};

struct DirCase {
  const char* name;
  bool xdgSet;         // XDG_RUNTIME_DIR=<scratch>/run
  bool xdgRelative;    // XDG_RUNTIME_DIR=run (not absolute: not taken)
  const char* expect;  // under the scratch directory
  unsigned runMode = 0700;
  bool runForeign = false;  // run belongs to another user (only as root)
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class TokenDirTest : public ::testing::TestWithParam<DirCase> {
 protected:
  ScratchDir dir;
  PlantedTmpDir planted;
};

TEST_P(TokenDirTest, OnlyTheUsersOwnPlacesAreTakenWhateverTheTemporaryDirectoryHolds) {
  const DirCase& c = GetParam();
  if (c.runForeign && ::getuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  fs::create_directories(dir.path() + "/run");
  ::chmod((dir.path() + "/run").c_str(), c.runMode);
  if (c.runForeign) ASSERT_EQ(::chown((dir.path() + "/run").c_str(), 65534, 65534), 0);
  fs::create_directories(dir.path() + "/home");
  EnvVar xdg("XDG_RUNTIME_DIR", c.xdgSet        ? std::optional<std::string>(dir.path() + "/run")
                                : c.xdgRelative ? std::optional<std::string>("run")
                                                : std::nullopt);
  EnvVar home("HOME", dir.path() + "/home");
  std::string path, error;
  // A reader (qvnclient) finds no token there yet and makes nothing.
  EXPECT_FALSE(TokenFilePath(nullptr, 4711, /*makeDir=*/false, &path, &error));
  EXPECT_NE(error.find("token expected at " + dir.path() + c.expect + "/client-4711.token"),
            std::string::npos)
      << error;
  EXPECT_FALSE(fs::exists(dir.path() + c.expect));
  ASSERT_TRUE(TokenFilePath(nullptr, 4711, /*makeDir=*/true, &path, &error)) << error;
  EXPECT_EQ(path, dir.path() + c.expect + "/client-4711.token");
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + c.expect).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The setting still names the file itself.
  ASSERT_TRUE(TokenFilePath("/some/where.token", 4711, /*makeDir=*/true, &path, &error));
  EXPECT_EQ(path, "/some/where.token");
}

INSTANTIATE_TEST_SUITE_P(Places, TokenDirTest,
                         ::testing::Values(DirCase{"RuntimeDir", true, false, "/run/qvn"},
                                           DirCase{"Home", false, false, "/home/.qvn"},
                                           DirCase{"RelativeRuntimeDirIsNotTaken", false, true,
                                                   "/home/.qvn"},
                                           // Another user could plant the token's directory in
                                           // a runtime directory that is not the user's own.
                                           DirCase{"OpenRuntimeDirIsNotTaken", true, false,
                                                   "/home/.qvn", 0777},
                                           DirCase{"ReadableRuntimeDirIsNotTaken", true, false,
                                                   "/home/.qvn", 0755},
                                           DirCase{"ForeignRuntimeDirIsNotTaken", true, false,
                                                   "/home/.qvn", 0700, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A place that is not the user's own directory closed to others is refused,
// and the refusal says where the token was expected.
TEST(TokenDirRefusalTest, ALinkAnotherUsersOrAnOpenDirectoryIsRefusedNamingTheExpectedFile) {
  ScratchDir dir;
  const std::string run = dir.path() + "/run", qvn = run + "/qvn",
                    elsewhere = dir.path() + "/elsewhere";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  EnvVar xdg("XDG_RUNTIME_DIR", run);
  const auto refused = [&](const std::string& what) {
    std::string path, error;
    EXPECT_FALSE(TokenFilePath(nullptr, 4711, /*makeDir=*/true, &path, &error)) << what;
    EXPECT_NE(error.find("token expected at " + qvn + "/client-4711.token"), std::string::npos)
        << what << ": " << error;
    EXPECT_TRUE(path.empty()) << what;
  };
  fs::create_directory_symlink(elsewhere, qvn);
  refused("a link to a directory of the user");
  fs::remove(qvn);
  ASSERT_EQ(::mkdir(qvn.c_str(), 0755), 0);
  ::chmod(qvn.c_str(), 0755);
  refused("a directory others may read");
  if (::getuid() == 0) {
    ::chmod(qvn.c_str(), 0700);
    ASSERT_EQ(::chown(qvn.c_str(), 65534, 65534), 0);
    refused("another user's directory");
  }
}

// Whatever sits beside the token file under a name fixed in advance (here a
// directory where "<file>.new" would be, which cannot be removed as another
// user's file in a sticky directory cannot) neither keeps the token from being
// written nor is touched; nothing else is left beside it.
TEST(TokenFileWriteTest, ANamePlantedBesideTheFileDoesNotKeepItFromBeingWritten) {
  ScratchDir dir;
  const std::string file = dir.path() + "/agent.token";
  for (const char* planted : {".new", ".tmp", ".XXXXXX"})
    ASSERT_EQ(::mkdir((file + planted).c_str(), 0700), 0) << planted;
  std::string error, token;
  ASSERT_TRUE(qvn::fwcore::WriteTokenFile(file, std::string(64, 'b'), 0600, &error)) << error;
  ASSERT_TRUE(qvn::fwcore::ReadTokenFile(file, &token, &error)) << error;
  EXPECT_EQ(token, std::string(64, 'b'));
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_directory() ? 0 : 1;
  EXPECT_EQ(entries, 1u);
}

// The agent's port starts with its token in the user's own place while a
// planted directory sits in the system's temporary directory, and takes it
// away again on a stop.
class TokenFileLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() + "/run");
    ::chmod((dir.path() + "/run").c_str(), 0700);
  }
  std::string Start(qvn::fwcore::Server* server) {
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    return dir.path() + "/run/qvn/client-" + std::to_string(server->port()) + ".token";
  }
  ScratchDir dir;
  PlantedTmpDir planted;
  EnvVar port{"QVN_FW_PORT", "0"};
  EnvVar file{"QVN_FW_TOKENFILE", std::nullopt};
  EnvVar xdg{"XDG_RUNTIME_DIR", dir.path() + "/run"};
};

TEST_F(TokenFileLifeTest, ThePortStartsAndItsTokenGoesOnAStop) {
  qvn::fwcore::Scheduler scheduler{2};
  qvn::fwcore::Server server(&scheduler);
  const std::string token = Start(&server);
  std::string text, error;
  EXPECT_TRUE(qvn::fwcore::ReadTokenFile(token, &text, &error)) << error;
  server.stop();
  scheduler.stop();
  EXPECT_FALSE(fs::exists(token));
}

}  // namespace
