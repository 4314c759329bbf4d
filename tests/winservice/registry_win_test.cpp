// The registry walker, the environment loader and the install defaults
// against the real Windows registry (run under wine in CI). The keys are made
// below a test instance of its own and removed again.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "prologue.h"
#include "registry.h"
#include "registry_env.h"

namespace qvn::win {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Trace lines are joined into one string and their flags dropped, since these tests search the
// text alone.
struct RecordingSink : EnvironmentSink {
  std::vector<std::string> puts;
  std::string lines;
  void PutEnv(const std::string& text) override { puts.push_back(text); }
  void Line(unsigned, const std::string& text) override { lines += text + "\n"; }
};

// The instance key belongs to these tests and can be deleted whole. The release and product keys
// may hold values of a real installation, so there the tests touch just their own names.
constexpr char kInstance[] = "SOFTWARE\\Varnell\\QVN\\V610\\WTS";
constexpr char kRelease[] = "SOFTWARE\\Varnell\\QVN\\V610";
constexpr char kProduct[] = "SOFTWARE\\Varnell\\QVN";

// Creates missing keys along the path. It returns void because the ASSERT macros need that; a
// failed one leaves this helper but not the test that called it.
void SetValue(const std::string& key, const char* name, DWORD type, const std::string& data) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &handle, nullptr),
            ERROR_SUCCESS)
      << key;
  // The size includes the NUL, which c_str() guarantees to follow the text.
  ASSERT_EQ(RegSetValueExA(handle, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>(data.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// A key that is not there is passed over in silence, so TearDown can name values that the test at
// hand did not set.
void DeleteValue(const std::string& key, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                    &handle) == 0) {
    RegDeleteValueA(handle, name);
    RegCloseKey(handle);
  }
}

class RealRegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInstance);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kInstance);
    // The shared levels are cleaned value by value, because deleting their keys would take other
    // people's settings along.
    DeleteValue(std::string(kRelease) + "\\Environment", "QVNWTS_SHARED");
    DeleteValue(std::string(kRelease) + "\\Environment", "QVNWTS_RELEASE");
    DeleteValue(std::string(kProduct) + "\\Environment", "QVNWTS_SHARED");
    DeleteValue(std::string(kProduct) + "\\Environment", "QVNWTS_TOP");
  }
  RecordingSink sink;
};

TEST_F(RealRegistryTest, LevelsInOrderMostSpecificWinsAndExpansion) {
  const std::string env = std::string(kInstance) + "\\Environment";
  SetValue(env, "QVNWTS_SHARED", REG_SZ, "instance");
  SetValue(env, "QVNWTS_DIR", REG_EXPAND_SZ, "%SystemRoot%\\trace");
  SetValue(env, "QVNWTS_PASSWORD", REG_SZ, "Secret77");
  SetValue(std::string(kRelease) + "\\Environment", "QVNWTS_SHARED", REG_SZ, "release");
  SetValue(std::string(kRelease) + "\\Environment", "QVNWTS_RELEASE", REG_SZ, "r");
  SetValue(std::string(kProduct) + "\\Environment", "QVNWTS_TOP", REG_SZ, "t");
  ASSERT_EQ(LoadRegistryEnvironment(SystemRegistry(), sink, "QVN\\V610\\WTS"), 0u);
  // The expected expansion is built from this machine's own SystemRoot, so the test does not
  // depend on where Windows is installed.
  char root[MAX_PATH] = {};
  GetEnvironmentVariableA("SystemRoot", root, sizeof root);
  // Other values of the shared levels may exist on the machine: look only at ours.
  std::vector<std::string> ours;
  // Searching backwards from position 0 matches at the very start only, which makes this a test
  // for the prefix.
  for (const std::string& put : sink.puts)
    if (put.rfind("QVNWTS_", 0) == 0) ours.push_back(put);
  // The registry decides the order of the values within one key (wine sorts
  // them); the levels come in order.
  ASSERT_EQ(ours.size(), 5u);
  // The order within the instance level is left open, but the level itself has to come first. Six
  // values were set and five arrive, as the release level's QVNWTS_SHARED loses to the instance's.
  EXPECT_THAT(
      std::vector<std::string>(ours.begin(), ours.begin() + 3),
      UnorderedElementsAre("QVNWTS_SHARED=instance", "QVNWTS_DIR=" + std::string(root) + "\\trace",
                           "QVNWTS_PASSWORD=Secret77"));
  EXPECT_EQ(ours[3], "QVNWTS_RELEASE=r");
  EXPECT_EQ(ours[4], "QVNWTS_TOP=t");
  EXPECT_THAT(sink.lines, HasSubstr("QVNWTS_SHARED already set from a more specific level"));
  EXPECT_THAT(sink.lines, Not(HasSubstr("Secret77")));
}

