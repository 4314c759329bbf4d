// The utilities' Windows prologue: install defaults, the prompt code and the
// credentials file.
#include "prologue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "fake_registry.h"

namespace qvn::win {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for the process environment. Setting an empty value removes the variable, as _putenv
// does on Windows, so tests can tell a removed variable from one left alone by counting it in
// vars.
struct MapEnvironment : ProcessEnvironment {
  std::map<std::string, std::string> vars;
  // The pointer leads into the map's own string, so it is good only until that variable is set
  // again or removed.
  const char* Get(const char* name) override {
    auto found = vars.find(name);
    return found == vars.end() ? nullptr : found->second.c_str();
  }
  void Set(const char* name, const std::string& value) override {
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = value;
  }
};

// The flag is written in front of the text, which lets a test check both at once, as in "128 ORQ -
// credentials file".
struct RecordingTrace : PrologueTrace {
  std::string text;
  void Line(unsigned flag, const std::string& line) override {
    text += std::to_string(flag) + " " + line + "\n";
  }
};

// The head is the text before the first parenthesis that follows it; leading parentheses are
// skipped, so ((ORQ(x) gives ORQ. A null pointer gives an empty head, and 100 characters are cut
// to 63.
TEST(LogonHeadTest, Heads) {
  EXPECT_EQ(LogonHead(nullptr), "");
  EXPECT_EQ(LogonHead("ORQ"), "ORQ");
  EXPECT_EQ(LogonHead("ORQ(anything)"), "ORQ");
  EXPECT_EQ(LogonHead("((ORQ(x)"), "ORQ");
  EXPECT_EQ(LogonHead("FILE(C:\\secure\\QVN.PWD)"), "FILE");
  EXPECT_EQ(LogonHead(std::string(100, 'A').c_str()), std::string(63, 'A'));
}

struct PromptCase {
  const char* user;      // null: unset
  const char* password;  // null: unset
  bool readsFile;
};

class PromptCodeTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptCodeTest, OnlyOrqWithoutPromptReadsTheFile) {
  MapEnvironment env;
  // A null in the case leaves the variable out of the map, so Get returns null rather than an
  // empty string.
  if (GetParam().user) env.vars["SAPUSER"] = GetParam().user;
  if (GetParam().password) env.vars["SAPPASSWORD"] = GetParam().password;
  const auto before = env.vars;
  EXPECT_EQ(GetPromptCode(env) == 0, GetParam().readsFile);
  EXPECT_EQ(env.vars, before) << "the variables stay unchanged";
}

// Code 0 needs the head ORQ in at least one variable and PROMPT in neither: ORQ as password alone
// is enough, but PROMPT on either side overrules it. ORQX shows that the whole head is compared,
// not its first letters.
INSTANTIATE_TEST_SUITE_P(
    Heads, PromptCodeTest,
    ::testing::Values(PromptCase{"ORQ", nullptr, true}, PromptCase{"ORQ(anything)", nullptr, true},
                      PromptCase{"ORQX", nullptr, false}, PromptCase{nullptr, "ORQ", true},
                      PromptCase{"PROMPT(ONCE)", "ORQ", false}, PromptCase{"ORQ", "PROMPT", false},
                      PromptCase{"JSMITH", "FILE(C:\\secure\\QVN.PWD)", false},
                      PromptCase{nullptr, nullptr, false}));

class PrologueTest : public ::testing::Test {
 protected:
  testing::FakeRegistry registry;
  MapEnvironment env;
  RecordingTrace trace;
  std::filesystem::path dir;

