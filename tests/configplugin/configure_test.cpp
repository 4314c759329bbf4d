// The configure and removal flows over fake seams: load with defaults and
// limits, the password forms, save, Cancel, removal and the marker file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fakes.h"
#include "qvnproc.h"
#include "tempdir.h"
#include "zep.h"
#include "zeppasswords.h"

namespace qvn::conf {
namespace {

using namespace testing;

// Drives InitExit over in-memory fakes and checks what it leaves in the registry, the marker file,
// the messages and the settings handed to the dialog. Mode 0 loads the stored values, runs the
// dialog and saves after OK; the non-zero modes tried here delete the values. The task and version
// in the identity file select the registry key, so kKey has to match the PRD and V610 that the
// fixture writes. A test seeds the registry or sets a failure, calls InitExit, then reads the
// fakes back. The last tests take WriteIniValue alone and the framework's real encryption.
const std::string kKey = "SOFTWARE\\Varnell\\QVN\\V610\\PRD\\Environment";

class Configure : public ::testing::Test {
 protected:
  Configure() {
    identity = dir.file("identity.ini", "[Identity]\nZorTask=PRD\nZorVers=V610\n");
    host.directory = dir.path;
  }
  // The services work on the fixture's own fakes, not on copies, so a test can prepare them before
  // the call and inspect them after it.
  PluginServices services(std::string defaultPassword = "") {
    return PluginServices{registry, passwords, dialog, messages, host, std::move(defaultPassword)};
  }
  int configure(const std::string& defaultPassword = "") {
    return InitExit(services(defaultPassword), 0, identity.c_str());
  }
  // Writes into the fake's map directly, so seeding leaves no entry in registry.calls and
  // callsOf() shows the plug-in's work alone.
  void store(const std::string& name, const std::string& text) {
    registry.keys[kKey][name] = text + '\0';
  }
  std::string value(const std::string& name) const { return registry.text(kKey, name); }
  // Keeps the order of the calls and strips the kind: "set SAPUSER" becomes "SAPUSER". The blank
  // belongs to the comparison, so a kind that is merely the beginning of another does not match.
  std::vector<std::string> callsOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& c : registry.calls)
      if (c.rfind(kind + " ", 0) == 0) out.push_back(c.substr(kind.size() + 1));
    return out;
  }

  TempDir dir;
  std::string identity;
  FakeRegistry registry;
  FakePasswords passwords;
  FakeDialog dialog;
  FakeMessages messages;
  FakeHost host;
};

TEST_F(Configure, DefaultsAreShownAndSaved) {
  EXPECT_EQ(configure("Init1"), 0);
  const InstanceSettings& s = dialog.seen;
  EXPECT_EQ(s.identifier, "PRD");
  EXPECT_EQ(s.hostName[0], "winhost01");
  EXPECT_EQ(s.systemNumber[0], "00");
  EXPECT_EQ(s.clientNumber, "000");
  EXPECT_EQ(s.userId, "VANTOR_AGENT");
  EXPECT_EQ(s.logonLanguage, "EN");
  EXPECT_TRUE(s.usePassword);
  EXPECT_EQ(s.password, "Init1");
  EXPECT_FALSE(s.rfcTrace);
  // Joined, the five texts are empty only when each of them is.
  EXPECT_EQ(
      s.hostName[1] + s.systemNumber[1] + s.gatewayName[0] + s.gatewayService[0] + s.passwordFile,
      "");

  // The exact list fixes the order of the writes and shows that empty settings and a trace flag
  // that is off write no value.
  EXPECT_EQ(callsOf("set"),
            (std::vector<std::string>{"SAPSYSTEMNAME", "SAPHOST1", "SAPSYSTEMNUMBER", "SAPCLIENT",
                                      "SAPUSER", "SAPPASSWORD", "SAPLANGUAGE"}));
  EXPECT_EQ(value("SAPSYSTEMNAME"), "PRD");
  EXPECT_EQ(value("SAPHOST1"), "winhost01");
  EXPECT_EQ(value("SAPSYSTEMNUMBER"), "00");
  EXPECT_EQ(value("SAPCLIENT"), "000");
  EXPECT_EQ(value("SAPUSER"), "VANTOR_AGENT");
  EXPECT_EQ(value("SAPPASSWORD"), FakePasswords::wrap("Init1"));
  EXPECT_EQ(value("SAPLANGUAGE"), "EN");
  EXPECT_EQ(registry.keys[kKey]["SAPSYSTEMNAME"],
            std::string("PRD") + '\0');  // REG_SZ data ends in its NUL
  EXPECT_TRUE(messages.shown.empty());
}

