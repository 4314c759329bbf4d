// vn_xa's command line: argument vectors to standard output, standard error
// and exit status; removal; the configuration command; the trace.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "vn_xa_fixture.h"

namespace vnxa_test {
namespace {

// Each test runs vn_xa through the fixture's run() and compares the Result with literal text, so
// rewording a message or changing its number in vn_xa means changing it here too. Calls that need
// no preparation are rows of one table behind a parameterized test. The tests after it set up
// their own environment, home directory or sequence of runs, and also look at the files left
// behind, the recorded call of the configuration command and the trace.
const std::string kUsage =
    "Usage (where MSN is the Managed System Name):\n"
    "  -p <MSN>  #Sets the config for the given instance. <MSN> can be left blank\n"
    "            #for a single instance agent, or when creating a new agent instance\n"
    "  -g <MSN>  #Gets the config for the given instance. <MSN> can be empty for\n"
    "            #single instance or default instance.\n"
    "  -r <MSN>  #Removes the configuration for the given agent instance\n"
    "  -i <MSN>  #Returns the agent's instance name from the given MSN. This can be\n"
    "            #used to start/stop agent instances. Agents that do not support\n"
    "            #multiple instances return nothing.\n";

// Exactly 32 characters, which -i accepts whole as an instance name although it has neither hyphen
// nor colon. The table also tries 31 (k32.substr(1)) and 33 (k32 + "6"), and both are refused with
// status 2.
const std::string k32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// One row: arguments and standard input, then what must come out. Both output texts are compared
// whole, so an empty string demands silence on that stream.
struct Case {
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;  // {home} and {config} stand for the directories
  // In the table 1 goes with wrong usage, 2 with a refused MSN, 3 with a failed removal, 4 with a
  // file or stream that cannot be read and 6 with a missing section. A message alone does not mean
  // failure: "-i P01-host1" complains and still ends with 0.
  int code;
};

// One test per argument vector, so that they run side by side.
const std::vector<Case> kCases = {
    {{}, "", "", kUsage, 1},
    {{"-i", "P01-a:b", "extra"}, "", "", kUsage, 1},
    {{"p"}, "", "", kUsage, 1},
    {{"-pp"}, "", "", kUsage, 1},
    {{"", "P01-a:b"}, "", "", kUsage, 1},
    {{"-x"}, "", "", "Unknown switch: -x.\n", 1},
    {{"-x", "P01-a:b"}, "", "", "Unknown switch: -x.\n", 1},
    {{"-P", "P01-a:b"}, "", "", "Unknown switch: -P.\n", 1},
    // Only the second character selects the action.
    {{"xi", "P01-h:t"}, "", "P01\n", "", 0},
    {{"xg"}, "", "", "", 0},
    // -i
    {{"-i", "P01-host1:type1"}, "", "P01\n", "", 0},
    {{"-i", "P01-host1:a:b"}, "", "P01\n", "", 0},
    {{"-i", "-host1:x"}, "", "\n", "", 0},
    {{"-i", "P01-host1"},
     "",
     "P01\n",
     "Error line(206): Invalid MSN format - MSN contains only a single colon: P01-host1\n",
     0},
    {{"-i", "P01-"},
     "",
     "P01\n",
     "Error line(209): Invalid MSN format - MSN consists of the SUBSYSTEM_ID: P01-\n",
     0},
    {{"-i", "ABC"},
     "",
     "",
     "Error line(217): Invalid MSN format: ABC\nError line(244): Invalid format for MSN: ABC.\n",
     2},
    {{"-i", k32},
     "",
     k32 + "\n",
     "Error line(194): Invalid MSN format - MSN does not contain any colons, consists only of "
     "SUBSYSTEM_ID: " +
         k32 + "\n",
     0},
    {{"-i", k32.substr(1)},
     "",
     "",
     "Error line(217): Invalid MSN format: " + k32.substr(1) +
         "\nError line(244): Invalid format for MSN: " + k32.substr(1) + ".\n",
     2},
    {{"-i", k32 + "6"},
     "",
     "",
     "Error line(217): Invalid MSN format: " + k32 +
         "6\nError line(244): Invalid format for MSN: " + k32 + "6.\n",
     2},
    {{"-i"}, "", "", "Error line(244): Invalid format for MSN: .\n", 2},
    {{"-i", ""}, "", "", "Error line(244): Invalid format for MSN: .\n", 2},
    // Instance names are kept to letters, digits and _.:@+.
    {{"-i", "P.0:1@x+y_Z-h:t"}, "", "P.0:1@x+y_Z\n", "", 0},
    {{"-i", "P 01-h:t"}, "", "", "Error line(244): Invalid format for MSN: P 01-h:t.\n", 2},
    {{"-i", "../x-h:t"}, "", "", "Error line(244): Invalid format for MSN: ../x-h:t.\n", 2},
    {{"-i", "a;id-h:t"}, "", "", "Error line(244): Invalid format for MSN: a;id-h:t.\n", 2},
    {{"-i", "$(id)-h:t"}, "", "", "Error line(244): Invalid format for MSN: $(id)-h:t.\n", 2},
    {{"-i", "abcdefghijklmnopqrstuvwxyz/12345"},
     "",
     "",
     "Error line(244): Invalid format for MSN: abcdefghijklmnopqrstuvwxyz/12345.\n",
     2},
    // -r
    {{"-r"}, "", "", "Error line(288): Invalid format for MSN: .\n", 2},
    {{"-r", ""}, "", "", "Error line(288): Invalid format for MSN: .\n", 2},
    {{"-r", "ABC"},
     "",
     "",
     "Error line(217): Invalid MSN format: ABC\nError line(288): Invalid format for MSN: ABC.\n",
     2},
    {{"-r", "P01-h:t"}, "", "", "Error line(275): Unable to delete file: {config}.vn_P01.tmp\n", 3},
    // -g
    {{"-g"}, "", "", "", 0},
    {{"-g", ""}, "", "", "", 0},
    {{"-g", "ABC"},
     "",
     "",
     "Error line(217): Invalid MSN format: ABC\nError line(885): Invalid format for MSN: ABC.\n",
     2},
    {{"-g", "../P01-h:t"}, "", "", "Error line(885): Invalid format for MSN: ../P01-h:t.\n", 2},
    {{"-g", "P01-h:t"},
     "",
     "",
     "Error line(871): Caught exception while reading agent config file[{config}.vn_P01.tmp]: "
     "cannot open "
     "{config}.vn_P01.tmp: No such file or directory\n",
     4},
    // -p
    {{"-p", "ABC"},
     kMainStream,
     "",
     "Error line(217): Invalid MSN format: ABC\nError line(719): Invalid format for MSN: ABC.\n",
     2},
    // The error line as it stands, then where and why on a line of its own.
    {{"-p"},
     "",
     "",
     "Error line(688): Error parsing config stream\nReason: the stream holds no instance\n",
     4},
    {{"-p", "P01-h:t"},
     "# no instance\n",
     "",
     "Error line(688): Error parsing config stream\nReason: the stream holds no instance\n",
     4},
    {{"-p"},
     "not a stream\n",
     "",
     "Error line(688): Error parsing config stream\n"
     "Reason: line 1: neither a header, a comment nor key=value\n",
     4},
    {{"-p"},
     "[instance:../../etc/x]\n[section:SAPSETTINGS]\n",
     "",
     "Error line(719): Invalid format for MSN: ../../etc/x.\n",
     2},
    {{"-p"},
     "[instance:A]\n[section:OTHER]\n",
     "",
     "Error line(654): Could not find config section to persist: SAPSETTINGS\n",
     6},
};

// The parameter is an index into kCases, so a test carries the number of its row: /0 is the call
// without arguments, and a row inserted in the middle renumbers those after it.
class ArgumentVector : public VnXaTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ArgumentVector, OutputErrorAndExitStatus) {
  const Case& c = kCases[GetParam()];
  // The brackets keep empty arguments visible in a failure: {"", "P01-a:b"} is shown as []
  // [P01-a:b].
  std::string shown;
  for (const std::string& a : c.args) shown += " [" + a + "]";
  const Result r = run(c.args, c.input);
  EXPECT_EQ(r.out, c.out) << shown;
  // The directories are not known when the table is built, so the placeholders can only be filled
  // in here.
  EXPECT_EQ(r.err, expand(c.err)) << shown;
  EXPECT_EQ(r.code, c.code) << shown;
  // None of these writes an instance file or runs the command.
  EXPECT_TRUE(configEntries().empty()) << shown;
  EXPECT_EQ(record(), "") << shown;
}

// Range leaves out its end, so the indexes stop at size() - 1 and a new row is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Table, ArgumentVector, ::testing::Range<std::size_t>(0, kCases.size()));

// An unset variable and an empty one must behave alike. The message is the same for all three
// actions, but the status tells them apart: 3 for -r, 4 for -g, 6 for -p.
TEST_F(VnXaTest, UnknownHomeDirectory) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Options o;
    o.env["VARNELLHOME"] = home;
    const std::string both =
        "Error line(321): VARNELLHOME is not defined\nError line(340): VARNELLHOME is not "
        "defined\n";
    Result r = run({"-r", "P01-h:t"}, o);
    EXPECT_EQ(r.err, both);
    EXPECT_EQ(r.code, 3);
    r = run({"-g", "P01-h:t"}, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, both);
    EXPECT_EQ(r.code, 4);
    // An empty stream is itself an error for -p, with status 4, so a good one is given to leave
    // the home directory as the only thing wrong.
    o.input = kMainStream;
    r = run({"-p", "P01-h:t"}, o);
    EXPECT_EQ(r.err, both);
    EXPECT_EQ(r.code, 6);
  }
}

