// qvnclient's reader of the agent's answer, fed answers an agent would send
// and answers crafted by whoever else listens on the port.
#include "answer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using qvn::fwclient::AnswerOptions;
using qvn::fwclient::ReadAnswer;

// A wide set (three char columns of 4 bytes) and a narrow one (one of 2).
const char kWide[] = "COLS WIDE 12 3\nCOL a 0 4 9\nCOL b 4 4 9\nCOL c 8 4 9\n";
const char kNarrow[] = "COLS NARROW 2 1\nCOL n 0 2 9\n";
// Rows as hex: "aaaabbbbcccc" and "xy".
const char kWideRow[] = "ROW 1 S 1 616161616262626263636363\n";
const char kNarrowRow[] = "ROW 2 S 1 7879\n";

struct Case {
  const char* name;
  std::string answer;
  int status;
  std::string out;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ::testing::TestWithParam<Case> {};

TEST_P(AnswerTest, PrintsWhatTheSetItCameWithDescribes) {
  const Case& c = GetParam();
  std::ostringstream out, err;
  EXPECT_EQ(ReadAnswer(c.answer, AnswerOptions{}, out, err), c.status);
  EXPECT_EQ(out.str(), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(Case{"OneSet", std::string(kWide) + kWideRow + "END\n", 0,
                           "a     b     c\n----  ----  ----\naaaa  bbbb  cccc\n(1 row)\n"},
                      // The crafted answer: a row comes between the narrow set's COLS and
                      // its COL while a wide row is pending. The wide row is printed under
                      // its own set; the early row belongs to no complete set and is not
                      // taken; the narrow set's own row is.
                      Case{"ARowBeforeTheNarrowerSetIsComplete",
                           std::string(kWide) + kWideRow + "COLS NARROW 2 1\n" + kWideRow +
                               kWideRow + "COL n 0 2 9\n" + kNarrowRow + "END\n",
                           0,
                           "a     b     c\n----  ----  ----\naaaa  bbbb  cccc\n(1 row)\n"
                           "n\n--\nxy\n(1 row)\n"},
                      // More COL lines than the set announced are not columns of it.
                      Case{"ExtraColumnLinesAreNotTaken",
                           std::string(kNarrow) + "COL z 0 2 9\n" + kNarrowRow + "END\n", 0,
                           "n\n--\nxy\n(1 row)\n"},
                      // Column places beyond the row, and counts that are no numbers.
                      Case{"ColumnsOutsideTheRowAreEmpty",
                           "COLS T 2 2\nCOL n 0 2 9\nCOL far 30000 4 9\n" +
                               std::string(kNarrowRow) +
                               "COLS T 2 -1\nCOLS T x 1\nRAISED 1 1 -5\nNODE x\nEND\n",
                           0, "n   far\n--  ---\nxy\n(1 row)\n"},
                      Case{"ABrokenAnswerPrintsWhatItTook", std::string(kNarrow) + kNarrowRow, 3,
                           "n\n--\nxy\n(1 row)\n"},
                      // A situation's line ends its sample's rows: no empty table after it.
                      Case{"ASituationsLineEndsItsRows",
                           std::string(kNarrow) + kNarrowRow + "RAISED 2 1 1\nNODE SAP-B\nEND\n", 0,
                           "n\n--\nxy\n(1 row)\nsituation raised on 1 node: SAP-B\n"},
                      Case{"EachSampleOfASituationSaysItsRows",
                           std::string(kNarrow) + "RAISED 2 1 0\n" + kNarrowRow +
                               "RAISED 2 2 1\nNODE SAP-B\nRAISED 2 3 0\nEND\n",
                           0,
                           "(no rows)\nsituation raised on 0 nodes\n"
                           "n\n--\nxy\n(1 row)\nsituation raised on 1 node: SAP-B\n"
                           "(no rows)\nsituation raised on 0 nodes\n"},
                      // A refusal is no empty result: only its message, on standard error.
                      Case{"ARefusalAfterTheColumnsPrintsNoEmptyTable",
                           std::string(kNarrow) + "ERR report: no rows: the agent has no subnodes\n",
                           1, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(AnswerJsonTest, NumbersThatAreNoNumbersAreQuoted) {
  std::ostringstream out, err;
  AnswerOptions o;
  o.json = true;
  EXPECT_EQ(ReadAnswer("COLS T 4 1\nCOL v 0 4 3\nROW 1,\"x\":1 S 2} 01000000\nEND\n", o, out, err),
            0);
  EXPECT_EQ(out.str(),
            "{\"table\":\"T\",\"handle\":\"1,\\\"x\\\":1\",\"kind\":\"sample\",\"sampleno\":\"2}\","
            "\"row\":{\"v\":1}}\n");
}

}  // namespace
