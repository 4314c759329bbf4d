// The RFC connection: application-server rotation, logon groups, route
// strings, passwords in their forms, the verification of held connections.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.h"
#include "sim_support.h"
#include "zep.h"

using namespace sapaccess_test;

namespace {

// Fixture for the tests of rfc_open. The helpers turn what the simulator journalled and what a
// Capture recorded into plain string lists, so that a whole rotation can be compared in one
// assertion.
class Connection : public SimTest {
 protected:
  // Works on the global handle and parameter record, so a second call within a test meets whatever
  // the first one left: a held connection is then only verified. Tests that need a fresh logon
  // call qvn_sapaccess_reset_for_tests() or drop the connection first.
  int open() { return rfc_open(&Rfchandle, &Rfcparms); }
  // Reduces the logon attempts journalled after sequence number since to one string each, in
  // order. A result that begins with "ok" from devapp1_DEV_00 becomes "devapp1_DEV_00:ok", and any
  // other result becomes ":fail". The default of 0 takes in the journal from its start.
  std::vector<std::string> openServers(uint64_t since = 0) {
    std::vector<std::string> out;
    for (auto& e : entries("open", since))
      out.push_back(e.server + (e.result.rfind("ok", 0) == 0 ? ":ok" : ":fail"));
    return out;
  }
  // Takes insert number i of each message with this id. A message with fewer inserts gives an
  // empty string instead of being left out, so the result has one element per message and its size
  // can be relied on.
  std::vector<std::string> inserts(const Capture& cap, const std::string& id, size_t i) {
    std::vector<std::string> out;
    for (auto& m : cap.messages(id)) out.push_back(i < m.inserts.size() ? m.inserts[i] : "");
    return out;
  }
  // Each call makes a new numbered directory below the scratch directory, open to the owner only,
  // so a test can keep its key files and password files apart.
  std::string tempDir() {
    std::string d = scratch.file(std::to_string(++dirs));
    ::mkdir(d.c_str(), 0700);
    return d;
  }
  qvn::testing::ScratchDir scratch{"qvn_conn"};
  int dirs = 0;
};

// One row of the table below: how to change the base settings, and what rfc_open must then return,
// send and log.
struct Case {
  const char* name;
  // Runs after the environment and the simulator are back in their base state and before the open,
  // so a row needs to name only what differs from it.
  std::function<void(Connection&, EnvScope&, simt::SapSimFixture&)> setup;
  int rc;
  // Empty when no logon reached a server. A single entry starting with "*:" stands for a
  // logon-group logon, where the server name is not compared.
  std::vector<std::string> opens;      // server:ok|fail as the simulator saw them
  std::vector<std::string> connected;  // inserts of message 025 (host)
};

// Checks host rotation, the upper-case password pass and group logon from the same base settings.
// With three hosts and two passes a logon that keeps failing gives 3 x 2 = 6 attempts.
TEST_F(Connection, TableOfConnectionSettings) {
  // The addresses are what message 025 reports and the server names are what the simulator
  // journals; equal numbers belong together, so h2 is the address of s2.
  const std::string h1 = "127.0.0.1", h2 = "127.0.0.2", h3 = "127.0.0.3";
  const std::string s1 = "devapp1_DEV_00", s2 = "devapp2_DEV_00", s3 = "devapp3_DEV_00";
  std::vector<Case> cases = {
      {"application server", [](auto&, auto&, auto&) {}, 0, {s1 + ":ok"}, {h1}},
      {"first host down",
       [&](auto&, auto&, simt::SapSimFixture& sap) { sap.control("server down " + s1); },
       0,
       {s2 + ":ok"},
       {h2}},
      {"first two hosts down",
       [&](auto&, auto&, simt::SapSimFixture& sap) {
         // A server that is down journals no open entry. With two of them down the only entry is
         // the third server's success, and the first two tries leave no trace in opens.
         sap.control("server down " + s1);
         sap.control("server down " + s2);
       },
       0,
       {s3 + ":ok"},
       {h3}},
      {"every host down",
       [&](auto&, auto&, simt::SapSimFixture& sap) { sap.control("server down all"); },
       -300,
       {},
       {}},
      {"wrong password",
       [](auto&, EnvScope& env, auto&) { env.set("SAPPASSWORD", "wrong"); },
       -300,
       {s1 + ":fail", s2 + ":fail", s3 + ":fail", s1 + ":fail", s2 + ":fail", s3 + ":fail"},
       {}},
      {"locked user",
       [](auto&, EnvScope& env, auto&) {
         // A locked user gets the same six attempts as a wrong password: the kind of logon error
         // does not cut the rotation short.
         env.set("SAPUSER", simt::kLockedUser);
         env.set("SAPPASSWORD", simt::kLockedPassword);
       },
       -300,
       {s1 + ":fail", s2 + ":fail", s3 + ":fail", s1 + ":fail", s2 + ":fail", s3 + ":fail"},
       {}},
      {"upper-case retry on the second pass",
       [](auto&, EnvScope& env, auto&) {
         // The password fails as typed on all three hosts. The second pass sends it in upper case
         // and succeeds on its first host, so the journal holds three failures and then one
         // success, again from server 1.
         env.set("SAPUSER", simt::kUpperUser);
         env.set("SAPPASSWORD", "upperpass");
       },
       0,
       {s1 + ":fail", s2 + ":fail", s3 + ":fail", s1 + ":ok"},
       {h1}},
      {"lower-case user is upper-cased",
       [](auto&, EnvScope& env, auto&) { env.set("SAPUSER", "demo"); },
       0,
       {s1 + ":ok"},
       {h1}},
      {"logon group", [](Connection& t, auto&, auto&) { t.useGroupEnv(); }, 0, {"*:ok"}, {}},
      {"logon group with wrong password",
       [](Connection& t, EnvScope& env, auto&) {
         // Group mode makes a single attempt. There is no host rotation and no upper-case pass, so
         // one failed entry is the complete result.
         t.useGroupEnv();
         env.set("SAPPASSWORD", "nope");
       },
       -300,
       {"*:fail"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset a row would find the connection of the row before it, verify that one and
    // journal no open at all.
    qvn_sapaccess_reset_for_tests();
    sap.control("reset");
    // Puts back the client settings that earlier rows replaced, such as SAPUSER and SAPPASSWORD.
    for (const auto& [k, v] : sap.clientEnv()) env.set(k, v);
    // Needed on its own: a group name left over from a group row would keep the application-server
    // rows in logon-group mode.
    env.unset("SAPLOGONGROUP");
    c.setup(*this, env, sap);
    Capture cap;
    // Read after the setup and right before the open, so that entries of earlier rows are not
    // counted for this one.
    uint64_t since = sap.journal().lastSeq();
    EXPECT_EQ(open(), c.rc);
    // The handle must be nonzero exactly when the open succeeded; a failed open may not leave one
    // behind.
    EXPECT_EQ(Rfchandle != 0, c.rc == 0);
    auto opens = openServers(since);
    // For a group logon only the outcome is compared: "devapp2_DEV_00:ok" from its colon on gives
    // ":ok", and so does "*:ok" without its star.
    if (c.opens.size() == 1 && c.opens[0].rfind("*:", 0) == 0) {
      // Has to be an ASSERT, because the next line reads opens[0].
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].substr(opens[0].find(':')), c.opens[0].substr(1));
    } else {
      EXPECT_EQ(opens, c.opens);
    }
    // Message 025 is expected once per successful application-server logon, with the host that
    // answered. Group logons and failed opens give none.
    EXPECT_EQ(inserts(cap, "QVN0025", 0), c.connected);
    if (c.rc == 0) {
      // Slot 0 carries the connection error. It must be clear after a success even when earlier
      // attempts of the same open failed, as in the upper-case row.
      EXPECT_FALSE(agent_message.pending(0)) << agent_message[0].text;
      // The logon alone is not enough: the last call on the new connection has to be the
      // verification module.
      EXPECT_EQ(entries("call", since).back().function, "/VANTOR/ORQ_VERIFY_LOGON");
    } else {
      EXPECT_STREQ(agent_message[0].id, "QVN5000E");
    }
    // Brings servers that the row took down back up before the next row begins.
    sap.control("reset");
  }
}

// With host 2 empty, two hosts remain for each of the two passes, which makes four attempts. The
// skipped position is reported in each pass but never sent to a server.
TEST_F(Connection, RotationSkipsAnEmptyHostInBothPassesAndRetriesInUpperCase) {
  env.unset("SAPHOST2");
  env.set("SAPPASSWORD", "wrong");
  Capture cap;
  EXPECT_EQ(open(), -300);
  EXPECT_EQ(openServers(),
            (std::vector<std::string>{"devapp1_DEV_00:fail", "devapp3_DEV_00:fail",
                                      "devapp1_DEV_00:fail", "devapp3_DEV_00:fail"}));
  // The number in the text is the position of the host setting, not a count of attempts, so the
  // same line appears once per pass.
  EXPECT_EQ(cap.countContaining(
                "QVN0244  rfc_open: empty host name for retry #2, checking next host name."),
            2);
  EXPECT_EQ(cap.countContaining("QVN0244  rfc_open: trying again with upper case password."), 2);
  // Message 044 also reports other unset settings. The loop therefore counts only those with two
  // inserts whose first is the host number and whose second is the text for SAPHOST2.
  auto empty = cap.messages("QVN0044");
  int forHost2 = 0;
  for (auto& m : empty)
    if (m.inserts.size() == 2 && m.inserts[0] == "2" &&
        m.inserts[1] == "rfc_open: empty host name,please check the SAPHOST2 setting")
      ++forHost2;
  EXPECT_EQ(forHost2, 2);
  // 023 for each failed attempt, 024 for each announced one (never the first).
  EXPECT_EQ(cap.messages("QVN0023").size(), 4u);
  // Each failure announces the next host of the cycle. The attempts go to hosts 1, 3, 1, 3, so the
  // announcements read 3, 1, 3, 1; the last one is logged although no further open follows it.
  EXPECT_EQ(inserts(cap, "QVN0024", 0),
            (std::vector<std::string>{"127.0.0.3", "127.0.0.1", "127.0.0.3", "127.0.0.1"}));
  EXPECT_TRUE(
      cap.traced("QVN0223  rfc_open:  Failed RFC Open to 127.0.0.3 via gateway on 127.0.0.3."));
  EXPECT_TRUE(
      cap.traced("QVN0224  rfc_open: Attempting RFC Open to 127.0.0.3 via gateway on 127.0.0.3."));
  EXPECT_STREQ(agent_message[0].id, "QVN5000E");
  EXPECT_EQ(std::string(agent_message[0].text),
            "127.0.0.3_DEV_00: Name or password is incorrect (repeat logon)");
}

// One host is left, so the first open needs two attempts: the password as typed fails, its
// upper-case form works. The second open must begin with the form that worked.
TEST_F(Connection, AnUpperCasedPasswordIsRememberedAfterItWorked) {
  env.unset("SAPHOST2");
  env.unset("SAPHOST3");
  env.set("SAPUSER", simt::kUpperUser);
  env.set("SAPPASSWORD", "upperpass");
  Capture cap;
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(openServers(), (std::vector<std::string>{"devapp1_DEV_00:fail", "devapp1_DEV_00:ok"}));
  std::vector<std::string> emptyHosts;
  // Insert 0 is the host number in the empty-host messages and is empty for messages about other
  // settings, which are dropped here.
  for (auto& i : inserts(cap, "QVN0044", 0))
    if (!i.empty()) emptyHosts.push_back(i);
  // Each empty host is reported only once, because the second pass succeeds on host 1 before it
  // comes to positions 2 and 3 again.
  EXPECT_EQ(emptyHosts, (std::vector<std::string>{"2", "3"}));
  // The connection goes away; the next open works at its first attempt.
  sap.control("drop all");
  // RfcIsValidHandle returns 0 for a valid handle, so this waits until the library has noticed the
  // loss. Opening earlier would race with the drop.
  ASSERT_TRUE(simt::waitUntil([] { return RfcIsValidHandle(Rfchandle) != 0; }));
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  // One entry is the point of the test: without the remembered form the list would again be a
  // failure followed by a success.
  EXPECT_EQ(openServers(since), std::vector<std::string>{"devapp1_DEV_00:ok"});
}

// After an outage has made the rotation reach its upper-case pass, the
// mixed-case password that works again must not be replaced by its upper-case
// form: every later reconnect would start with a failed logon, and failed
// logons lock the user on a real SAP system.
TEST_F(Connection, ReconnectsAfterAnOutageStartWithThePasswordThatWorked) {
  // Guards the test itself: if the password were all upper case, both forms would be equal and the
  // check below could not tell them apart.
  ASSERT_EQ(std::string(simt::kDemoPassword), "Demo2Pass");  // mixed case
  sap.control("server down all");
  // This open goes through both passes, so the upper-case form has been tried, but no logon has
  // confirmed it.
  EXPECT_EQ(open(), -300);
  sap.control("server up all");
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  for (int i = 0; i < 3; ++i) {
    sap.control("drop all");
    ASSERT_TRUE(simt::waitUntil([] { return RfcIsValidHandle(Rfchandle) != 0; }));
    ASSERT_EQ(open(), 0);
  }
  // One open after the outage plus three reconnects give four entries. A single ":fail" among them
  // would mean that the wrong form had been kept.
  EXPECT_EQ(openServers(since), std::vector<std::string>(4, "devapp1_DEV_00:ok"));

  // And the other way: a password that works only upper-cased is still
  // remembered once it did.
  qvn_sapaccess_reset_for_tests();
  env.unset("SAPHOST2");
  env.unset("SAPHOST3");
  env.set("SAPUSER", simt::kUpperUser);
  env.set("SAPPASSWORD", "upperpass");
  ASSERT_EQ(open(), 0);
  sap.control("drop all");
  ASSERT_TRUE(simt::waitUntil([] { return RfcIsValidHandle(Rfchandle) != 0; }));
  // Taken after the first open, whose failed and successful attempts are expected and must not be
  // counted for the reconnect.
  since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(openServers(since), std::vector<std::string>{"devapp1_DEV_00:ok"});
}

// Follows settings through to the connect string, the trace and the parameter record. Client "1"
// is filled up to "001", language "DE" becomes the one-letter key "D", and system name
// "DEVELOPMENT" is cut to six characters, "DEVELO".
TEST_F(Connection, ConnectStringsAreBuiltFromTheEnvironmentAndLoggedMasked) {
  env.set("SAPCLIENT", "1");
  env.set("SAPLANGUAGE", "DE");
  env.set("SAPSYSTEMNAME", "DEVELOPMENT");
  Capture cap;
  ASSERT_EQ(open(), 0);
  auto open1 = entries("open").back();
  EXPECT_EQ(open1.client, "001");
  EXPECT_EQ(value(open1, "LANG"), "D");
  EXPECT_EQ(value(open1, "TOUPPER"), "0");
  EXPECT_EQ(value(open1, "TYPE"), "3");
  // GWSERV carries the simulator's own port, so the expected trace line has to be put together at
  // run time.
  std::string port = std::to_string(sap.server(0).port);
  std::string expected =
      "QVN0000  connection parameter for RfcOpenEx(): 'TYPE=\"3\" CLIENT=\"001\" USER=\"DEMO\" "
      "PASSWD=\"*********\" "
      "TOUPPER=\"0\" LANG=\"D\" SYSNR=\"00\" ASHOST=\"127.0.0.1\" GWHOST=\"127.0.0.1\" GWSERV=\"" +
      port + "\" TRACE=\"0\"' ";
  EXPECT_TRUE(cap.traced(expected)) << cap.all();
  EXPECT_STREQ(Rfcparms.sysname, "DEVELO");
  EXPECT_STREQ(Rfcparms.language, "D");
  EXPECT_STREQ(Rfcparms.client, "001");
}

// The lookup distinguishes upper and lower case: "DE" gives D, while "de" matches nothing and
// falls back to E like an unknown or unset value. The keys differ by case too, so "CA" must give a
// small c. "ISx" shows that a third character does not prevent the match.
TEST_F(Connection, LanguageCodesMapToTheirKeysExactly) {
  struct Case {
    const char* value;
    const char* key;
  } cases[] = {{"DE", "D"}, {"de", "E"}, {"XX", "E"}, {nullptr, "E"},
               {"ca", "E"}, {"CA", "c"}, {"ISx", "b"}};
  for (const Case& c : cases) {
    // A held connection would be reused without reading SAPLANGUAGE again, and each case would
    // then see the language of the first.
    qvn_sapaccess_reset_for_tests();
    if (c.value)
      env.set("SAPLANGUAGE", c.value);
    else
      env.unset("SAPLANGUAGE");
    ASSERT_EQ(open(), 0);
    EXPECT_STREQ(Rfcparms.language, c.key) << (c.value ? c.value : "unset");
    EXPECT_EQ(value(entries("open").back(), "LANG"), c.key);
  }
  // adjust_language replaces the code in place, so it needs a writable buffer; three bytes hold
  // the two letters and the terminator.
  char lang[3] = "SH";
  adjust_language(lang);
  EXPECT_STREQ(lang, "d");
}

// An unset gateway service is derived from the host's system number: "7" becomes "07" and gives
// service 3307, and "5" for host 2 gives 3305. An unset SAPGATEWAY2 makes host 2 its own gateway.
TEST_F(Connection, SystemNumbersAndGatewayServiceDefaults) {
  for (const char* v : {"SAPHOST2", "SAPHOST3", "SAPGATEWAYSERVICE", "SAPGATEWAYSERVICE2",
                        "SAPGATEWAYSERVICE3", "SAPGATEWAY2", "SAPGATEWAY3"})
    env.unset(v);
  env.set("SAPSYSTEMNUMBER", "7");
  env.set("SAPHOST2", "127.0.0.2");
  env.set("SAPSYSTEMNUMBER2", "5");
  env.set("SAPPASSWORD", "wrong");  // nothing listens on 3307/3305 anyway
  env.set("QVN_RFC_TIMEOUT", "5");
  Capture cap;
  EXPECT_EQ(open(), -300);
  EXPECT_TRUE(cap.tracedContaining(
      "SYSNR=\"07\" ASHOST=\"127.0.0.1\" GWHOST=\"127.0.0.1\" GWSERV=\"3307\""))
      << cap.all();
  // Host 2's own system number gives its gateway service.
  EXPECT_TRUE(cap.tracedContaining(
      "SYSNR=\"05\" ASHOST=\"127.0.0.2\" GWHOST=\"127.0.0.2\" GWSERV=\"3305\""))
      << cap.all();
  // Insert 1 of message 044, in the order logged: the two unset general settings come once, and
  // the empty third host comes once per pass. The unset gateway settings of hosts 2 and 3 are not
  // reported.
  EXPECT_EQ(
      inserts(cap, "QVN0044", 1),
      (std::vector<std::string>{"SAPLOGONGROUP", "SAPGATEWAYSERVICE",
                                "rfc_open: empty host name,please check the SAPHOST3 setting",
                                "rfc_open: empty host name,please check the SAPHOST3 setting"}));
}

// With the SAP settings removed the open still tries, using the local machine name, system number
// 00 and service 3300, and it returns -300 because that logon cannot be completed.
TEST_F(Connection, WithoutHostVariablesTheMachineNameAndDefaultsAreUsed) {
  for (const auto& name : simt::SapSimFixture::sapVariables()) env.unset(name);
  env.set("QVN_RFC_TIMEOUT", "5");
  Capture cap;
  EXPECT_EQ(open(), -300);
  // Zeroed and passed one byte short, since gethostname need not write a terminator when it cuts a
  // long name.
  char host[256] = {0};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // The connect string is expected to carry at most 64 characters of the machine name, so a longer
  // name is cut here as well.
  std::string h(host, strnlen(host, 64));
  EXPECT_TRUE(cap.tracedContaining("SYSNR=\"00\" ASHOST=\"" + h + "\" GWHOST=\"" + h +
                                   "\" GWSERV=\"3300\""))
      << cap.all();
  EXPECT_TRUE(cap.tracedContaining("CLIENT=\"000\" USER=\"SAPCPIC\""));
  // Each setting is searched for singly, because message 044 may also name other things, such as
  // empty further hosts.
  auto missing = inserts(cap, "QVN0044", 1);
  for (const char* v :
       {"SAPLOGONGROUP", "SAPHOST", "SAPGATEWAY", "SAPSYSTEMNUMBER", "SAPGATEWAYSERVICE",
        "SAPSYSTEMNAME", "SAPCLIENT", "SAPUSER", "SAPPASSWORD"})
    EXPECT_NE(std::find(missing.begin(), missing.end(), v), missing.end()) << v;
}

// The system name goes into R3NAME by itself, or with SAPROUTESTRING put directly in front of it:
// "/H/router/S/3299/H/" and "DEV" give "/H/router/S/3299/H/DEV". No separator is added, so the
// setting must end with its own "/H/".
TEST_F(Connection, LogonGroupModeWithAndWithoutRouteString) {
  env.set("SAPHOST1", "127.0.0.9");  // ignored in this mode
  useGroupEnv();
  {
    // Kept in an inner scope so that this capture has ended before the second one starts.
    Capture cap;
    ASSERT_EQ(open(), 0);
    EXPECT_STREQ(Rfcparms.r3name, "DEV");
    EXPECT_TRUE(cap.tracedContaining("R3NAME=\"DEV\" GROUP=\"PUBLIC\" TRACE=\"0\"'")) << cap.all();
    auto m = cap.messages("QVN0045");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].inserts[0], "PUBLIC");
    EXPECT_EQ(m[0].inserts[1], "127.0.0.1");
    EXPECT_TRUE(cap.tracedContaining("#LGRP: SAPLOGONGROUP = PUBLIC"));
  }
  // Clears the held group connection; otherwise the next open would not read SAPROUTESTRING.
  qvn_sapaccess_reset_for_tests();
  env.set("SAPROUTESTRING", "/H/router/S/3299/H/");
  Capture cap;
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  EXPECT_STREQ(Rfcparms.r3name, "/H/router/S/3299/H/DEV");
  EXPECT_TRUE(cap.tracedContaining("R3NAME=\"/H/router/S/3299/H/DEV\" GROUP=\"PUBLIC\""))
      << cap.all();
  EXPECT_EQ(entries("open", since).size(), 1u);
}

