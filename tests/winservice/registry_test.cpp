// The registry walker and the environment loader over the tests' registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_registry.h"
#include "registry.h"
#include "registry_env.h"

namespace qvn::win {
namespace {

using ::testing::ElementsAre;
using testing::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps the variables apart from the trace lines, so a test can demand a value in puts and its
// absence from the trace. All ends every line with a newline, which lets a check include the end
// of a line.
struct RecordingSink : EnvironmentSink {
  std::vector<std::string> puts;
  std::vector<std::pair<unsigned, std::string>> lines;
  void PutEnv(const std::string& text) override { puts.push_back(text); }
  void Line(unsigned flag, const std::string& text) override { lines.emplace_back(flag, text); }
  std::string All() const {
    std::string all;
    for (const auto& line : lines) all += line.second + "\n";
    return all;
  }
};

constexpr char kRoot[] = "SOFTWARE\\Varnell";
constexpr char kInstance[] = "SOFTWARE\\Varnell\\QVN\\V610\\PRD";

class LoaderTest : public ::testing::Test {
 protected:
  FakeRegistry registry;
  RecordingSink sink;
  // The key is given relative to the install root, so the default stands for kInstance.
  unsigned Load(const char* key = "QVN\\V610\\PRD") {
    return LoadRegistryEnvironment(registry, sink, key);
  }
};

// The load starts at the instance and climbs one level at a time, so the first value found for a
// name is the one that counts. SAPUSER comes from the release level because the instance has none,
// and TOPUSER loses to it.
TEST_F(LoaderTest, LevelsAreReadFromTheInstanceUpAndTheMostSpecificWins) {
  registry.SetString(std::string(kInstance) + "\\Environment", "SAPHOST", "prdhost");
  registry.SetString(std::string(kInstance) + "\\Environment", "SAPCLIENT", "100");
  // The lower-case spelling checks that names already set are recognised without regard to case.
  registry.SetString("SOFTWARE\\Varnell\\QVN\\V610\\Environment", "sapclient", "200");
  registry.SetString("SOFTWARE\\Varnell\\QVN\\V610\\Environment", "SAPUSER", "RELUSER");
  registry.SetString("SOFTWARE\\Varnell\\QVN\\Environment", "SAPUSER", "TOPUSER");
  registry.SetString("SOFTWARE\\Varnell\\QVN\\Environment", "SAPLANGUAGE", "EN");
  // The climb ends below the install root, so this value must not show up in puts.
  registry.SetString("SOFTWARE\\Varnell\\Environment", "ROOTONLY", "never");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts,
              ElementsAre("SAPHOST=prdhost", "SAPCLIENT=100", "SAPUSER=RELUSER", "SAPLANGUAGE=EN"));
  EXPECT_THAT(sink.All(),
              HasSubstr("Environment variable sapclient already set from a more specific level"));
  EXPECT_THAT(sink.All(), HasSubstr("Setting environment variable SAPHOST=prdhost"));
  EXPECT_EQ(registry.OpenHandles(), 0u) << "every key is closed at the end";
}

// An Environment key without values does not stop the climb; it counts the same as having nothing
// to say at that level.
TEST_F(LoaderTest, EmptyInstanceEnvironmentTakesTheParentLevel) {
  registry.Key(std::string(kInstance) + "\\Environment");
  registry.SetString("SOFTWARE\\Varnell\\QVN\\V610\\Environment", "SAPUSER", "JSMITH");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("SAPUSER=JSMITH"));
}

// The parent level holds a usable value, yet a missing instance key fails the whole load instead
// of falling back to it.
TEST_F(LoaderTest, MissingInstanceKeyIsCode8AndSetsNothing) {
  registry.SetString("SOFTWARE\\Varnell\\QVN\\V610\\Environment", "SAPUSER", "JSMITH");
  EXPECT_EQ(Load(), Registry::kApiFailed);
  EXPECT_THAT(sink.puts, IsEmpty());
  EXPECT_EQ(registry.OpenHandles(), 0u);
}

TEST_F(LoaderTest, MissingInstallRootIsCode8) {
  EXPECT_EQ(Load(), Registry::kApiFailed);
  EXPECT_THAT(sink.puts, IsEmpty());
}

