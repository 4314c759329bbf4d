// The qvnkey program end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "zep.h"
#include "test_util.h"

namespace {

using qvn::fwtest::ReadFile;
using qvn::fwtest::TempDir;

// status is the exit code, or -1 when the shell did not exit normally.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the program with its three standard streams kept as files in dir_, so a test can check
// status, output and messages apart. keydir_ is only a name at first: nothing here makes that
// directory, so the program's create command has to.
class QvnkeyTest : public ::testing::Test {
 protected:
  void SetUp() override { keydir_ = dir_.file("keys"); }

  // Runs qvnkey through the shell: `input` on standard input, KEYFILE_DIR set
  // to `keydir` (unset when null).
  RunResult Qvnkey(const std::string& args, const std::string& input, const char* keydir) {
    WriteFile(dir_.file("in"), input);
    // Either form changes only the shell that std::system starts; the test process keeps its own
    // KEYFILE_DIR.
    std::string cmd =
        keydir != nullptr ? "KEYFILE_DIR='" + std::string(keydir) + "' " : "unset KEYFILE_DIR; ";
    // args stays unquoted so that the shell splits "create --force" into two words, while the
    // paths are quoted.
    cmd += "'" QVN_TEST_QVNKEY "' " + args + " <'" + dir_.file("in") + "' >'" + dir_.file("out") +
           "' 2>'" + dir_.file("err") + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(dir_.file("out")),
            ReadFile(dir_.file("err"))};
  }
  static void WriteFile(const std::string& p, const std::string& t) {
    qvn::fwtest::WriteFile(p, t);
  }

  TempDir dir_;
  std::string keydir_;
};

TEST_F(QvnkeyTest, CreatesAKeyAndEncryptsAPasswordFromStandardInput) {
  auto r = Qvnkey("create", "", keydir_.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(keydir_ + "/default.key"), std::string::npos);

  r = Qvnkey("encrypt", "Secret(1)\n", keydir_.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind from position 0 can match only at the start, so the tag must come first.
  ASSERT_EQ(r.out.rfind(ZEP_TAG, 0), 0u) << r.out;
  ASSERT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find("Secret"), std::string::npos);

  ::setenv("KEYFILE_DIR", keydir_.c_str(), 1);
  // Drops the newline that ends the output, as it is no part of the encrypted text.
  const std::string enc = r.out.substr(0, r.out.size() - 1);
  char* out = nullptr;
  int outlen = 0;
  ASSERT_EQ(ZEP_Decrypt(enc.data(), static_cast<int>(enc.size()), &out, &outlen), ZEP_OK);
  // The length comes from outlen, and the newline typed after the password must not be in the
  // result.
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(outlen)), "Secret(1)");
  ZEP_Free(out);
  ::unsetenv("KEYFILE_DIR");
}

TEST_F(QvnkeyTest, KeepsAnExistingKeyUnlessForced) {
  ASSERT_EQ(Qvnkey("create", "", keydir_.c_str()).status, 0);
  const std::string key = ReadFile(keydir_ + "/default.key");
  auto r = Qvnkey("create", "", keydir_.c_str());
  // In these tests status 2 means a well-formed command that failed, and 1 a wrong command line,
  // such as --label without its value.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(keydir_ + "/default.key"), key);
  EXPECT_EQ(Qvnkey("create --force", "", keydir_.c_str()).status, 0);
  EXPECT_NE(ReadFile(keydir_ + "/default.key"), key);
}

TEST_F(QvnkeyTest, ErrorsGiveNonZeroStatusAndAClearMessage) {
  auto r = Qvnkey("encrypt", "pw\n", nullptr);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("KEYFILE_DIR"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());

  // Must run before the create below, while the key is still absent.
  r = Qvnkey("encrypt", "pw\n", keydir_.c_str());  // no key created yet
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("key file"), std::string::npos) << r.err;

  ASSERT_EQ(Qvnkey("create", "", keydir_.c_str()).status, 0);
  // A key exists by now, so the empty input alone makes this fail.
  r = Qvnkey("encrypt", "", keydir_.c_str());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("empty password"), std::string::npos) << r.err;

  EXPECT_EQ(Qvnkey("", "", keydir_.c_str()).status, 1);
  EXPECT_EQ(Qvnkey("bogus", "", keydir_.c_str()).status, 1);
  EXPECT_EQ(Qvnkey("encrypt --label", "pw", keydir_.c_str()).status, 1);
  r = Qvnkey("encrypt --label other", "pw", keydir_.c_str());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("label"), std::string::npos) << r.err;
}

}  // namespace