// A double quote would end the quoted value early and let the rest of the
// setting add or override pairs of the connect string: refused, nothing sent.
TEST_F(Connection, ASettingWithADoubleQuoteIsRefused) {
  useGroupEnv();
  env.set("SAPLOGONGROUP", "PUBLIC\" MSHOST=\"127.0.0.1");
  Capture cap;
  uint64_t since = sap.journal().lastSeq();
  EXPECT_EQ(open(), -300);
  // The whole journal is checked, not only its open entries: no call of any kind may have gone
  // out.
  EXPECT_TRUE(sap.journal().since(since).empty()) << sap.journal().text();
  EXPECT_STREQ(agent_message[0].id, "QVN5000E");
  EXPECT_EQ(std::string(agent_message[0].text),
            "SAPLOGONGROUP holds a double quote, which the connection parameters cannot carry");
  EXPECT_FALSE(cap.tracedContaining("RfcOpenEx")) << cap.all();
}

// In application-server mode the refusal is told once, before any attempt:
// no host is announced as tried or as failed.
TEST_F(Connection, AnApplicationServerSettingWithADoubleQuoteIsRefusedOnceWithoutAttempts) {
  // The refusal for SAPGATEWAY1 names the setting without its number. The SAPHOST3 row shows that
  // later hosts are checked as well before host 1 is tried.
  const struct {
    const char* variable;
    const char* value;
    const char* named;  // the setting the refusal names
  } cases[] = {{"SAPPASSWORD", "Demo\"2Pass", "SAPPASSWORD"},
               {"SAPGATEWAY1", "127.0.0.1\" X=\"1", "SAPGATEWAY"},
               {"SAPHOST3", "127.0.0.3\"", "SAPHOST3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    qvn_sapaccess_reset_for_tests();
    // Restores the setting that the previous row spoiled, so that each row holds just one double
    // quote.
    for (const auto& [k, v] : sap.clientEnv()) env.set(k, v);
    env.set(c.variable, c.value);
    Capture cap;
    const uint64_t since = sap.journal().lastSeq();
    EXPECT_EQ(open(), -300);
    EXPECT_TRUE(entries("open", since).empty()) << sap.journal().text();
    const std::string text = std::string(c.named) +
                             " holds a double quote, which the connection parameters cannot carry";
    // Exactly one line, although a rotation over three hosts and two passes could have repeated it
    // six times.
    EXPECT_EQ(cap.countContaining(text), 1) << cap.all();
    EXPECT_EQ(std::string(agent_message[0].text), text);
    for (const char* id : {"QVN0023", "QVN0024"})
      EXPECT_TRUE(cap.messages(id).empty()) << id << "\n" << cap.all();
    EXPECT_FALSE(cap.tracedContaining("Attempting RFC Open")) << cap.all();
    EXPECT_FALSE(cap.tracedContaining("Failed RFC Open")) << cap.all();
    EXPECT_FALSE(cap.tracedContaining("RfcOpenEx")) << cap.all();
  }
}

// In group mode the text in slot 0 starts with group, message-server address and port joined by
// underscores, where the application-server form has address, system and number. The part after
// the last underscore is empty here.
TEST_F(Connection, LogonGroupFailureFillsSlotZeroWithTheGroupSettings) {
  useGroupEnv();
  env.set("SAPPASSWORD", "bad");
  Capture cap;
  EXPECT_EQ(open(), -300);
  std::string expected = "PUBLIC_127.0.0.1_" + std::to_string(sap.messageServerPort()) +
                         "_: Name or password is incorrect (repeat logon)";
  EXPECT_EQ(std::string(agent_message[0].text), expected);
  EXPECT_EQ(entries("open").size(), 1u);
  EXPECT_TRUE(cap.tracedContaining("error grp: 'RFC_ERROR_LOGON_FAILURE'"));
}

// Covers passwords given directly and through FILE(...), with the length limit, the end of the
// value and the file permissions. Where rc is -300, attempted tells a refused file from a password
// that was read but rejected by the logon.
TEST_F(Connection, PasswordForms) {
  std::string dir = tempDir();
  // Only the first line may count: the second would make the password wrong and the logon fail.
  std::ofstream(dir + "/pw.txt") << simt::kDemoPassword << "\nsecond line\n";
  // Within a line the password ends at the first blank, just as it does in the setting itself.
  std::ofstream(dir + "/QVN.PWD") << simt::kDemoPassword << " trailing words";
  // 300 characters are more than a password may have and are refused before any attempt, while the
  // 255 of the next file are the longest that still get through.
  std::ofstream(dir + "/long.pwd") << std::string(300, 'x');
  std::ofstream(dir + "/exact.pwd") << std::string(255, 'y');
  // The name contains a closing bracket, so a parser that stopped at the first ")" would look for
  // a file that does not exist.
  std::filesystem::create_directory(dir + "/Program Files (x86)");
  std::ofstream(dir + "/Program Files (x86)/pw.txt") << simt::kDemoPassword;
  // A password file is the owner's alone, as a key file is; one that the
  // group or anyone may read is refused.
  std::ofstream(dir + "/group.pwd") << simt::kDemoPassword;
  std::ofstream(dir + "/world.pwd") << simt::kDemoPassword;
  // The mode is set explicitly, because the one a new file gets depends on the umask and could
  // already be too open.
  for (const char* name :
       {"pw.txt", "QVN.PWD", "long.pwd", "exact.pwd", "Program Files (x86)/pw.txt"})
    ASSERT_EQ(::chmod((dir + "/" + name).c_str(), 0600), 0) << name;
  // Group read and read by others are set in separate files, so each permission has to cause the
  // refusal alone.
  ASSERT_EQ(::chmod((dir + "/group.pwd").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((dir + "/world.pwd").c_str(), 0604), 0);
  // Remembered because the test changes the working directory, which belongs to the whole process
  // and must be put back at the end.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  struct Case {
    std::string value;
    int rc;
    bool attempted;
  } cases[] = {
      {std::string(simt::kDemoPassword) + "(ignored", 0, true},
      {std::string(simt::kDemoPassword) + " ignored", 0, true},
      {"FILE(" + dir + "/pw.txt)", 0, true},
      {"FILE(" + dir + "/Program Files (x86)/pw.txt)", 0, true},  // up to the last ")"
      {"FILE(" + dir + ")", 0, true},                             // a directory: QVN.PWD inside it
      {"FILE()", 0, true},  // QVN.PWD in the working directory
      {"FILE", 0, true},
      {"FILE(" + dir + "/missing.pwd)", -300, false},
      {"FILE(" + dir + "/long.pwd)", -300, false},
      {"FILE(" + dir + "/exact.pwd)", -300, true},  // 255 characters fit; the logon then fails
      {"FILE(" + dir + "/group.pwd)", -300, false},
      {"FILE(" + dir + "/world.pwd)", -300, false},
  };
  // FILE() and FILE without brackets look for QVN.PWD in the working directory, so the test moves
  // to where that file is.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    qvn_sapaccess_reset_for_tests();
    env.set("SAPPASSWORD", c.value);
    env.unset("SAPHOST2");
    env.unset("SAPHOST3");
    Capture cap;
    uint64_t since = sap.journal().lastSeq();
    EXPECT_EQ(open(), c.rc);
    EXPECT_EQ(!entries("open", since).empty(), c.attempted);
    if (!c.attempted) {
      EXPECT_TRUE(cap.tracedContaining("QVN0300  rfc_open: ")) << cap.all();
    }
    if (c.value.find("/group.pwd") != std::string::npos) {
      EXPECT_TRUE(cap.tracedContaining(
          "The password file may be read by others (chmod 600 it): " + dir + "/group.pwd"))
          << cap.all();
    }
    // Whatever form was used, and whether or not the open worked, the password may not appear in
    // anything that was captured.
    EXPECT_EQ(cap.all().find(simt::kDemoPassword), std::string::npos);
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// Encrypted passwords may come directly, encrypted twice or from a file. The second half checks
// that a failed decryption stops the open before any logon and reports its cause without showing
// the password.
TEST_F(Connection, EncryptedPasswords) {
  std::string keys = tempDir();
  env.set("KEYFILE_DIR", keys);
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", false), ZEP_OK);
  // ZEP_Encrypt allocates the output and the caller has to release it with ZEP_Free. The text is
  // copied by its length first, so nothing points into the freed buffer.
  auto encrypt = [](const std::string& text) {
    char* out = nullptr;
    int len = 0;
    EXPECT_EQ(
        ZEP_Encrypt(text.c_str(), static_cast<int>(text.size()), &out, &len, "AES256", "default"),
        ZEP_OK);
    std::string s(out, static_cast<size_t>(len));
    ZEP_Free(out);
    return s;
  };
  std::string once = encrypt(simt::kDemoPassword);
  // Encrypting the encrypted text again means that one decryption gives another encrypted text;
  // the open must go on until the plain password is reached.
  std::string twice = encrypt(once);
  std::string fileDir = tempDir();
  std::ofstream(fileDir + "/QVN.PWD") << once << "\n";
  ASSERT_EQ(::chmod((fileDir + "/QVN.PWD").c_str(), 0600), 0);
  env.unset("SAPHOST2");
  env.unset("SAPHOST3");
  for (const std::string& value : {once, twice, "FILE(" + fileDir + ")"}) {
    SCOPED_TRACE(value);
    qvn_sapaccess_reset_for_tests();
    env.set("SAPPASSWORD", value);
    EXPECT_EQ(open(), 0);
  }

  // A text that only carries the tag inside would be decrypted for ever.
  qvn_sapaccess_reset_for_tests();
  env.set("SAPPASSWORD", "abc" ZEP_TAG "xyz");
  uint64_t since = sap.journal().lastSeq();
  EXPECT_EQ(open(), -300);
  EXPECT_TRUE(entries("open", since).empty());

  // Another key, or none, cannot decrypt it: -300 without any attempt. The
  // error line is the fixed text log readers match; the key's error and
  // where it was looked for follow on a line of their own, in the trace and
  // for the teller, never with the password.
  ASSERT_EQ(qvn::fw::ZepCreateKey("default", true), ZEP_OK);
  // Static because the teller below is a lambda without captures, passed as a function pointer,
  // and so cannot reach a local variable.
  static std::vector<std::string> told;
  struct {
    const char* name;
    bool keys;
    int rc;
    // The second line names the key directory when one is set; with KEYFILE_DIR unset there is
    // nothing to name and only the error text remains.
    std::string why;
  } cases[] = {
      {"another key", true, ZEP_E_AUTH,
       std::string("Password decryption: ") + qvn::fw::ZepErrorText(ZEP_E_AUTH) +
           "; KEYFILE_DIR is " + keys},
      {"no KEYFILE_DIR", false, ZEP_E_NOKEYDIR,
       std::string("Password decryption: ") + qvn::fw::ZepErrorText(ZEP_E_NOKEYDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvn_sapaccess_reset_for_tests();
    told.clear();
    rfc_set_password_problem_teller([](const char* text) { told.emplace_back(text); });
    if (c.keys)
      env.set("KEYFILE_DIR", keys);
    else
      env.unset("KEYFILE_DIR");
    env.set("SAPPASSWORD", once);
    env.set("SAPLANGUAGE", "DE");
    env.set("SAPCLOSERFC", "1");
    Capture cap(0x80);
    since = sap.journal().lastSeq();
    EXPECT_EQ(open(), -300);
    EXPECT_TRUE(entries("open", since).empty());
    // The settings read before the decryption are in place all the same.
    EXPECT_STREQ(Rfcparms.language, "D");
    EXPECT_STREQ(Rfcparms.closerfcc, "1");
    EXPECT_EQ(CloseRfc, 1);
    const std::string error =
        "An error occurred during password decryption. Return code: " + std::to_string(c.rc) + ".";
    EXPECT_TRUE(cap.traced("QVN0300  rfc_open: " + error + " ")) << cap.all();
    // The small p matters: the line with the cause begins "Password decryption" and is not
    // matched, so the count of 1 covers the fixed error line alone.
    EXPECT_EQ(cap.countContaining("password decryption"), 1) << cap.all();
    EXPECT_EQ(cap.countContaining(c.why), 1) << cap.all();
    // The teller gets the same two texts in this order, first the fixed error and then the cause.
    EXPECT_EQ(told, (std::vector<std::string>{error, c.why}));
    // Neither the plain password nor its encrypted form may show in the capture or reach the
    // teller.
    for (const std::string& secret : {std::string(simt::kDemoPassword), once}) {
      EXPECT_EQ(cap.all().find(secret), std::string::npos);
      for (const auto& t : told) EXPECT_EQ(t.find(secret), std::string::npos);
    }
  }
}

// With neither SAPPASSWORD nor a default the open still goes to the servers and fails there, which
// the journal entries prove. After rfc_set_default_password the same environment is enough for a
// logon.
TEST_F(Connection, DefaultPasswordIsASetting) {
  env.unset("SAPPASSWORD");
  uint64_t since = sap.journal().lastSeq();
  EXPECT_EQ(open(), -300) << "no password is built in";
  EXPECT_FALSE(entries("open", since).empty());
  qvn_sapaccess_reset_for_tests();
  rfc_set_default_password(simt::kDemoPassword);
  EXPECT_STREQ(rfc_default_password(), simt::kDemoPassword);
  EXPECT_EQ(open(), 0);
}

// The default password is set like the agent's other settings, through the
// environment, and never shows in a trace line, log entry or message.
TEST_F(Connection, DefaultPasswordComesFromTheEnvironmentWhenSappasswordIsUnset) {
  env.unset("SAPPASSWORD");
  env.set("QVNDEFAULTPASSWORD", simt::kDemoPassword);
  Capture cap;
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(openServers(since), std::vector<std::string>{"devapp1_DEV_00:ok"});
  EXPECT_EQ(cap.all().find(simt::kDemoPassword), std::string::npos) << cap.all();
  // SAPPASSWORD, when set, still wins.
  qvn_sapaccess_reset_for_tests();
  // A wrong value that wins over the correct default must make the open fail.
  env.set("SAPPASSWORD", "wrong");
  EXPECT_EQ(open(), -300);
}

TEST_F(Connection, AHeldConnectionIsVerifiedAndKeptWithoutReadingTheEnvironment) {
  ASSERT_EQ(open(), 0);
  RFC_HANDLE first = Rfchandle;
  // With these values a new logon could not succeed on host 1, so an open that returns 0 with the
  // same handle and no journalled logon shows that the held connection was used.
  env.set("SAPHOST1", "127.0.0.99");
  env.set("SAPPASSWORD", "changed");
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(Rfchandle, first);
  EXPECT_TRUE(entries("open", since).empty());
  auto calls = entries("call", since);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function, "/VANTOR/ORQ_VERIFY_LOGON");
  EXPECT_STREQ(Rfcparms.host, "127.0.0.1") << "the record is left as it was";
}

TEST_F(Connection, AHeldConnectionThatFailsVerificationIsReplaced) {
  ASSERT_EQ(open(), 0);
  RFC_HANDLE first = Rfchandle;
  // Only one verification fails. The replacement connection is verified too and would be given up
  // as well if the failure lasted.
  sap.control("verify fail 3 NOT_AUTHORIZED times=1");
  Capture cap(0x80);
  uint64_t since = sap.journal().lastSeq();
  ASSERT_EQ(open(), 0);
  EXPECT_NE(Rfchandle, first);
  EXPECT_EQ(entries("open", since).size(), 1u);
  // Verification of a held connection reports -201; the next test expects -202 for a connection
  // just opened.
  EXPECT_TRUE(cap.traced("QVN0201  errmsg: -201 *** Failure on call to /VANTOR/ORQ_VERIFY_LOGON "))
      << cap.all();
}

TEST_F(Connection, ANewConnectionThatFailsVerificationGivesTheFailureDump) {
  // Given without a times limit, so the verification keeps failing and no new connection is
  // accepted.
  sap.control("verify fail");
  env.set("SAPPASSWORD", std::string(simt::kDemoPassword));
  Capture cap(0x80);
  EXPECT_EQ(open(), -300);
  // The logon itself worked, yet a connection that could not be verified must not stay in the
  // global handle.
  EXPECT_EQ(Rfchandle, 0u);
  EXPECT_TRUE(cap.traced("QVN0202  errmsg: -202 *** Failure on call to /VANTOR/ORQ_VERIFY_LOGON "));
  EXPECT_TRUE(cap.traced("QVN0300  rfc_open: Unable to complete RFC Open "));
  EXPECT_TRUE(cap.traced("QVN0300  rfc_open:    SAPHOST............127.0.0.1 "));
  EXPECT_TRUE(cap.traced("QVN0300  rfc_open:    SAPPASSWORD........(not displayed) "));
  EXPECT_TRUE(cap.traced("QVN0300  rfc_open:\tSAPLOGONGROUP...... "));
  EXPECT_TRUE(cap.traced("QVN0300  rfc_open: dev_rfc or rfcNNNN_NNNN.trc "));
  auto m = cap.messages("QVN0300");
  // The open as a whole gives one log message, while the dump of settings goes to the trace line
  // by line.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].inserts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
  EXPECT_EQ(cap.all().find(simt::kDemoPassword), std::string::npos);
}

TEST_F(Connection, CodePageIsSetWholeAndARefusalIsOnlyLogged) {
  env.set("SAP_CODEPAGE", "1100");
  ASSERT_EQ(open(), 0);
  auto cp = entries("codepage");
  ASSERT_FALSE(cp.empty());
  EXPECT_EQ(cp.back().function, "1100");

  // Two ways for the code page to be refused: a value with a blank, which is handed over uncut,
  // and a simulated failure while the setting is absent. Both must leave the connection usable.
  struct Case {
    const char* value;
    const char* command;
    const char* shown;
  } cases[] = {{"1100 x", nullptr, "'1100 x'"}, {nullptr, "codepage fail times=1", nullptr}};
  for (const Case& c : cases) {
    qvn_sapaccess_reset_for_tests();
    if (c.value)
      env.set("SAP_CODEPAGE", c.value);
    else
      env.unset("SAP_CODEPAGE");
    if (c.command) sap.control(c.command);
    Capture cap(0x80);
    ASSERT_EQ(open(), 0) << "the connection is used all the same";
    EXPECT_TRUE(cap.traced("QVN0300  errmsg: -300 *** Failure on call to RfcSetCodePage() failed "))
        << cap.all();
    if (c.shown) {
      EXPECT_TRUE(cap.tracedContaining(c.shown)) << "not cut at the blank";
    } else {
      // With SAP_CODEPAGE unset the code page 4110 is requested, and the journal shows it even
      // though the request was refused.
      EXPECT_EQ(entries("codepage").back().function, "4110");
    }
  }
}

TEST_F(Connection, ExtraMaskedConnectStringUnderQvntraceBitTwo) {
  env.set("QVNTRACE", "2");
  Capture cap(0x80);
  ASSERT_EQ(open(), 0);
  // Two blanks before 'TYPE tell this extra line from the usual one, which has a single blank
  // there.
  EXPECT_TRUE(cap.tracedContaining("connection parameter for RfcOpenEx():  'TYPE=\"3\""));
  EXPECT_TRUE(cap.tracedContaining(
      "Rfc connecting successfully. The actual connection information is: dest="));
}

// An exception thrown by the library must not leave rfc_open. It strikes the first attempt only;
// with one host left the second pass tries the same server again, and the journal counts both
// attempts.
TEST_F(Connection, LibraryExceptionsDuringOpenCountAsFailedAttempts) {
  env.unset("SAPHOST2");
  env.unset("SAPHOST3");
  env.set("SAPUSER", simt::kUpperUser);
  env.set("SAPPASSWORD", simt::kUpperPassword);
  sap.control("libexc open times=1");
  ASSERT_EQ(open(), 0) << "the second pass succeeds";
  EXPECT_EQ(entries("open").size(), 2u);
}

// The agent's stop question, answered yes once the simulator has seen
// g_stopAfterOpens logon attempts.
simt::SapSimFixture* g_stopSim = nullptr;
// Globals, because the stop check is handed over as a plain function and cannot carry the test's
// own state.
size_t g_stopAfterOpens = 0;
// Counts the logons in the whole journal, not from a starting point, so a test must clear the
// journal before each round.
int StopAfterOpens() {
  size_t opens = 0;
  for (const auto& e : g_stopSim->journal().entries()) opens += e.kind == "open" ? 1 : 0;
  return opens >= g_stopAfterOpens ? 1 : 0;
}

// The stop is looked at between attempts: one already running is finished, and no other is
// started. The open returns -300 in each case, so the journal and the log lines have to tell the
// cases apart.
TEST_F(Connection, AStopEndsTheHostRotationAfterTheAttemptInProgress) {
  env.set("SAPPASSWORD", "wrong");
  g_stopSim = &sap;
  const std::string s1 = "devapp1_DEV_00:fail", s2 = "devapp2_DEV_00:fail",
                    s3 = "devapp3_DEV_00:fail";
  const struct {
    size_t stopAfter;
    std::vector<std::string> opens;
    int retries;  // "trying again" lines
  } cases[] = {
      {0, {}, 0},                         // asked for before the open: no attempt
      {1, {s1}, 0},                       // during the first attempt
      {4, {s1, s2, s3, s1}, 1},           // during the second pass
      {99, {s1, s2, s3, s1, s2, s3}, 2},  // never: the whole rotation as always
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopAfter);
    // Otherwise the attempts of the round before would count, and the stop would come too early.
    sap.journal().clear();
    g_stopAfterOpens = c.stopAfter;
    rfc_set_stop_check(StopAfterOpens);
    Capture cap;
    EXPECT_EQ(open(), -300);
    EXPECT_EQ(openServers(), c.opens);
    EXPECT_EQ(cap.messages("QVN0023").size(), c.opens.size());
    EXPECT_EQ(cap.countContaining("rfc_open: trying again with"), c.retries);
    // The notice is expected once when a stop ended the rotation. The last row makes six attempts,
    // never reaches 99 and must not log it.
    EXPECT_EQ(cap.countContaining("rfc_open: stop requested, no further connection attempt"),
              c.stopAfter < 99 ? 1 : 0);
    qvn_sapaccess_reset_for_tests();
  }
}

TEST_F(Connection, StringTrim) {
  char text[] = " \t abc \n";
  rfc_string_trim(text, sizeof text);
  EXPECT_STREQ(text, "abc");
  // The buffer has no terminator, so the size argument is the only limit for the trim. The result
  // is compared by length for the same reason.
  char full[4] = {' ', 'a', 'b', ' '};
  rfc_string_trim(full, 4);
  EXPECT_EQ(std::string(full, 2), "ab");
}

}  // namespace