// Relies on TearDown having removed the instance key after the tests before it.
TEST_F(RealRegistryTest, MissingInstanceKeyIsCode8) {
  EXPECT_EQ(LoadRegistryEnvironment(SystemRegistry(), sink, "QVN\\V610\\WTS"),
            Registry::kApiFailed);
  EXPECT_THAT(sink.puts, IsEmpty());
}

TEST_F(RealRegistryTest, ValueTooLongEndsItsKey) {
  const std::string env = std::string(kInstance) + "\\Environment";
  SetValue(env, "QVNWTS_A", REG_SZ, "1");
  // Names in alphabetical order: wine enumerates values sorted.
  SetValue(env, "QVNWTS_B_LONG", REG_SZ, std::string(3000, 'y'));
  SetValue(env, "QVNWTS_C", REG_SZ, "2");
  ASSERT_EQ(LoadRegistryEnvironment(SystemRegistry(), sink, "QVN\\V610\\WTS"), 0u);
  ASSERT_FALSE(sink.puts.empty());
  EXPECT_EQ(sink.puts[0], "QVNWTS_A=1");
  // Looks for the one value that must be missing instead of comparing the whole list, because the
  // shared levels may add values of the machine.
  for (const std::string& put : sink.puts) EXPECT_NE(put, "QVNWTS_C=2");
  EXPECT_THAT(sink.lines,
              HasSubstr("There is more data from registry entry but the buffer isn't big enough."));
  EXPECT_THAT(sink.lines, HasSubstr("rRegistry.EnumVals returned 4."));
}

TEST_F(RealRegistryTest, WalkerMovesAndCreates) {
  Registry registry(SystemRegistry());
  ASSERT_EQ(registry.Open(nullptr, kHkeyLocalMachine, "SOFTWARE", false), Registry::kDone);
  // Creates the instance key on the way to Sub. The disposition speaks for the key at the end of
  // the path, which is new because TearDown clears the instance after each test.
  EXPECT_EQ(registry.Position("Varnell\\QVN\\V610\\WTS\\Sub", true), Registry::kDone);
  EXPECT_EQ(registry.Disposition(), static_cast<unsigned long>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(registry.Position(".."), Registry::kDone);
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\Varnell\\QVN\\V610\\WTS");
  EXPECT_EQ(registry.Position("Missing"), Registry::kApiFailed);
  EXPECT_EQ(registry.Close(), Registry::kDone);
  EXPECT_EQ(registry.Close(), Registry::kNotOpenClose);
}

TEST_F(RealRegistryTest, InstallDefaultsAreRead) {
  const std::string key = std::string(kInstance) + "\\Defaults";
  // ReadAgentDefault reads the install defaults key itself; check it keeps
  // to its buffer with a value of our own there.
  SetValue(kAgentDefaultsKey, "QVNWTS_DIR", REG_SZ, "C:\\qvn\\keys");
  // 600 characters do not fit, and the expected result is an empty string, the same as for a name
  // that does not exist, rather than a cut value.
  SetValue(kAgentDefaultsKey, "QVNWTS_HUGE", REG_SZ, std::string(600, 'h'));
  EXPECT_EQ(ReadAgentDefault(SystemRegistry(), "QVNWTS_DIR"), "C:\\qvn\\keys");
  EXPECT_EQ(ReadAgentDefault(SystemRegistry(), "QVNWTS_HUGE"), "");
  EXPECT_EQ(ReadAgentDefault(SystemRegistry(), "QVNWTS_NONE"), "");
  // TearDown does not remove these two names, so the test does it. The checks above are EXPECT and
  // not ASSERT, so a failed one still lets the cleanup run.
  DeleteValue(kAgentDefaultsKey, "QVNWTS_DIR");
  DeleteValue(kAgentDefaultsKey, "QVNWTS_HUGE");
}

}  // namespace
}  // namespace qvn::win