TEST_F(Configure, StoredValuesLoadAndEverySaveStartsClean) {
  const char* names[] = {
      "SAPHOST1",          "SAPHOST2",           "SAPHOST3",          "SAPSYSTEMNUMBER",
      "SAPSYSTEMNUMBER2",  "SAPSYSTEMNUMBER3",   "SAPCLIENT",         "SAPUSER",
      "SAPLANGUAGE",       "SAPGATEWAY1",        "SAPGATEWAY2",       "SAPGATEWAY3",
      "SAPGATEWAYSERVICE", "SAPGATEWAYSERVICE2", "SAPGATEWAYSERVICE3"};
  // Each value holds its own name, so a setting read from or written to the wrong value shows up.
  for (const char* n : names) store(n, std::string("v-") + n);
  store("SAPSYSTEMNAME", "OLD");
  store("SAPTRACE", "0");  // any non-empty value sets the flag
  for (const char* n : {"SAPLOGONGROUP", "SAPMSGSERVER", "SAPMSGSERVICE", "SAPROUTESTRING"})
    store(n, "x");
  store("OTHER", "kept");
  // The edit runs after dialog.seen is taken: seen still has the third host and the trace flag
  // cleared here, while the saved values lack them.
  dialog.edit = [](InstanceSettings& s) {
    s.hostName[2].clear();
    s.rfcTrace = false;
  };
  EXPECT_EQ(configure(), 0);
  const InstanceSettings& s = dialog.seen;
  EXPECT_EQ(s.identifier, "PRD");  // not read from SAPSYSTEMNAME
  EXPECT_EQ(s.hostName[2], "v-SAPHOST3");
  EXPECT_EQ(s.systemNumber[1], "v-SAPSYSTEMNUMBER2");
  EXPECT_EQ(s.gatewayService[0], "v-SAPGATEWAYSERVICE");
  EXPECT_EQ(s.logonLanguage, "v-SAPLANGUAGE");
  EXPECT_TRUE(s.rfcTrace);

  // The loop stored 15 names and the lines after it 6 more that a save manages; SAPPASSWORD makes
  // 22 although nothing was stored there. The names are deleted whether or not they exist, and
  // then the non-empty settings are written.
  EXPECT_EQ(callsOf("delete").size(), 22u);
  EXPECT_EQ(value("SAPSYSTEMNAME"), "PRD");
  EXPECT_EQ(value("SAPHOST3"), "<none>");  // emptied in the dialog: no value left behind
  EXPECT_EQ(value("SAPTRACE"), "<none>");
  EXPECT_EQ(value("SAPGATEWAYSERVICE3"), "v-SAPGATEWAYSERVICE3");
  for (const char* n : {"SAPLOGONGROUP", "SAPMSGSERVER", "SAPMSGSERVICE", "SAPROUTESTRING"})
    EXPECT_EQ(value(n), "<none>") << n;
  EXPECT_EQ(value("OTHER"), "kept");
}

TEST_F(Configure, ValueLimitsAndTermination) {
  registry.keys[kKey]["SAPUSER"] = std::string(521, 'U');           // over 520 bytes: absent
  registry.keys[kKey]["SAPCLIENT"] = std::string(520, '1');         // fills the buffer, no NUL
  // The length is given because the constructor would otherwise stop at the NUL and drop the junk
  // this case needs.
  registry.keys[kKey]["SAPLANGUAGE"] = std::string("DE\0junk", 7);  // ends at its first NUL
  registry.keys[kKey]["SAPHOST1"] = std::string("\0x", 2);          // empty text: the default stays
  // Cancel is enough here: the dialog has already been given the loaded settings.
  dialog.ok = false;
  EXPECT_EQ(configure(), 1);
  EXPECT_EQ(dialog.seen.userId, "VANTOR_AGENT");
  EXPECT_EQ(dialog.seen.clientNumber, std::string(520, '1'));
  EXPECT_EQ(dialog.seen.logonLanguage, "DE");
  EXPECT_EQ(dialog.seen.hostName[0], "winhost01");
}