// Errors are traced, but a command-line tool run without a trace setting
// leaves no file in the directory it runs in.
TEST_F(VnXaTest, ErrorsLeaveNoFileInTheWorkingDirectory) {
  // A fresh directory, so whatever is found in it at the end was left by the two runs below.
  const std::string work = dir_ + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  Options o;
  o.cwd = work;
  o.env["QVN_FW_TRACEFILE"] = std::nullopt;
  o.env["VARNELLHOME"] = std::nullopt;
  Result r = run({"-g", "P01-h:t"}, o);
  // The status shows that the run did fail and so had an error to trace; without that, an empty
  // directory would prove nothing.
  EXPECT_EQ(r.code, 4) << r.err;
  // A missing home directory can also end -p with 6, so it is put back to make the missing section
  // the cause.
  o.env["VARNELLHOME"] = home_;
  o.input = "[instance:A]\n[section:OTHER]\n";
  r = run({"-p"}, o);
  EXPECT_EQ(r.code, 6) << r.err;
  std::vector<std::string> left;
  if (DIR* d = opendir(work.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        left.push_back(e->d_name);
    closedir(d);
  }
  // Comparing with an empty vector, rather than testing empty(), prints the names of the stray
  // files on failure.
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(VnXaTest, RemoveDeletesOnlyTheTemporaryFile) {
  ASSERT_EQ(run({"-p", "P01-h:t"}, kMainStream).code, 0);
  // fileMode gives -1 for a file that is not there. The file has to exist first, or the same check
  // after -r would pass without anything having been removed.
  ASSERT_NE(fileMode(tmpFile("P01")), -1);
  Result r = run({"-r", "P01-h:t"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(fileMode(tmpFile("P01")), -1);
  EXPECT_NE(fileMode(dplyFile("P01")), -1);
  // The first removal took the file away, so a second one has nothing to delete and reports it.
  r = run({"-r", "P01-h:t"});
  EXPECT_EQ(r.err, expand("Error line(275): Unable to delete file: {config}.vn_P01.tmp\n"));
  EXPECT_EQ(r.code, 3);
}

TEST_F(VnXaTest, RunsTheConfigurationCommandOnTheTemporaryFile) {
  Options o;
  o.input = kMainStream;
  o.env["QVN_FW_TRACE"] = "qvn_xa=0x01";
  const Result r = run({"-p", "P01-host1:type1"}, o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");  // the command's own output is not passed on
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(record(), expand("VarnellConfig [-A] [-o] [P01] [-p] [{config}.vn_P01.tmp] [vn]\n"));
  // The traced line has two blanks after -A, yet the record above shows no empty argument there:
  // the text is for reading and is not what gets split into arguments.
  EXPECT_NE(
      trace().find(expand(
          "command line contents: {home}bin/VarnellConfig -A  -o P01 -p {config}.vn_P01.tmp vn\n")),
      std::string::npos)
      << trace();
}

TEST_F(VnXaTest, CommandExitCodeBecomesTheExitStatus) {
  Options o;
  o.input = kMainStream;
  // Makes the fixture's command exit with 3. The later runs pass only the stream, not these
  // options, so the setting does not reach them.
  o.env["QVN_VARNELLCONFIG_EXIT"] = "3";
  Result r = run({"-p", "P01-h:t"}, o);
  EXPECT_EQ(r.code, 3);
  // The instance file stays in place although the command failed.
  EXPECT_NE(fileMode(tmpFile("P01")), -1);

  // A command that is there but cannot be run: -1, seen as 255.
  ASSERT_EQ(unlink((home_ + "bin/VarnellConfig").c_str()), 0);
  // Mode 0644 has no execute permission, so the file exists but cannot be started.
  writeFile(home_ + "bin/VarnellConfig", "not a program\n", 0644);
  r = run({"-p", "P01-h:t"}, kMainStream);
  // Only the low eight bits of an exit status survive, which turns -1 into 255.
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "");

  // No command at all: the files are written and -p succeeds.
  ASSERT_EQ(unlink((home_ + "bin/VarnellConfig").c_str()), 0);
  // The earlier runs left this file; it is deleted so that finding it below proves the last run
  // wrote it.
  ASSERT_EQ(unlink(tmpFile("P01").c_str()), 0);
  r = run({"-p", "P01-h:t"}, kMainStream);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(fileMode(tmpFile("P01")), -1);
  EXPECT_EQ(record(), "VarnellConfig [-A] [-o] [P01] [-p] [" + tmpFile("P01") +
                          "] [vn]\n");  // the first run only
}

TEST_F(VnXaTest, CommandArgumentsStayWholeWithoutAShell) {
  // A home directory with a blank and shell characters in its name, and an
  // empty instance name: each still reaches the command as one argument.
  const std::string odd = dir_ + "/my home;$(id)/";
  ASSERT_EQ(rename(home_.c_str(), odd.c_str()), 0);
  // The helpers build their paths from home_, so it has to follow the rename.
  home_ = odd;
  // Nothing stands before the hyphen, so the instance name is empty: the command gets [] and the
  // file is called .vn_.tmp.
  ASSERT_EQ(run({"-p", "-host1:type1"}, kMainStream).code, 0);
  EXPECT_EQ(record(), "VarnellConfig [-A] [-o] [] [-p] [" + configDir() + ".vn_.tmp] [vn]\n");
}

TEST_F(VnXaTest, PasswordNeverReachesTheTrace) {
  Options o;
  o.input = kMainStream;
  o.env["QVN_FW_TRACE"] = "qvn_xa=0x1ff";
  ASSERT_EQ(run({"-p", "P01-h:t"}, o).code, 0);
  ASSERT_EQ(run({"-g", "P01-h:t"}, o).code, 0);
  o.input = "[instance:A]\n[section:SAPSETTINGS]\nsap_password=Secret1\rx\n";
  ASSERT_EQ(run({"-p", "P01-h:t"}, o).code, 4);
  // One trace holds all three runs. The texts that must be present are checked first, since an
  // empty trace would also be free of the password.
  const std::string t = trace();
  EXPECT_NE(t.find("Stream contents: [instance:P02]"), std::string::npos) << t;
  EXPECT_NE(t.find("sap_password=*********"), std::string::npos) << t;
  EXPECT_NE(t.find("line 3: a line break inside a line"), std::string::npos) << t;
  EXPECT_EQ(t.find("Secret1"), std::string::npos) << t;
}

// A line the parser refuses is traced before it is refused: its value is
// masked as the value of a well-formed password line is.
TEST_F(VnXaTest, RefusedLinesReachTheTraceMasked) {
  Options o;
  o.env["QVN_FW_TRACE"] = "qvn_xa=0x1ff";
  // The name is spoiled in a different way each time: a carriage return after or inside it, a
  // blank before "#", or no name at all. The value must be masked even where the name is not
  // recognizable.
  for (const char* line : {"sap_password\r=Secret2", "sap_password \r=Secret2",
                           " #sap_password=Secret2", "=Secret2", "sap_pass\rword=Secret2"}) {
    o.input = std::string("[instance:A]\n[section:SAPSETTINGS]\n") + line + "\n";
    EXPECT_EQ(run({"-p", "P01-h:t"}, o).code, 4) << line;
  }
  // Blanks and tabs around the name are allowed, so this line is accepted; masking has to see past
  // them too.
  o.input = "[instance:A]\n[section:SAPSETTINGS]\n sap_password\t= Secret2\n";
  EXPECT_EQ(run({"-p", "P01-h:t"}, o).code, 0);
  const std::string t = trace();
  EXPECT_NE(t.find("Stream contents: [instance:A]"), std::string::npos) << t;
  EXPECT_EQ(t.find("Secret2"), std::string::npos) << t;
}

}  // namespace
}  // namespace vnxa_test