// Neither the instance nor the release level has an Environment key here, and the load must still
// reach the one above them.
TEST_F(LoaderTest, LevelsWithoutEnvironmentArePassedOver) {
  registry.Key(kInstance);
  registry.SetString("SOFTWARE\\Varnell\\QVN\\Environment", "SAPUSER", "TOP");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("SAPUSER=TOP"));
}

TEST_F(LoaderTest, ExpandableValuesAreExpandedAndOtherTypesSkipped) {
  registry.environment["SystemRoot"] = "C:\\Windows";
  registry.SetString(std::string(kInstance) + "\\Environment", "TRACEDIR", "%SystemRoot%\\trace",
                     kRegExpandSz);
  registry.SetDword(std::string(kInstance) + "\\Environment", "COUNT", 7);
  // Same percent text but a plain string type, so it has to come through unexpanded. The DWORD
  // before it is left out without ending the key.
  registry.SetString(std::string(kInstance) + "\\Environment", "PLAIN", "%SystemRoot%");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("TRACEDIR=C:\\Windows\\trace", "PLAIN=%SystemRoot%"));
}

// The stored text is just five characters; it is the expansion to 3000 that is too long. This
// skips one value and goes on to AFTER, unlike a stored value that is too long, which ends its
// key.
TEST_F(LoaderTest, ExpansionThatDoesNotFitIsTracedAndSkipped) {
  registry.environment["BIG"] = std::string(3000, 'x');
  registry.SetString(std::string(kInstance) + "\\Environment", "HUGE", "%BIG%", kRegExpandSz);
  registry.SetString(std::string(kInstance) + "\\Environment", "AFTER", "kept");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("AFTER=kept"));
  EXPECT_THAT(sink.All(),
              HasSubstr("Environment variable HUGE not set: its expanded value does not fit"));
}

// Reading the key stops at LONG, so AFTER is lost, but the climb goes on and PARENT is still set.
TEST_F(LoaderTest, ValueTooLongEndsItsKeyButNotTheLoad) {
  const std::string env = std::string(kInstance) + "\\Environment";
  registry.SetString(env, "BEFORE", "1");
  registry.SetString(env, "LONG", std::string(3000, 'y'));
  registry.SetString(env, "AFTER", "2");
  registry.SetString("SOFTWARE\\Varnell\\QVN\\V610\\Environment", "PARENT", "3");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("BEFORE=1", "PARENT=3"));
  // LONG is the second value, at index 1 in the fake, and the trace is expected to show 2.
  EXPECT_THAT(sink.All(),
              HasSubstr("There is more data from registry entry but the buffer isn't big enough. "
                        "dwEnumIndex = 2"));
  // 3001 is the size the fake reports for the data: 3000 characters and the NUL.
  EXPECT_THAT(sink.All(), HasSubstr("rRegistry.EnumVals returned 4. dItemNameSize = 3001 "));
}

TEST_F(LoaderTest, DataFillingTheBufferEndsAtItsLength) {
  // 2048 bytes without a terminator: taken whole, nothing read past it.
  registry.SetString(std::string(kInstance) + "\\Environment", "FULL", std::string(2048, 'z'),
                     kRegSz, false);
  EXPECT_EQ(Load(), 0u);
  // Stops the test here if nothing was set, since the next line reads puts[0].
  ASSERT_EQ(sink.puts.size(), 1u);
  EXPECT_EQ(sink.puts[0], "FULL=" + std::string(2048, 'z'));
}

// A name that contains PASSWORD, in either case and at any place, has its value hidden in the
// trace, while PutEnv still receives the real one.
TEST_F(LoaderTest, PasswordsAreMaskedInTraceLines) {
  registry.SetString(std::string(kInstance) + "\\Environment", "SAPPASSWORD", "Secret99");
  registry.SetString(std::string(kInstance) + "\\Environment", "my_password_file", "Secret98");
  EXPECT_EQ(Load(), 0u);
  EXPECT_THAT(sink.puts, ElementsAre("SAPPASSWORD=Secret99", "my_password_file=Secret98"));
  // Secret9 is the common start of both values, so one check covers the two.
  EXPECT_THAT(sink.All(), Not(HasSubstr("Secret9")));
  // Nine asterisks stand for an eight-character password, so the mask does not give away its
  // length.
  EXPECT_THAT(sink.All(), HasSubstr("Setting environment variable SAPPASSWORD=*********\n"));
}

