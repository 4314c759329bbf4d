// The identity file: section "[Identity]", keys "ZorTask=" (instance) and
// "ZorVers=" (level).
#include <gtest/gtest.h>

#include <cerrno>

#include "qvnproc.h"
#include "tempdir.h"

namespace qvn::conf {
namespace {

using testing::TempDir;

// Runs the identity file reader over small files, then checks its error codes and the test of
// names that are to form a key. Each table row pairs a file's bytes with the two names expected.
// The rows pin a stop rule: reading ends once the key matches so far number exactly two after a
// line. Two ZorTask lines therefore hide a later ZorVers, while one match followed by a line with
// both keys goes from 1 to 3, and reading goes on to ZorTask=C.
TEST(IdentityFile, Table) {
  struct Case {
    const char* what;
    std::string content;
    std::string level;
    std::string instance;
  } cases[] = {
      {"plain", "[Identity]\nZorTask=PRD\nZorVers=V610\n", "V610", "PRD"},
      {"CR LF lines", "[Identity]\r\nZorTask=PRD\r\nZorVers=V610\r\n", "V610", "PRD"},
      {"header in lower case, with blanks", "  [identity]  \nZorTask=PRD\nZorVers=V610", "V610",
       "PRD"},
      {"trailing blanks stay", "[Identity]\nZorTask=PRD  \r\nZorVers=V610\n", "V610", "PRD  "},
      {"key anywhere in the line", "[Identity]\nx ZorTask=PRD\n\tZorVers=V610\n", "V610", "PRD"},
      {"keys are case sensitive", "[Identity]\nzortask=PRD\nZorVers=V610\n", "V610", ""},
      {"no section", "ZorTask=PRD\nZorVers=V610\n", "", ""},
      {"empty file", "", "", ""},
      {"keys before the section", "ZorTask=XXX\n[Identity]\nZorVers=V610\n", "V610", ""},
      {"two ZorTask lines stop the reading", "[Identity]\nZorTask=ONE\nZorTask=TWO\nZorVers=V610\n",
       "", "TWO"},
      {"both keys on the first line", "[Identity]\nZorTask=A ZorVers=B\nZorTask=C\n", "B",
       "A ZorVers=B"},
      {"a count from 1 to 3 does not stop",
       "[Identity]\nZorTask=X\nZorTask=A ZorVers=B\nZorTask=C\n", "B", "C"},
      {"a line beginning with [ ends the section",
       "[Identity]\nZorTask=PRD\n[Other]\nZorVers=V610\n", "", "PRD"},
      {"a blank before [ does not", "[Identity]\nZorTask=PRD\n [Other]\nZorVers=V610\n", "V610",
       "PRD"},
      {"empty lines are skipped", "\n\n[Identity]\n\n\r\nZorTask=PRD\n\nZorVers=V610\n", "V610",
       "PRD"},
      {"other section first", "[Host]\nZorTask=NO\n[Identity]\nZorVers=V610\nZorTask=PRD\n", "V610",
       "PRD"},
      {"last line without terminator", "[Identity]\nZorVers=V610\nZorTask=PRD", "V610", "PRD"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("identity.ini", c.content);
    // Fresh strings for each row, so a name left from the row before cannot pass for a result.
    std::string level, instance;
    // A missing section or key is no error: the call still returns 0 and the name is empty.
    EXPECT_EQ(ReadIdentityFile(path.c_str(), level, instance), 0);
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(instance, c.instance);
  }
}

TEST(IdentityFile, OpenErrorIsTheSystemsCode) {
  TempDir dir;
  std::string level, instance;
  EXPECT_EQ(ReadIdentityFile((dir.path + "/missing.ini").c_str(), level, instance), ENOENT);
  // A null path gives -1, which no errno code can equal, since those are positive.
  EXPECT_EQ(ReadIdentityFile(nullptr, level, instance), -1);
}

TEST(IdentityFile, NamesThatCannotFormTheKey) {
  EXPECT_TRUE(ValidIdentityNames("V610", "PRD"));
  EXPECT_FALSE(ValidIdentityNames("", "PRD"));
  EXPECT_FALSE(ValidIdentityNames("V610", ""));
  // A backslash separates registry keys, so a name holding one would add a level to the path.
  EXPECT_FALSE(ValidIdentityNames("V610", "PRD\\x"));
  EXPECT_FALSE(ValidIdentityNames("V6\\10", "PRD"));
  EXPECT_FALSE(ValidIdentityNames("V610", "../PRD"));
}

}  // namespace
}  // namespace qvn::conf
