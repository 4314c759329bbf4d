// The command-line reader of the utilities: one table of argument vectors
// with the environment they find, and the environment, fields and action
// count they leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qvnr3cmd.h"
#include "qvnr3parms.h"
#include "trc1.h"

#ifdef _WIN32
// The Windows C runtime has no setenv; an empty value removes the variable.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace {

// Trace lines (the refusal writes one) go nowhere instead of a file in the
// working directory.
class QuietTrace : public ::testing::Environment {
 public:
  void SetUp() override { qvn::fw::SetTraceFile(""); }
};
// Registration has to happen before RUN_ALL_TESTS, so it hangs on the initialisation of a
// namespace-scope variable. The framework takes ownership of the object, so nothing here deletes
// it.
[[maybe_unused]] ::testing::Environment* const kQuietTrace =
    ::testing::AddGlobalTestEnvironment(new QuietTrace);

using Vars = std::map<std::string, std::string>;
using Fields = std::map<char, std::string>;

// Every logon variable unset for the test's life; the old values come back.
class LogonEnv {
 public:
  // Build this before setting a variable for a test: a value set earlier would be saved as an old
  // one and removed.
  LogonEnv() {
    for (const char* name : kLogonVariables) {
      const char* v = std::getenv(name);
      // The value is copied before the variable is removed, because the pointer from getenv need
      // not outlive that. An empty optional means "was unset", which differs from "was set to an
      // empty text".
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so one test's
  // logon values do not reach the next.
  ~LogonEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // The logon variables that are set, with their values.
  static Vars current() {
    // A variable that is set but empty gets an entry with an empty value, while an unset one gets
    // none. Comparing the whole map therefore also catches a variable that was set unexpectedly.
    Vars out;
    for (const char* name : kLogonVariables)
      if (const char* v = std::getenv(name)) out[name] = v;
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The table fills this by position, so a new member belongs at the end with a default; otherwise
// the existing rows shift.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Vars before;    // logon variables set before the run
  Vars after;     // every logon variable set after it
  Fields fields;  // every non-empty field after the defaults
  // Counts action items as they are read, not distinct letters: J(x) J(y) gives 2.
  int actions = 0;
  bool notify = false;  // qvnr3nfy's parameters (no defaults) instead of qvnr3exe's
  bool accepted = true;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

const std::string kLong70 = repeat('j', 70);
// " L(PRD) V(xxx...)": 1 + 6 + 1 + 3 + n characters.
const std::string kV488 = "V(" + repeat('v', 488) + ")";
// One character more than kV488: 1 + 6 + 1 + 3 + 489 = 500, the shortest joined line that is
// refused.
const std::string kV489 = "V(" + repeat('v', 489) + ")";

// The rows use kLong70, kV488 and kV489, which must stay defined above: variables of one source
// file are initialised in order of definition. Arguments are joined with a blank before each, then
// read as key and value pairs. So J() A(X) becomes " J() A(X)" and is cut into " J", " A" and "X":
// J gets the value " A", and X is a key without value, which ends the reading.
const std::vector<Case> kCases = {
    {"ValueOfAnItemIsNeverAKey",
     {"J(LOADJOB)", "L(PRD,sapsrv,00)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}, {"SAPHOST", "sapsrv"}, {"SAPSYSTEMNUMBER", "00"}},
     {{'J', "LOADJOB"}, {'W', "Y"}, {'R', "STDOUT"}},
     1},
    {"EmptyLogonItemsTakeNoPosition",
     {"L(PRD,,00)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}, {"SAPHOST", "00"}},
     {},
     0},
    {"LeadingCommasTakeNoPosition", {"L(,,PRD)"}, {}, {{"SAPSYSTEMNAME", "PRD"}}, {}, 0},
    {"ListSplitOverTwoArgumentsKeepsTheBlank",
     {"L(PRD,", "sapsrv)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}, {"SAPHOST", " sapsrv"}},
     {},
     0},
    {"EnvironmentWinsOverTheList",
     {"L(PRD,h,00,gw,sv,100,OTHER)"},
     {{"SAPUSER", "MINE"}},
     {{"SAPSYSTEMNAME", "PRD"},
      {"SAPHOST", "h"},
      {"SAPSYSTEMNUMBER", "00"},
      {"SAPGATEWAY", "gw"},
      {"SAPGATEWAYSERVICE", "sv"},
      {"SAPCLIENT", "100"},
      {"SAPUSER", "MINE"}},
     {},
     0},
#ifndef _WIN32  // the Windows environment holds no empty variable
    {"SetButEmptyVariableCountsAsSet",
     {"L(PRD,h)"},
     {{"SAPHOST", ""}},
     {{"SAPSYSTEMNAME", "PRD"}, {"SAPHOST", ""}},
     {},
     0},
#endif
    {"AllElevenInOrderAndTheTwelfthIgnored",
     {"L(S,H,N,G,GS,C,U,P,LA,T,CL,EXTRA)"},
     {},
     {{"SAPSYSTEMNAME", "S"},
      {"SAPHOST", "H"},
      {"SAPSYSTEMNUMBER", "N"},
      {"SAPGATEWAY", "G"},
      {"SAPGATEWAYSERVICE", "GS"},
      {"SAPCLIENT", "C"},
      {"SAPUSER", "U"},
      {"SAPPASSWORD", "P"},
      {"SAPLANGUAGE", "LA"},
      {"SAPTRACE", "T"},
      {"SAPCLOSERFC", "CL"}},
     {},
     0},
    {"OnlyTheFirstLogonListCounts",
     {"L(PRD)", "l(QAS,host2)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}},
     {},
     0},
    {"LogonKeyWithoutValueSetsNothing",
     {"A(X)", "L"},
     {},
     {},
     {{'A', "X"}, {'W', "Y"}, {'R', "STDOUT"}},
     1},
    {"BlankItemIsKeptAsItStands",
     {"L(PRD, ,00)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}, {"SAPHOST", " "}, {"SAPSYSTEMNUMBER", "00"}},
     {},
     0},
    {"OneActionGetsWaitAndStdout",
     {"A(ZREPORT)"},
     {},
     {},
     {{'A', "ZREPORT"}, {'W', "Y"}, {'R', "STDOUT"}},
     1},
    {"WaitNoLeavesReportEmpty", {"A(ZREPORT)", "W(N)"}, {}, {}, {{'A', "ZREPORT"}, {'W', "N"}}, 1},
    {"LowerCaseWaitIsNotYes", {"A(ZREPORT)", "W(y)"}, {}, {}, {{'A', "ZREPORT"}, {'W', "y"}}, 1},
    {"GivenReportIsKept",
     {"A(ZREPORT)", "R(/tmp/out.txt)"},
     {},
     {},
     {{'A', "ZREPORT"}, {'W', "Y"}, {'R', "/tmp/out.txt"}},
     1},
    {"TransactionGetsNoDefaults", {"T(SU01)"}, {}, {}, {{'T', "SU01"}}, 1},
    {"TwoActionsGetNoDefaults", {"J(A)", "F(B)"}, {}, {}, {{'J', "A"}, {'F', "B"}}, 2},
    {"RepeatedLetterCountsTwiceAndTheLaterWins", {"J(x)", "J(y)"}, {}, {}, {{'J', "y"}}, 2},
    {"EmptyParenthesesShiftThePairs",
     {"J()", "A(X)"},
     {},
     {},
     {{'J', " A"}, {'W', "Y"}, {'R', "STDOUT"}},
     1},
    {"KeySpellings",
     {"Job(NIGHTLY)", "'v'(VAR)", ",\"d\"(DEST)"},
     {},
     {},
     {{'J', "NIGHTLY"}, {'V', "VAR"}, {'D', "DEST"}, {'W', "Y"}, {'R', "STDOUT"}},
     1},
    {"ValuesKeepTheirBlanks",
     {"V(", "a", "b", ")", "E(x", ")"},
     {},
     {},
     {{'V', " a b "}, {'E', "x "}},
     0},
    {"ValueCutToItsWidth",
     {"J(" + kLong70 + ")", "W(NO)"},
     {},
     {},
     {{'J', kLong70.substr(0, 60)}, {'W', "N"}},
     1},
    {"UnknownLettersAndTheLogonListAreSkipped",
     {"Q(x)", "L(PRD)", "A(ZR)", "W(N)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}},
     {{'A', "ZR"}, {'W', "N"}},
     1},
    {"KeyWithoutValueEndsTheParameters",
     {"A(ZR)", "W(N)", "X", "V(late)"},
     {},
     {},
     {{'A', "ZR"}, {'W', "N"}},
     1},
    {"NoArguments", {}, {}, {}, {}, 0},
    {"JoinedLineOf499IsTaken",
     {"L(PRD)", kV488},
     {},
     {{"SAPSYSTEMNAME", "PRD"}},
     {{'V', repeat('v', 300)}},
     0},
    {"JoinedLineOf500IsRefused", {"L(PRD)", kV489}, {}, {}, {}, 0, false, false},
    // qvnr3nfy: its own letters, no action items, no defaults.
    {"NotifyFields",
     {"R(JSMITH)", "T(Job failed)", "m(Disk full)", "A(X)", "L(PRD)"},
     {},
     {{"SAPSYSTEMNAME", "PRD"}},
     {{'R', "JSMITH"}, {'T', "Job failed"}, {'M', "Disk full"}, {'A', "X"}},
     0,
     true},
    {"NotifyRecipientFileNameCut", {"R(recipients.txt)"}, {}, {}, {{'R', "recipients.t"}}, 0, true},
    {"NotifyIgnoresExecuteLetters", {"J(JOB)", "W(Y)"}, {}, {}, {}, 0, true},
};

class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, SetsEnvironmentAndFields) {
  const Case& c = GetParam();
  // Clears the logon variables first, so that the case starts from its own "before" values alone.
  LogonEnv env;
  for (const auto& [name, value] : c.before) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<std::string> args = c.args;
  std::string program = c.notify ? "qvnr3nfy" : "qvnr3exe";
  // The pointers refer to the characters of program and args, so neither may change from here on.
  // The closing null copies what a real main receives and is left out of the count passed below.
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  UtilityFields fields(c.notify ? kNotifyParameters : kExecuteParameters);
  const bool accepted =
      ReadCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), program.c_str(),
                      c.notify ? LogonTarget::Process : LogonTarget::ProcessAndFramework, fields);
  // Runs after a refused line too. A refusal leaves the action count at 0, and the defaults are
  // given for one action, so the fields stay empty as the case expects.
  if (!c.notify) ApplyExecuteDefaults(fields);

  EXPECT_EQ(accepted, c.accepted);
  EXPECT_EQ(LogonEnv::current(), c.after);
  // Collects the non-empty fields of the whole parameter table, so a field filled by mistake fails
  // the comparison as much as a missing one.
  Fields got;
  for (const UtilityParameter& p : fields.parameters())
    if (fields.field(p.letter)[0] != '\0') got[p.letter] = fields.field(p.letter);
  EXPECT_EQ(got, c.fields);
  EXPECT_EQ(fields.actions, c.actions);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and made of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST(ReaderTokens, CutAtParenthesesWithEmptyPiecesDropped) {
  // Blanks stay in the pieces and empty pieces vanish, which is why empty parentheses shift the
  // pairs. KeyLetter then skips blanks, commas and quotes before the key and returns it in upper
  // case, or a null character when nothing is left.
  EXPECT_EQ(CutTokens(" J(x) A(y)"), (std::vector<std::string_view>{" J", "x", " A", "y"}));
  EXPECT_EQ(CutTokens("(()a))(b"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(KeyLetter(" ,'\"w"), 'W');
  EXPECT_EQ(KeyLetter(" ,' "), '\0');
}

TEST(ReaderSecrets, PasswordOfTheLogonListIsNeverTraced) {
  LogonEnv env;
  qvn::fw::SetTraceFile("");
  // Opens the trace wide enough that applying the list writes detail lines. The observer receives
  // them although the trace file name is empty.
  qvn::fw::SetTraceSpec("*=0x1ff");
  std::vector<std::string> lines;
  const int id =
      qvn::fw::AddTraceObserver([&](const qvn::fw::TraceRecord& r) { lines.push_back(r.text); });
  // The password is the eighth item, the position of SAPPASSWORD.
  ApplyLogonList(" L(PRD,h,00,gw,sv,100,DEMO,Sekr3tPw)", LogonTarget::ProcessAndFramework);
  // The observer holds a reference to the local vector, so it must be gone before the test
  // returns; a later trace line would otherwise write into a dead object.
  qvn::fw::RemoveTraceObserver(id);
  qvn::fw::SetTraceSpec("*=0x180");
  // Shows that the password was really taken from the list. Together with the check for at least
  // one line, this keeps the search below from passing because nothing happened.
  EXPECT_STREQ(std::getenv("SAPPASSWORD"), "Sekr3tPw");
  ASSERT_FALSE(lines.empty()) << "the detail trace shows what the list set";
  for (const std::string& l : lines) EXPECT_EQ(l.find("Sekr3tPw"), std::string::npos) << l;
}

TEST(ExitStatus, FollowsTheReturnCodeText) {
  // A status keeps 8 bits: every code above 255 is 255, never another
  // code (260 is not 4, "Some mail was not sent") nor success (256); a
  // negative one leaves as its low 8 bits unless they are zero.
  const std::pair<const char*, int> cases[] = {
      {"0000", 0},   {"0004", 4},   {"0012", 12},  {"0008", 8},  {"  7 ", 7},   {"0255", 255},
      {"0260", 255}, {"0256", 255}, {"0512", 255}, {"501", 255}, {"9999", 255}, {"-256", 255},
      {"-4", -4},    {"", 12},      {"abcd", 12},  {"12a", 12},  {"- 4", 12}};
  // Text that is not wholly a number gives 12, as "", "12a" and "- 4" show, while blanks around a
  // number are accepted: "  7 " gives 7.
  for (const auto& [text, status] : cases)
    EXPECT_EQ(ExitStatusOf(text), status) << '"' << text << '"';
}

}  // namespace