// FILE( selects the password file, and the path runs to the closing parenthesis at the end, so
// those of (x86) stay in it; without a closing one the path is empty. Other text longer than one
// character is decrypted, and again while the result carries the tag: clear text takes one call,
// text encrypted twice takes two.
TEST_F(Configure, PasswordForms) {
  // Nine layers are one more than the eight decryptions a load tries, so a tag is still there when
  // it gives up.
  std::string wrapped9 = "p";
  for (int i = 0; i < 9; ++i) wrapped9 = FakePasswords::wrap(wrapped9);
  struct Case {
    const char* what;
    std::string stored;
    bool usePassword;
    std::string password;
    std::string passwordFile;
    int decryptCalls;
    std::string message;  // shown, "" for none
    std::string savedBack;
  } cases[] = {
      {"password file", "FILE(C:\\pw\\qvn.pwd)", false, "dflt", "C:\\pw\\qvn.pwd", 0, "",
       "FILE(C:\\pw\\qvn.pwd)"},
      {"path with parentheses", "FILE(C:\\Program Files (x86)\\qvn.pwd)", false, "dflt",
       "C:\\Program Files (x86)\\qvn.pwd", 0, "", "FILE(C:\\Program Files (x86)\\qvn.pwd)"},
      {"no closing parenthesis", "FILE(C:\\pw", false, "dflt", "", 0, "", "FILE()"},
      {"one character", "x", true, "x", "", 0, "", FakePasswords::wrap("x")},
      {"clear text", "secret", true, "secret", "", 1, "", FakePasswords::wrap("secret")},
      {"encrypted", FakePasswords::wrap("secret"), true, "secret", "", 1, "",
       FakePasswords::wrap("secret")},
      {"encrypted twice", FakePasswords::wrap(FakePasswords::wrap("s2")), true, "s2", "", 2, "",
       FakePasswords::wrap("s2")},
      {"tag that never goes", wrapped9, true, "", "", 8,
       "An error occurred during password decryption.\nReturn code: 2", FakePasswords::wrap("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New fakes keep the counts, messages and saved values of one case out of the next. The dialog
    // may stay, since each run fills seen again.
    registry = FakeRegistry();
    passwords = FakePasswords();
    messages = FakeMessages();
    store("SAPPASSWORD", c.stored);
    // "dflt" tells the default from a loaded password: it remains in the password file cases and
    // gives way to an empty text when decryption fails.
    EXPECT_EQ(configure("dflt"), 0);
    EXPECT_EQ(dialog.seen.usePassword, c.usePassword);
    EXPECT_EQ(dialog.seen.password, c.password);
    EXPECT_EQ(dialog.seen.passwordFile, c.passwordFile);
    EXPECT_EQ(passwords.decryptCalls, c.decryptCalls);
    EXPECT_EQ(messages.shown,
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    EXPECT_EQ(value("SAPPASSWORD"), c.savedBack);
  }
}

TEST_F(Configure, DecryptionFailureStartsEmptyAndSays) {
  store("SAPPASSWORD", FakePasswords::wrap("old"));
  passwords.decryptFailure = 6;
  dialog.ok = false;
  EXPECT_EQ(configure("dflt"), 1);
  // Neither the default nor the encrypted text is offered, and the dialog still runs.
  EXPECT_EQ(dialog.seen.password, "");
  EXPECT_TRUE(dialog.seen.usePassword);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(messages.shown[0], "An error occurred during password decryption.\nReturn code: 6");
}

// The outcome of the encryption has to be known before SAPPASSWORD is deleted. On failure that
// value is left out of both the deletes and the writes, while the other settings are saved as
// usual and the result is still 0.
TEST_F(Configure, EncryptionFailureKeepsTheStoredPassword) {
  store("SAPPASSWORD", FakePasswords::wrap("old"));
  store("SAPUSER", "OLDUSER");
  passwords.encryptFailure = 4;
  dialog.edit = [](InstanceSettings& s) {
    s.password = "new";
    s.userId = "NEWUSER";
  };
  EXPECT_EQ(configure(), 0);
  ASSERT_EQ(messages.shown.size(), 1u);
  EXPECT_EQ(
      messages.shown[0].rfind("An error occurred during password encryption.\nReturn code: 4", 0),
      0u);
  EXPECT_EQ(value("SAPPASSWORD"), FakePasswords::wrap("old"));
  EXPECT_EQ(value("SAPUSER"), "NEWUSER");
  // One fewer than the 22 of a full save, because SAPPASSWORD is spared.
  EXPECT_EQ(callsOf("delete").size(), 21u);
}

TEST_F(Configure, PasswordFileModeKeepsNoPasswordAndWritesTheReference) {
  dialog.edit = [](InstanceSettings& s) {
    s.usePassword = false;
    s.passwordFile = "D:\\keys\\prd.pwd";
  };
  EXPECT_EQ(configure("dflt"), 0);
  EXPECT_EQ(value("SAPPASSWORD"), "FILE(D:\\keys\\prd.pwd)");
  // The default password passed in is not stored in this mode, so there is nothing to encrypt.
  EXPECT_EQ(passwords.encryptCalls, 0);
}

TEST_F(Configure, CancelTouchesNothing) {
  store("SAPUSER", "KEEP");
  dialog.ok = false;
  EXPECT_EQ(configure(), 1);
  EXPECT_EQ(dialog.runs, 1);
  // Only writes and deletes are ruled out, since the settings must be read before the dialog can
  // show them.
  EXPECT_TRUE(callsOf("set").empty());
  EXPECT_TRUE(callsOf("delete").empty());
  EXPECT_EQ(value("SAPUSER"), "KEEP");
  EXPECT_EQ(passwords.encryptCalls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/QVNENV_PRD"));
}

TEST_F(Configure, RemovalDeletesTheValuesInOrderAndKeepsTheRest) {
  for (const char* n : kEnvironmentValueNames) store(n, "x");
  store("OTHER", "kept");
  // From the second round on the values are already gone, so this also shows that a missing value
  // is no error and that its delete is still attempted.
  for (int mode : {1, -1, 7}) {
    registry.calls.clear();
    EXPECT_EQ(InitExit(services(), mode, identity.c_str()), 0);
    EXPECT_EQ(callsOf("delete"), std::vector<std::string>(kEnvironmentValueNames.begin(),
                                                          kEnvironmentValueNames.end()));
  }
  EXPECT_EQ(registry.keys[kKey].size(), 1u);
  EXPECT_EQ(value("OTHER"), "kept");
  EXPECT_EQ(dialog.runs, 0);
}

// A file that does not exist gives the system's error code and no message; one that opens but
// yields no usable task or version gives 1 and a message. Both hold in either mode.
TEST_F(Configure, UnreadableOrUnusableIdentityFile) {
  std::string missing = dir.path + "/missing.ini";
  EXPECT_EQ(InitExit(services(), 0, missing.c_str()), ENOENT);
  EXPECT_EQ(InitExit(services(), 1, missing.c_str()), ENOENT);
  EXPECT_TRUE(messages.shown.empty());

  // Task and version become parts of the registry path, where a backslash would add a level: A\B
  // would lead to a key B below A. Such names are refused like missing ones.
  for (const char* content :
       {"[Identity]\nZorTask=PRD\n", "[Identity]\nZorVers=V610\n", "no section\n",
        "[Identity]\nZorTask=A\\B\nZorVers=V610\n", "[Identity]\nZorTask=PRD\nZorVers=\\\n"}) {
    SCOPED_TRACE(content);
    messages = FakeMessages();
    std::string path = dir.file("bad.ini", content);
    EXPECT_EQ(InitExit(services(), 0, path.c_str()), 1);
    EXPECT_EQ(InitExit(services(), 1, path.c_str()), 1);
    EXPECT_EQ(messages.shown.size(), 2u);
  }
  EXPECT_TRUE(registry.calls.empty());
  EXPECT_EQ(dialog.runs, 0);
}

TEST_F(Configure, MarkerFileKeepsItsOtherKeys) {
  // Section and key match regardless of case. The section line stays as it was, the key line takes
  // the code's spelling, and the CR LF line ends are kept.
  dir.file("QVNENV_PRD",
           "[Host]\r\nname=a\r\n[system information]\r\nsapsystemname=OLD\r\nOther=1\r\n");
  EXPECT_EQ(configure(), 0);
  EXPECT_EQ(dir.read("QVNENV_PRD"),
            "[Host]\r\nname=a\r\n[system information]\r\nSAPSYSTEMNAME=PRD\r\nOther=1\r\n");

  // A new marker file.
  std::filesystem::remove(dir.path + "/QVNENV_PRD");
  EXPECT_EQ(configure(), 0);
  EXPECT_EQ(dir.read("QVNENV_PRD"), "[System Information]\nSAPSYSTEMNAME=PRD\n");
}

// A new key goes after the last entry of its section but before the blank line that follows. A
// replaced line loses its old spacing, so " k =old" becomes "K=v".
TEST(IniValue, Table) {
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"new file", "", "[S]\nK=v\n"},
      {"other section, no final line break", "[A]\nx=1", "[A]\nx=1\n[S]\nK=v\n"},
      {"key added at the end of its section", "[S]\na=1\n\n[B]\nb=2\n",
       "[S]\na=1\nK=v\n\n[B]\nb=2\n"},
      {"key replaced, blanks around the name", "[ s ]\n k =old\nz=1\n", "[ s ]\nK=v\nz=1\n"},
      {"same key in another section untouched", "[B]\nK=b\n[S]\nK=s\n", "[B]\nK=b\n[S]\nK=v\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.path + "/marker";
    std::filesystem::remove(path);
    // An empty text before means no file at all, not a file of length 0.
    if (!c.before.empty()) dir.file("marker", c.before);
    EXPECT_TRUE(WriteIniValue(path, "S", "K", "v"));
    EXPECT_EQ(dir.read("marker"), c.after);
  }
  // Missing directories are not created; the failure shows in the return value.
  EXPECT_FALSE(WriteIniValue(dir.path + "/no/such/dir/marker", "S", "K", "v"));
}

// With the framework's real crypto services, the stored text is the
// framework's encrypted form, and it loads again as the password typed.
TEST_F(Configure, RealPasswordServiceRoundTrip) {
  TempDir keys;
  const char* old = getenv("KEYFILE_DIR");
  // Copied at once, because setenv may invalidate the text that getenv pointed to. Afterwards old
  // only tells whether the variable existed.
  std::string saved = old ? old : "";
  setenv("KEYFILE_DIR", keys.path.c_str(), 1);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", false), ZEP_OK);
  ZepPasswordService zep;
  PluginServices real{registry, zep, dialog, messages, host, ""};
  dialog.edit = [](InstanceSettings& s) { s.password = "Secret(x86) pw"; };
  EXPECT_EQ(InitExit(real, 0, identity.c_str()), 0);
  std::string stored = value("SAPPASSWORD");
  EXPECT_EQ(stored.rfind(kPasswordTag, 0), 0u);
  EXPECT_EQ(stored.find("Secret"), std::string::npos);

  char* out = nullptr;
  int len = 0;
  // Decrypting outside the plug-in catches an error that its own saving and loading might share.
  // The text is taken by its length, without relying on a NUL.
  ASSERT_EQ(ZEP_Decrypt(stored.c_str(), static_cast<int>(stored.size()), &out, &len), ZEP_OK);
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(len)), "Secret(x86) pw");
  ZEP_Free(out);

  dialog.ok = false;
  // The edit is still set, but seen is taken before it runs, so the password must come from what
  // the first run saved.
  EXPECT_EQ(InitExit(real, 0, identity.c_str()), 1);
  EXPECT_EQ(dialog.seen.password, "Secret(x86) pw");
  EXPECT_TRUE(messages.shown.empty());
  if (old)
    setenv("KEYFILE_DIR", saved.c_str(), 1);
  else
    unsetenv("KEYFILE_DIR");
}

}  // namespace
}  // namespace qvn::conf