TEST_F(LoaderTest, InstallRootItselfReadsNothing) {
  registry.SetString("SOFTWARE\\Varnell\\Environment", "ROOTONLY", "x");
  // The key passed to the load is taken below the install root, so kRoot names this nested path.
  // It has to exist, or the load would end with kApiFailed as for a missing instance.
  registry.Key("SOFTWARE\\Varnell\\SOFTWARE\\Varnell");
  EXPECT_EQ(LoadRegistryEnvironment(registry, sink, kRoot), 0u);
  EXPECT_THAT(sink.puts, IsEmpty());
}

// --- Registry ---------------------------------------------------------------

TEST(RegistryTest, OpenAndCloseCodes) {
  FakeRegistry api;
  Registry registry(api);
  EXPECT_EQ(registry.Close(), Registry::kNotOpenClose);
  EXPECT_EQ(registry.Position("x"), Registry::kNotOpen);
  // A root outside the predefined ones is refused as an argument, and the registry stays closed,
  // so the next Open can succeed.
  EXPECT_EQ(registry.Open(nullptr, 0x80000009u, nullptr, false), Registry::kBadArgument);
  EXPECT_EQ(registry.Open(nullptr, 0, nullptr, false), Registry::kDone)
      << "0 means HKEY_LOCAL_MACHINE";
  EXPECT_EQ(registry.Open(nullptr, kHkeyLocalMachine, nullptr, false), Registry::kAlreadyOpen);
  EXPECT_EQ(registry.Position(""), Registry::kBadArgument);
  EXPECT_EQ(registry.Close(), Registry::kDone);
  // With a host name the current user's root is refused as an argument. The local machine root
  // gets as far as ConnectRegistry, which always fails in the fake, hence the different code.
  EXPECT_EQ(registry.Open("remotehost", kHkeyCurrentUser, nullptr, false), Registry::kBadArgument);
  EXPECT_EQ(registry.Open("remotehost", kHkeyLocalMachine, nullptr, false), Registry::kApiFailed);
  EXPECT_FALSE(registry.IsOpen());
}

TEST(RegistryTest, PositionMovesByRelativeAbsoluteAndParentPaths) {
  FakeRegistry api;
  api.Key("SOFTWARE\\Varnell\\QVN\\V610");
  Registry registry(api);
  ASSERT_EQ(registry.Open(nullptr, kHkeyLocalMachine, "SOFTWARE\\Varnell", false), Registry::kDone);
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\Varnell");
  // The path keeps the caller's spelling, not the stored one, as the next check shows.
  EXPECT_EQ(registry.Position("qvn\\v610"), Registry::kDone) << "names ignore case";
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\Varnell\\qvn\\v610");
  // The parent path starts with a backslash, the form that Position takes as starting from the
  // root.
  EXPECT_EQ(registry.ParentPath(), "\\SOFTWARE\\Varnell\\qvn");
  EXPECT_EQ(registry.Position("missing"), Registry::kApiFailed);
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE\\Varnell\\qvn\\v610")
      << "a failed move keeps the key";
  char api_name[24];
  long result = 0;
  // GetInfo still reports the call that failed and its result code. Outputs that are not wanted
  // are passed as null with size 0.
  registry.GetInfo(nullptr, nullptr, 0, nullptr, 0, api_name, sizeof api_name, &result, nullptr, 0);
  EXPECT_STREQ(api_name, "RegOpenKeyEx");
  EXPECT_EQ(result, kErrorFileNotFound);
  EXPECT_EQ(registry.Position("\\SOFTWARE"), Registry::kDone);
  EXPECT_EQ(registry.CurrentPath(), "SOFTWARE");
  EXPECT_EQ(registry.Position(".."), Registry::kDone);
  EXPECT_EQ(registry.CurrentPath(), "");
  EXPECT_EQ(registry.Position(".."), Registry::kDone) << "the parent of the root is the root";
  EXPECT_EQ(registry.CurrentPath(), "");
  // Both parts are missing, so both are created, and Disposition then gives 1 for a new key.
  EXPECT_EQ(registry.Position("New\\Key", true), Registry::kDone);
  EXPECT_EQ(registry.Disposition(), 1u);
  EXPECT_EQ(registry.Close(), Registry::kDone);
  EXPECT_EQ(api.OpenHandles(), 0u);
}

