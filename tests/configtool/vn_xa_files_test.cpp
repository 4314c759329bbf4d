// vn_xa's instance files: exact layouts, permissions, the round trip through
// -g, and failures of -p that must leave the earlier files as they were.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jfo_config.h"
#include "jfo_resource.h"
#include "vn_xa_fixture.h"

namespace vnxa_test {
namespace {

// Every setting given, with a logon group.
const char* const kFullStream =
    "# every setting\n"
    "[instance:P03]\n"
    "[section:OTHER]\n"
    "sap_clientno=999\n"
    "[section:SAPSETTINGS]\n"
    "sap_routestring=/H/router/S/3299\n"
    "sap_msgservice=3601\n"
    "sap_msgserver=msg1\n"
    "sap_logongroup=PUBLIC\n"
    "sap_userid=USER1\n"
    "sap_systemno3=03\n"
    "sap_systemno2=02\n"
    "sap_systemno=01\n"
    "sap_password=Pa ss=word\n"
    "sap_language=DE\n"
    "sap_gwservice3=sapgw03\n"
    "sap_gwservice2=sapgw02\n"
    "sap_gwservice=sapgw01\n"
    "sap_gwhost3=gw3\n"
    "sap_gwhost2=gw2\n"
    "sap_gwhost=gw1\n"
    "sap_hostname3=host3\n"
    "sap_hostname2=host2\n"
    "sap_hostname=host1\n"
    "sap_clientno=100\n"
    "[instance:P04]\n"
    "[section:SAPSETTINGS]\n"
    "sap_clientno=200\n";

std::string golden(const std::string& name) {
  return fileText(std::string(QVN_TEST_GOLDEN_DIR) + "/" + name);
}

TEST_F(VnXaTest, MainExampleMatchesTheGoldenFiles) {
  // The stream's only instance is P02, yet the files checked below carry P01: the part of the
  // argument before the hyphen names them.
  const Result r = run({"-p", "P01-host1:type1"}, kMainStream);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(tmpFile("P01")), golden("main.tmp"));
  EXPECT_EQ(readFile(dplyFile("P01")), golden("main.dply"));
  // The list is the directory's whole content, so a leftover sibling of either file would fail
  // here. It is sorted, and the dot sorts before the letter v.
  EXPECT_EQ(configEntries(), (std::vector<std::string>{".vn_P01.tmp", "vn_P01.dply"}));
}

// Blanks and tabs around "=" only separate: every setting still reaches both
// files, exactly as from the stream written without them.
TEST_F(VnXaTest, BlanksAroundTheEqualsSignChangeNothing) {
  const Result r = run({"-p", "P01-host1:type1"},
                       "[instance:P02]\n"
                       "[section:SAPSETTINGS]\n"
                       "sap_clientno = 800\n"
                       "  sap_hostname=host1 \n"
                       "sap_systemno\t=\t00\n"
                       "sap_userid =USER1\n"
                       "sap_password= Secret1\n"
                       "sap_language = EN\t\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(tmpFile("P01")), golden("main.tmp"));
  EXPECT_EQ(readFile(dplyFile("P01")), golden("main.dply"));
}

TEST_F(VnXaTest, EverySettingMatchesTheGoldenFiles) {
  // Without an MSN the files are named after the stream's first instance.
  const Result r = run({"-p"}, kFullStream);
  ASSERT_EQ(r.code, 0) << r.err;
  // The stream gives sap_clientno three times: 999 in section OTHER, 100 in P03's SAPSETTINGS and
  // 200 under P04. A change in which one is picked shows up as a difference from the golden text.
  EXPECT_EQ(readFile(tmpFile("P03")), golden("full.tmp"));
  EXPECT_EQ(readFile(dplyFile("P03")), golden("full.dply"));
  EXPECT_EQ(configEntries(), (std::vector<std::string>{".vn_P03.tmp", "vn_P03.dply"}));
}

// One row of the table: SingleSetting adds the settings to a stream that otherwise holds just
// sap_userid=U, sets PL_MXSLIST and looks for the texts in the files. A text of several lines also
// pins their order and that nothing stands between them.
struct Variation {
  const char* what;
  std::string settings;            // lines added to an instance's SAPSETTINGS
  std::optional<std::string> mxs;  // PL_MXSLIST (nullopt: unset)
  std::vector<std::string> inTmp;  // texts the temporary file holds
  std::vector<std::string> notInTmp;
  // A setting left out of the temporary file can still have an empty line here: without a language
  // the first holds no SAPLANGUAGE, the second has SAPLANGUAGE= with nothing after it.
  std::vector<std::string> inDply;  // texts the deploy file holds
};

// Has to stand before the table, whose rows join it to other text while they are built: these
// objects are initialised in the order of their definitions.
const std::string kRule = "# =============================================\n";
// One test per variation, so that they run side by side.
const std::vector<Variation> kVariations = {
    {"logon group with an empty message server",
     "sap_logongroup=GRP\n",
     "ip:mxs1",
     {"SAPUSER=U\nSAPLOGONGROUP=GRP\nSAPMSGSERVER=\nSAPMSGSERVICE=\nSAPROUTESTRING=\nHOSTNAME="
      "mxs1\n",
      "sap_userid=U\nsap_logongroup=GRP\nsap_msgserver=\nsap_msgservice=\nsap_routestring=\n"},
     {},
     {"SAPLOGONGROUP=GRP\nSAPMSGSERVER=\n"}},
    {"message server without a logon group",
     "sap_msgserver=ms1\n",
     "ip:mxs1",
     {"SAPUSER=U\nHOSTNAME=mxs1\n"},
     {"SAPMSGSERVER", "sap_msgserver", "SAPLOGONGROUP"},
     {"SAPLOGONGROUP=\nSAPMSGSERVER=ms1\n", "sap_msgserver=ms1\n"}},
    {"MXS list without a semicolon",
     "",
     "ip.pipe:mxs9",
     {"HOSTNAME=mxs9\n"},
     {},
     {"HOSTNAME=mxs9\n"}},
    {"MXS list with nothing after the colon",
     "",
     "ip.pipe:",
     {"SAPUSER=U\nHOSTNAME=\n"},
     {},
     {"HOSTNAME=\n"}},
    {"MXS list unset", "", std::nullopt, {"SAPUSER=U\nHOSTNAME=\n"}, {}, {"HOSTNAME=\n"}},
    {"MXS list without a colon", "", "mxs1", {"SAPUSER=U\nHOSTNAME=\n"}, {}, {"HOSTNAME=\n"}},
    {"MXS list with a line break",
     "",
     "ip:mxs1\nSAPTRACE=1;x",
     {"HOSTNAME=mxs1\n" + kRule},
     {"SAPTRACE=1"},
     {"HOSTNAME=mxs1\n" + kRule}},
    {"second gateway only",
     "sap_gwhost2=gw2\nsap_gwservice2=sapgw02\n",
     "ip:mxs1",
     {kRule + "# Optional Parameters\n" + kRule +
          "SAPGATEWAY2=gw2\nSAPGATEWAYSERVICE2=sapgw02\nSAPCLOSERFC=0\n",
      "sap_gwhost2=gw2\nsap_gwservice2=sapgw02\nsap_SID=P01\n"},
     {"SAPGATEWAY=", "SAPGATEWAY3"},
     {"SAPGATEWAY=\nSAPGATEWAY2=gw2\nSAPGATEWAY3=\nSAPGATEWAYSERVICE=\nSAPGATEWAYSERVICE2="
      "sapgw02\n"}},
    // Blanks at the ends of a value only separate it from "=" and the line end.
    {"values are copied as the stream gives them",
     "sap_hostname= h o \"st\" \n",
     "ip:mxs1",
     {"SAPHOST=h o \"st\"\n"},
     {},
     {"sap_hostname=h o \"st\"\n"}},
    {"no language",
     "",
     "ip:mxs1",
     {"SAPCLOSERFC=0\nSAPNOLOGONPARMS=1\nSAPTRACE=0\n"},
     {"SAPLANGUAGE", "sap_language"},
     {"SAPCLOSERFC=0\nSAPLANGUAGE=\nSAPNOLOGONPARMS=1\n"}},
};

class SingleSetting : public VnXaTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SingleSetting, Variation) {
  const Variation& v = kVariations[GetParam()];
  Options o;
  // The instance is X, but the argument below makes it P01, as the row for the second gateway
  // expects with sap_SID=P01. The row's lines end up in SAPSETTINGS since that section is the last
  // one opened.
  o.input = "[instance:X]\n[section:SAPSETTINGS]\nsap_userid=U\n" + v.settings;
  o.env["PL_MXSLIST"] = v.mxs;
  const Result r = run({"-p", "P01-h:t"}, o);
  ASSERT_EQ(r.code, 0) << v.what << ": " << r.err;
  const std::string tmp = readFile(tmpFile("P01"));
  const std::string dply = readFile(dplyFile("P01"));
  for (const std::string& text : v.inTmp)
    EXPECT_NE(tmp.find(text), std::string::npos) << v.what << "\n" << tmp;
  for (const std::string& text : v.notInTmp)
    EXPECT_EQ(tmp.find(text), std::string::npos) << v.what << "\n" << tmp;
  for (const std::string& text : v.inDply)
    EXPECT_NE(dply.find(text), std::string::npos) << v.what << "\n" << dply;
  // The MXS list with a line break could bring in this text as a line of its own. notInTmp covers
  // only the temporary file, so the deploy file is checked here, for each row.
  EXPECT_EQ(dply.find("SAPTRACE=1"), std::string::npos) << v.what;
}

// Range leaves out its upper end, so the indexes run from 0 to the last row and a new row gets its
// test without a change here.
INSTANTIATE_TEST_SUITE_P(Table, SingleSetting,
                         ::testing::Range<std::size_t>(0, kVariations.size()));

TEST_F(VnXaTest, EmptyInstanceNameLeavesItsLinesOutOfTheTemporaryFile) {
  // Nothing stands before the hyphen, so the instance name is empty and the files become .vn_.tmp
  // and vn_.dply.
  ASSERT_EQ(run({"-p", "-host1:type1"}, kMainStream).code, 0);
  const std::string tmp = readFile(tmpFile(""));
  EXPECT_EQ(tmp.find("SAPSYSTEMNAME"), std::string::npos);
  EXPECT_EQ(tmp.find("sap_SID"), std::string::npos);
  const std::string dply = readFile(dplyFile(""));
  // The deploy file keeps both lines with an empty value. The line breaks around the text make
  // sure that the whole line is matched, not the end of a longer key or the start of a value.
  EXPECT_NE(dply.find("\nSAPSYSTEMNAME=\n"), std::string::npos);
  EXPECT_NE(dply.find("\nsap_SID=\n"), std::string::npos);
}

TEST_F(VnXaTest, NameFromTheMsnSettingsFromTheFirstInstance) {
  ASSERT_EQ(run({"-p", "P01-x:y"}, kMainStream).code, 0);
  EXPECT_EQ(configEntries(), (std::vector<std::string>{".vn_P01.tmp", "vn_P01.dply"}));
  const std::string tmp = readFile(tmpFile("P01"));
  EXPECT_NE(tmp.find("\nSAPSYSTEMNAME=P01\n"), std::string::npos);
  EXPECT_NE(tmp.find("\nsap_SID=P01\n"), std::string::npos);
  EXPECT_NE(tmp.find("\nSAPUSER=USER1\n"), std::string::npos);
  EXPECT_EQ(tmp.find("P02"), std::string::npos);
}

TEST_F(VnXaTest, FilesAreOwnerOnlyWhateverWasThereBefore) {
  // These modes are looser than the wanted 0600: a program that just truncated and rewrote the
  // files would leave them at 0644 and 0666.
  writeFile(tmpFile("P01"), "old\n", 0644);
  writeFile(dplyFile("P01"), "old\n", 0666);
  Options o;
  o.input = kMainStream;
  // With no umask bits to help, the 0600 below has to come from the mode the program itself asks
  // for or sets.
  o.umask = 0;
  ASSERT_EQ(run({"-p", "P01-h:t"}, o).code, 0);
  EXPECT_EQ(fileMode(tmpFile("P01")), 0600);
  EXPECT_EQ(fileMode(dplyFile("P01")), 0600);
  EXPECT_EQ(readFile(tmpFile("P01")), golden("main.tmp"));
}

TEST_F(VnXaTest, GetIsTheRoundTripOfPut) {
  // A long comment makes the stream span many reads.
  const std::string stream = "# " + std::string(5000, 'c') + "\n" + kFullStream;
  ASSERT_EQ(run({"-p", "P01-h:t"}, stream).code, 0);
  const Result r = run({"-g", "P01-h:t"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  JFO::AgentConfig back;
  std::string error;
  ASSERT_TRUE(JFO::ConfigParser::parseConfigFromStream(r.out, back, &error)) << error << "\n"
                                                                             << r.out;
  ASSERT_EQ(back.getInstanceNames().size(), 1u);
  EXPECT_EQ(back.getInstanceNames()[0], "P01");
  const JFO::ConfigSection* got = back.getInstance("P01")->getSection("SAPSETTINGS");
  ASSERT_NE(got, nullptr);

  // Every line of the temporary file comes back, in its order.
  const JFO::ResourceBundle file(tmpFile("P01"), '#');
  const JFO::Array<std::string> fileKeys = file.getKeys();
  const JFO::Array<std::string> gotKeys = got->getKeys();
  // Has to stop the test when the counts differ, as the loop indexes both arrays up to the size of
  // one.
  ASSERT_EQ(gotKeys.size(), fileKeys.size());
  for (std::size_t i = 0; i < fileKeys.size(); ++i) {
    const std::string& key = fileKeys[i];
    EXPECT_EQ(gotKeys[i], key);
    std::string value;
    got->getEntryValue(key, value);
    EXPECT_EQ(value, *file.getValue(key)) << key;
  }
  // And the stream's settings keep their values under their own keys.
  JFO::AgentConfig sent;
  ASSERT_TRUE(JFO::ConfigParser::parseConfigFromStream(kFullStream, sent));
  const JFO::ConfigSection* original = sent.getInstance("P03")->getSection("SAPSETTINGS");
  for (const std::string& key : original->getKeys()) {
    std::string want, have;
    original->getEntryValue(key, want);
    EXPECT_TRUE(got->getEntryValue(key, have)) << key;
    EXPECT_EQ(have, want) << key;
  }
  // The sent stream has no sap_SID: -p puts it in from the argument, so the loop above does not
  // cover it.
  std::string sid;
  got->getEntryValue("sap_SID", sid);
  EXPECT_EQ(sid, "P01");
}

TEST_F(VnXaTest, GetReadsAHandWrittenFile) {
  // In these lines the word export goes, with or without a blank after it. The one or two quotes
  // that are all of ONE and TWO stay as they are. The longer values lose the quote at their start
  // and, if there is one, at their end: the three quotes of THREE become one, and LEAD becomes
  // abc.
  writeFile(tmpFile("P01"),
            "# by hand\n"
            "export SAPUSER=\"USER1\"\n"
            "SAPHOST=host1\n"
            "EMPTY=\n"
            "TWO=\"\"\n"
            "ONE=\"\n"
            "THREE=\"\"\"\n"
            "  SAPCLIENT = 800\n"
            "exportSAPLANGUAGE=EN\n"
            "LEAD=\"abc\n",
            0600);
  const Result r = run({"-g", "P01-h:t"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The key SAPCLIENT loses the blanks around it, but its value keeps the one after the equals
  // sign. The comment line is dropped and the entries stay in file order.
  EXPECT_EQ(r.out,
            "[instance:P01]\n[section:SAPSETTINGS]\nSAPUSER=USER1\nSAPHOST=host1\nEMPTY=\nTWO="
            "\"\"\nONE=\"\n"
            "THREE=\"\nSAPCLIENT= 800\nSAPLANGUAGE=EN\nLEAD=abc\n");
}

TEST_F(VnXaTest, GetRefusesAMalformedFile) {
  writeFile(tmpFile("P01"), "SAPHOST=host1\nno equals sign\n", 0600);
  Result r = run({"-g", "P01-h:t"});
  // The first line of the file is good, so an empty output shows that nothing is printed before
  // the bad line is found.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      expand(
          "Error line(871): Caught exception while reading agent config file[{config}.vn_P01.tmp]: "
          "{config}.vn_P01.tmp, line 2: no \"=\" after the key\n"));
  EXPECT_EQ(r.code, 4);
  // Entries the stream cannot carry are told, and the value is never shown.
  const struct {
    const char* file;
    const char* err;
  } cases[] = {
      {"SAPHOST=host1\nexport=Secret1\n",
       "Error line(878): Cannot carry key [export] of agent config file[{config}.vn_P01.tmp] in a "
       "config stream: "
       "nothing is left of the key after \"export\"\n"},
      {"SAPHOST=host1\nSAPPASSWORD=Sec\rret1\n",
       "Error line(878): Cannot carry key [SAPPASSWORD] of agent config file[{config}.vn_P01.tmp] "
       "in a config "
       "stream: its value holds a line break or a NUL byte\n"},
      {"SAPHOST=host1\nexport [k=Secret1\n",
       "Error line(878): Cannot carry key [export [k] of agent config file[{config}.vn_P01.tmp] in "
       "a config stream: "
       "the stream cannot carry the key\n"},
  };
  // Each row starts with a good SAPHOST line and still expects no output. The code is 6, where the
  // malformed file above gave 4: here the file was read, but one entry does not fit into a stream.
  for (const auto& c : cases) {
    writeFile(tmpFile("P01"), c.file, 0600);
    r = run({"-g", "P01-h:t"});
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(r.err, expand(c.err)) << c.file;
    EXPECT_EQ(r.code, 6) << c.file;
  }
}

// The agent's readers refuse what is not a regular file; so does -g, at once,
// where reading a FIFO would wait for a writer for ever.
TEST_F(VnXaTest, GetRefusesAFifo) {
  // No process opens the other end, so a plain open for reading would block until the alarm set in
  // run() ends the child, leaving the code at -1.
  ASSERT_EQ(mkfifo(tmpFile("P01").c_str(), 0600), 0);
  Options o;
  o.env["QVN_FW_LOGFILE"] = dir_ + "/log";
  const Result r = run({"-g", "P01-h:t"}, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      expand(
          "Error line(871): Caught exception while reading agent config file[{config}.vn_P01.tmp]: "
          "cannot open {config}.vn_P01.tmp: not a regular file (a FIFO, device or directory is "
          "refused)\n"));
  EXPECT_EQ(r.code, 4);
}

// -p failures after an earlier good run: the earlier files stay as they were,
// no temporary sibling is left behind and the command does not run again.
class PutFailureTest : public VnXaTest {
 protected:
  // The base has to go first: it makes the directories that the run writes to. The state is saved
  // only after that run succeeded, so the tests compare with what a good run left.
  void SetUp() override {
    VnXaTest::SetUp();
    ASSERT_EQ(run({"-p", "P01-h:t"}, kMainStream).code, 0);
    tmpBefore_ = readFile(tmpFile("P01"));
    dplyBefore_ = readFile(dplyFile("P01"));
    recordBefore_ = record();
  }
  void expectNothingLost(const char* what) {
    EXPECT_EQ(readFile(tmpFile("P01")), tmpBefore_) << what;
    EXPECT_EQ(readFile(dplyFile("P01")), dplyBefore_) << what;
    EXPECT_EQ(configEntries(), (std::vector<std::string>{".vn_P01.tmp", "vn_P01.dply"})) << what;
    EXPECT_EQ(record(), recordBefore_) << what;
  }
  std::string tmpBefore_, dplyBefore_, recordBefore_;
};

// A valid stream whose user differs from USER1 in kMainStream: a run that replaced a file after
// all would change its text, and a failure cannot be blamed on the stream.
const char* const kOtherStream = "[instance:P01]\n[section:SAPSETTINGS]\nsap_userid=OTHER\n";

TEST_F(PutFailureTest, BrokenOrUnusableStreams) {
  struct Case {
    const char* what;
    std::string stream;
    std::string err;
    int code;
  };
  // The cases share the files of one good run, so a case that damages them makes the later ones
  // fail too. Code 6 goes with the stream that parsed but lacks the section, code 4 with those
  // that did not parse.
  for (const Case& c : {
           Case{"missing section", "[instance:P01]\n[section:OTHER]\nsap_userid=OTHER\n",
                "Error line(654): Could not find config section to persist: SAPSETTINGS\n", 6},
           // The parser's line and reason follow the error line, never a value.
           Case{"line break in a value",
                "[instance:P01]\n[section:SAPSETTINGS]\nsap_password=Secret\r1\n",
                "Error line(688): Error parsing config stream\n"
                "Reason: line 3: a line break inside a line\n",
                4},
           Case{"a key twice",
                "[instance:P01]\n[section:SAPSETTINGS]\nsap_password=Secret1\n"
                "sap_password=Secret2\n",
                "Error line(688): Error parsing config stream\n"
                "Reason: line 4: key \"sap_password\" given twice in its section\n",
                4},
           Case{"no instance", "# nothing\n",
                "Error line(688): Error parsing config stream\n"
                "Reason: the stream holds no instance\n",
                4},
           Case{"cut short", "[instance:P01]\n[section:SAPSETTINGS\n",
                "Error line(688): Error parsing config stream\n"
                "Reason: line 2: a header without its closing \"]\"\n",
                4},
       }) {
    const Result r = run({"-p", "P01-h:t"}, c.stream);
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.err.find("Secret"), std::string::npos) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    expectNothingLost(c.what);
  }
}

TEST_F(PutFailureTest, UnwritableDirectory) {
  // Only root needs the way in: without root, run() does not switch users, and the test goes on as
  // the current user.
  if (geteuid() == 0 && !nobodyCanEnterScratch())
    GTEST_SKIP() << "uid 65534 cannot enter the scratch directory " << dir_;
  ASSERT_EQ(chmod(configDir().c_str(), 0555), 0);
  Options o;
  o.input = kOtherStream;
  o.asNobody = true;  // root could write anyway
  o.env["QVN_FW_TRACEFILE"] = "";
  const Result r = run({"-p", "P01-h:t"}, o);
  // Both files are named, so the program still tries the second after the first could not be
  // opened.
  EXPECT_EQ(r.err, expand("Error line(742): Error opening file, {config}.vn_P01.tmp, in write "
                          "mode: Permission denied\n"
                          "Error line(743): Error opening file, {config}vn_P01.dply, in write "
                          "mode: Permission denied\n"));
  EXPECT_EQ(r.code, 6);
  ASSERT_EQ(chmod(configDir().c_str(), 0755), 0);
  expectNothingLost("unwritable directory");
}

TEST_F(PutFailureTest, WriteFailsHalfway) {
  Options o;
  o.input = kOtherStream;
  // The limit holds for each file the child writes, also the one that catches its stderr, so the
  // expected message has to stay within 200 bytes with the directory's path in it.
  o.fileSizeLimit = 200;  // both files are longer
  o.env["QVN_FW_TRACEFILE"] = "";
  const Result r = run({"-p", "P01-h:t"}, o);
  // run() ignores SIGXFSZ when a limit is set, so the write returns an error instead of the signal
  // killing the child. Unlike the failure to open, just the first file is reported.
  EXPECT_EQ(r.err,
            expand("Error line(751): Error writing file, {config}.vn_P01.tmp: File too large\n"));
  EXPECT_EQ(r.code, 6);
  expectNothingLost("write failure");
}

}  // namespace
}  // namespace vnxa_test
