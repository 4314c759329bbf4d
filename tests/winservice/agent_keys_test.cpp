/*
 * Checks how a service's command line becomes two registry key names and a console flag. A table
 * of argument lists runs through AgentKeysFromCommandLine, and two plain tests cover the digit
 * lookup by itself and a call with no program name.
 */
#include "agent_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace qvn::win {
namespace {

struct KeysCase {
  std::vector<const char*> argv;
  const char* instanceKey;
  const char* ordinalKey;
  bool console;
};

class AgentKeysTest : public ::testing::TestWithParam<KeysCase> {};

TEST_P(AgentKeysTest, NamesInstanceAndOrdinalKeys) {
  const KeysCase& c = GetParam();
  const AgentKeys keys = AgentKeysFromCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
  EXPECT_EQ(keys.instanceKey, c.instanceKey);
  EXPECT_EQ(keys.ordinalKey, c.ordinalKey);
  EXPECT_EQ(keys.console, c.console);
}

// Without a usable argument the instance is the last three characters of the program name before
// .exe, in upper case: qvnagent8.exe gives NT8, and its final 8 picks the ordinal word. An
// argument supplies its own first three instead, so production gives PRO. Of abc, def and ghi the
// second wins, while test in upper or lower case sets console and names no instance.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, AgentKeysTest,
    ::testing::Values(
        KeysCase{{"qvnagent.exe"}, "QVN\\V610\\ENT", "QVN\\V610\\Primary", false},
        KeysCase{{"qvnPRD3.EXE"}, "QVN\\V610\\RD3", "QVN\\V610\\Third", false},
        KeysCase{{"qvnagent8.exe"}, "QVN\\V610\\NT8", "QVN\\V610\\Eigth", false},
        KeysCase{{"qvnagent2"}, "QVN\\V610\\NT2", "QVN\\V610\\Secondary", false},
        KeysCase{{"qvnagent.exe", "production"}, "QVN\\V610\\PRO", "QVN\\V610\\Primary", false},
        KeysCase{{"qvnagent.exe", "prd", "TEST"}, "QVN\\V610\\PRD", "QVN\\V610\\Primary", true},
        KeysCase{{"qvnagent.exe", "TEST", "prd"}, "QVN\\V610\\PRD", "QVN\\V610\\Primary", true},
        KeysCase{{"qvnagent.exe", "abc", "def"}, "QVN\\V610\\DEF", "QVN\\V610\\Primary", false},
        KeysCase{{"qvnagent.exe", "test"}, "QVN\\V610\\ENT", "QVN\\V610\\Primary", true},
        KeysCase{
            {"qvnagent.exe", "abc", "def", "ghi"}, "QVN\\V610\\DEF", "QVN\\V610\\Primary", false},
        KeysCase{{"qvnagent9.exe", "Tes"}, "QVN\\V610\\TES", "QVN\\V610\\Ninth", false},
        // Short and empty names give what is there, never more.
        KeysCase{{"q5.exe"}, "QVN\\V610\\Q5", "QVN\\V610\\Fifth", false},
        KeysCase{{".exe"}, "QVN\\V610\\", "QVN\\V610\\Primary", false},
        KeysCase{{"x", "ab"}, "QVN\\V610\\AB", "QVN\\V610\\Primary", false}));

TEST(OrdinalWordTest, EveryDigitAndOthers) {
  const char* expected[] = {"Primary", "Secondary", "Third", "Fourth", "Fifth",
                            "Sixth",   "Seventh",   "Eigth", "Ninth"};
  // '1' maps to entry 0 and '9' to entry 8; the streamed digit tells which one failed.
  for (char c = '1'; c <= '9'; ++c) EXPECT_STREQ(OrdinalWord(c), expected[c - '1']) << c;
  EXPECT_STREQ(OrdinalWord('0'), "Primary");
  EXPECT_STREQ(OrdinalWord('t'), "Primary");
  EXPECT_STREQ(OrdinalWord('\0'), "Primary");
}

// The count is zero and argv is null, so the count has to be looked at before argv[0].
TEST(AgentKeysNoArgumentsTest, NoProgramName) {
  const AgentKeys keys = AgentKeysFromCommandLine(0, nullptr);
  EXPECT_EQ(keys.instanceKey, "QVN\\V610\\");
  EXPECT_EQ(keys.ordinalKey, "QVN\\V610\\Primary");
  EXPECT_FALSE(keys.console);
}

}  // namespace
}  // namespace qvn::win