  void SetUp() override {
    // The test name in the path keeps the tests of this fixture out of each other's files.
    dir = std::filesystem::temp_directory_path() /
          ("qvn_prologue_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Credentials(const std::string& text) {
    const auto path = dir / "qvnauth.dat";
    // Binary mode keeps "\n" from becoming two characters on Windows. The temporary stream closes
    // at the end of this statement, so the file is complete before its path is returned, and a
    // second call in the same test overwrites it.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

TEST_F(PrologueTest, InstallDefaultsAreSetAndMissingOnesRemoved) {
  registry.SetString(kAgentDefaultsKey, "GXCRTE_DIR", "C:\\qvn\\gxcrte");
  registry.SetString(kAgentDefaultsKey, "KEYFILE_DIR", std::string(520, 'k'));  // does not fit
  // The inherited value shows that a default that cannot be read is removed, not merely left
  // unset.
  env.vars["KEYFILE_DIR"] = "inherited";
  RunUtilityPrologue(registry, env, trace, false, Credentials(""));
  EXPECT_EQ(env.vars["GXCRTE_DIR"], "C:\\qvn\\gxcrte");
  EXPECT_EQ(env.vars.count("KEYFILE_DIR"), 0u);
}

TEST_F(PrologueTest, NoDefaultsKeyRemovesInheritedValues) {
  env.vars["GXCRTE_DIR"] = "inherited";
  RunUtilityPrologue(registry, env, trace, false, Credentials(""));
  EXPECT_EQ(env.vars.count("GXCRTE_DIR"), 0u);
  EXPECT_EQ(ReadAgentDefault(registry, "GXCRTE_DIR"), "");
  EXPECT_EQ(registry.OpenHandles(), 0u);
}

TEST_F(PrologueTest, CredentialsFileReplacesUserAndPassword) {
  env.vars["SAPUSER"] = "ORQ";
  // User and password are separated by white space, here a line end and two blanks, and the third
  // word is ignored.
  RunUtilityPrologue(registry, env, trace, true, Credentials("JSMITH\n  S3cret!pw\nignored\n"));
  EXPECT_EQ(env.vars["SAPUSER"], "JSMITH");
  EXPECT_EQ(env.vars["SAPPASSWORD"], "S3cret!pw");
  EXPECT_THAT(trace.text, HasSubstr("1 ORQ - SAPUSER: JSMITH, SAPPASSWORD: *********\n"));
  EXPECT_THAT(trace.text, Not(HasSubstr("S3cret")));
}

TEST_F(PrologueTest, NfyNeverReadsTheFile) {
  env.vars["SAPUSER"] = "ORQ";
  // SAPUSER would qualify for the file, so the false argument alone keeps it from being read.
  RunUtilityPrologue(registry, env, trace, false, Credentials("JSMITH pw"));
  EXPECT_EQ(env.vars["SAPUSER"], "ORQ");
}

TEST_F(PrologueTest, PromptOrOtherHeadLeavesVariables) {
  env.vars["SAPUSER"] = "PROMPT(ONCE)";
  // ORQ here would lead to the file by itself; the PROMPT in SAPUSER prevents it.
  env.vars["SAPPASSWORD"] = "ORQ";
  RunUtilityPrologue(registry, env, trace, true, Credentials("JSMITH pw"));
  EXPECT_EQ(env.vars["SAPUSER"], "PROMPT(ONCE)");
  EXPECT_EQ(env.vars["SAPPASSWORD"], "ORQ");
}

TEST_F(PrologueTest, MissingFileChangesNothingSilently) {
  env.vars["SAPUSER"] = "ORQ";
  RunUtilityPrologue(registry, env, trace, true, (dir / "absent.dat").string());
  EXPECT_EQ(env.vars["SAPUSER"], "ORQ");
  EXPECT_THAT(trace.text, Not(HasSubstr("ORQ -")));
}

TEST_F(PrologueTest, BadFilesChangeNothingAndWriteOneErrorLine) {
  // The texts are a user without a password, an empty file, a user of 128 characters and a
  // password of 256, the last two one past their limits.
  for (const std::string& text :
       {std::string("JSMITH\n"), std::string(""), std::string(128, 'u') + " pw",
        "JSMITH " + std::string(256, 'p')}) {
    // Trace and variables are reset for each text, so an error line from the round before cannot
    // satisfy the checks.
    trace.text.clear();
    env.vars = {{"SAPUSER", "ORQ"}, {"SAPPASSWORD", "old"}};
    RunUtilityPrologue(registry, env, trace, true, Credentials(text));
    EXPECT_EQ(env.vars["SAPUSER"], "ORQ") << text.size();
    EXPECT_EQ(env.vars["SAPPASSWORD"], "old");
    EXPECT_THAT(trace.text, HasSubstr("128 ORQ - credentials file")) << text.size();
    // Has its effect on the 256-character password: no long piece of it may reach the trace.
    EXPECT_THAT(trace.text, Not(HasSubstr(std::string(200, 'p'))));
  }
}

TEST(ParseCredentialsTest, LimitsAreInclusive) {
  Credentials c;
  std::string reason;
  EXPECT_TRUE(ParseCredentials(std::string(127, 'u') + "\t" + std::string(255, 'p'), &c, &reason));
  EXPECT_EQ(c.user.size(), 127u);
  EXPECT_EQ(c.password.size(), 255u);
}

}  // namespace
}  // namespace qvn::win