TEST(RegistryTest, PathsPastTheLimitAreRefusedNotCut) {
  FakeRegistry api;
  Registry registry(api);
  ASSERT_EQ(registry.Open(nullptr, kHkeyLocalMachine, nullptr, false), Registry::kDone);
  const std::string longName(1100, 'k');
  // Creation is allowed here, so without the length check the fake would make the key and the path
  // would change.
  EXPECT_EQ(registry.Position(longName.c_str(), true), Registry::kBadArgument);
  EXPECT_EQ(registry.CurrentPath(), "");
  // The registry is still open at this point, but a root takes up no handle in the fake, so 0
  // means that no other key was opened.
  EXPECT_EQ(api.OpenHandles(), 0u) << "no key was created";
}

TEST(RegistryTest, EnumValsCodesAndRestart) {
  FakeRegistry api;
  api.SetString("K", "A", "1");
  api.SetString("K", "B", "2");
  Registry registry(api);
  ASSERT_EQ(registry.Open(nullptr, kHkeyLocalMachine, "K", false), Registry::kDone);
  char name[16];
  unsigned char data[16];
  // 99 is a value the enumeration cannot produce here, so an index that is not written would show
  // up in the results.
  unsigned long nameSize = 0, dataSize = sizeof data, type = 0, index = 99;
  EXPECT_EQ(registry.EnumVals(name, &nameSize, data, &dataSize, &type), Registry::kNoNameSize);
  nameSize = sizeof name;
  dataSize = 0;
  // The two refused calls must not use up a value: the loop below still expects A at index 0.
  EXPECT_EQ(registry.EnumVals(name, &nameSize, data, &dataSize, &type), Registry::kNoDataSize);
  std::vector<std::string> seen;
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      // Both sizes are overwritten by each call with the lengths found. Left at 1 after "A", the
      // name size would be too small for "B" and its NUL.
      nameSize = sizeof name;
      dataSize = sizeof data;
      const unsigned rc = registry.EnumVals(name, &nameSize, data, &dataSize, &type, &index);
      if (rc == Registry::kNoMoreValues) break;
      ASSERT_EQ(rc, Registry::kDone);
      // Reading data as a C string works because SetString stored the NUL with the value.
      seen.push_back(std::string(name) + "=" + reinterpret_cast<char*>(data) + "@" +
                     std::to_string(index));
    }
  }
  EXPECT_THAT(seen, ElementsAre("A=1@0", "B=2@1", "A=1@0", "B=2@1"))
      << "after the end it starts again";
}

TEST(RegistryTest, GetInfoAndQueryKeyBufferChecks) {
  FakeRegistry api;
  api.SetString("SOFTWARE\\Varnell", "V", "x");
  Registry registry(api);
  ASSERT_EQ(registry.Open(nullptr, kHkeyLocalMachine, "SOFTWARE\\Varnell", false), Registry::kDone);
  char small[5];
  EXPECT_EQ(
      registry.GetInfo(nullptr, nullptr, 0, small, sizeof small, nullptr, 0, nullptr, nullptr, 0),
      Registry::kTooSmall);
  // Five bytes hold four characters and the NUL: the text is cut to fit and still terminated, and
  // kTooSmall reports the cut.
  EXPECT_STREQ(small, "SOFT");
  char method[24];
  bool open = false;
  EXPECT_EQ(
      registry.GetInfo(&open, method, sizeof method, nullptr, 0, nullptr, 0, nullptr, nullptr, 0),
      Registry::kDone);
  EXPECT_TRUE(open);
  // GetInfo does not count as the last method, so Open is still reported after two calls to it.
  EXPECT_STREQ(method, "Open");
  char path[1024];
  unsigned long length = 0;
  RegKeyInfo info;
  EXPECT_EQ(registry.QueryKey(path, &length, &info), Registry::kNoPathLength);
  // 100 bytes would hold this path, yet they are refused: QueryKey goes by a fixed minimum and not
  // by the path's length.
  length = 100;
  EXPECT_EQ(registry.QueryKey(path, &length, &info), Registry::kTooSmall);
  length = sizeof path;
  EXPECT_EQ(registry.QueryKey(path, &length, &info), Registry::kDone);
  EXPECT_STREQ(path, "SOFTWARE\\Varnell");
  // The length leaves out the NUL: 8 characters, a backslash and 7 more make 16.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(info.values, 1u);
}

}  // namespace
}  // namespace qvn::win
