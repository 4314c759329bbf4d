// The simulator's control commands, registry and journal, in-process.
#include "saprfc.h"
#include "sapsim_fixture.h"
#include "table_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

TEST(Control, CommandsAreCheckedAndExplained) {
  SapSimFixture sap;
  struct Case {
    const char* command;
    bool ok;
  };
  // The commands run in this order against one simulator, and some build on earlier ones: "hosts
  // remove DEV-devapp5_00" works only because a line above added that host. The closing "reset"
  // clears the faults left by the others, which the status check after the loop relies on.
  const Case cases[] = {
      {"help", true},
      {"status", true},
      {"server down devapp2_DEV_00", true},
      {"server up 127.0.0.2", true},
      {"server down nosuch", false},
      {"server sideways all", false},
      {"msgserver down", true},
      {"msgserver up", true},
      {"drop", true},
      {"slow * 10", true},
      {"slow * ten", false},
      {"hang /X", true},
      {"dropcall /X times=2", true},
      {"fail /X 3 EXC", true},
      {"fail /X 4", false},
      {"fail /X 1 times=0", false},
      {"logon fail", true},
      {"logon fail DEMO times=1", true},
      {"verify fail", true},
      {"verify fail 3 VERIFY_EXC", true},
      {"codepage fail", true},
      {"libexc open", true},
      {"libexc cpyline /X 2", true},
      {"libexc call /X 2", false},
      {"libexc sideways", false},
      {"fatal call /X", true},
      {"fatal close", false},
      {"meta structlen /VANTOR/ORQ_JOBS 915", true},
      {"meta structlen /VANTOR/ORQ_JOBS x", false},
      {"meta nolength /VANTOR/ORQ_MAP", true},
      {"meta unknown /VANTOR/ORQ_OTHER", true},
      {"meta transport ORQK610_00001", true},
      {"meta params5 /VANTOR/ORQ_JOBS", true},
      {"meta fields /VANTOR/ORQ_JOBS 200", true},
      {"meta fail 1", true},
      {"meta wobble", false},
      {"malformed truncated /X", true},
      {"malformed garbage", true},
      {"malformed sideways", false},
      {"logon hang", true},
      {"logon hang DEMO times=1", true},
      {"msgserver hang times=1", true},
      {"fail /X 1 server=devapp2_DEV_00", true},
      {"fail /X 1 server=", false},
      {"fail /X 1 server=nosuch", false},
      {"logon hang server=127.0.0.3", true},
      {"logon hang node=DEV-SYS", false},
      {"libexc open node=DEV-SYS", false},
      {"libexc call /X node=DEV-SYS", true},
      {"msgserver hang server=devapp1_DEV_00", false},
      {"fail /X 1 node=DEV-SYS every=3", true},
      {"fail /X 1 every=0", false},
      {"fail /X 1 chance=30 seed=7", true},
      {"fail /X 1 chance=101", false},
      {"fail /X 1 seed=7", false},
      {"hosts", true},
      {"hosts add DEV-devapp4_00 DI 640", true},
      {"hosts add DEV-devapp5_00 DI 640 otherdb", true},
      {"hosts remove DEV-devapp5_00", true},
      {"hosts remove DEV-nosuch", false},
      {"hosts add DEV-x", false},
      {"journal 5", true},
      {"journal clear", true},
      {"", false},
      {"frobnicate", false},
      {"reset", true},
  };
  for (const auto& c : cases) {
    // Starts as false, so an accepted command has to set it.
    bool ok = false;
    std::string out = sap.sim().control(c.command, ok);
    EXPECT_EQ(ok, c.ok) << c.command << " -> " << out;
    // A refusal must come with an explanation for the person at the control client.
    if (!c.ok) {
      EXPECT_FALSE(out.empty()) << c.command;
    }
  }
  std::string status = sap.control("status");
  EXPECT_EQ(status.find("fault "), std::string::npos) << status;  // reset cleared them
  EXPECT_NE(status.find("devapp2_DEV_00 127.0.0.2:"), std::string::npos);
  // The fixture's control() throws on a refused command, whereas sim().control() reports it
  // through `ok`. Tests that use the fixture's version therefore need no check of their own.
  EXPECT_THROW(sap.control("frobnicate"), std::runtime_error);
}

// The words `help` names as commands: the first word of each command line
// (two blanks, then the synopsis), with its "|" alternatives; the fault
// qualifiers (KEY=VALUE) are none.
std::set<std::string> helpWords(const std::string& help) {
  std::set<std::string> words;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // Keeps lines that start with exactly two blanks. Lines with a deeper indent, headings and
    // lines too short to hold a word are passed over.
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    // In "  server down" the next blank is at 8, so 6 characters are taken. Without a further
    // blank, find returns npos and substr stops at the end of the line.
    std::string first = line.substr(2, line.find(' ', 2) - 2);
    if (first.find('=') != std::string::npos) continue;
    // Cuts the word at each bar: "a|b" gives "a" from position 0 and "b" from position 2. The last
    // part has no bar behind it and ends the loop.
    for (size_t b = 0;;) {
      size_t bar = first.find('|', b);
      words.insert(first.substr(b, bar - b));
      if (bar == std::string::npos) break;
      b = bar + 1;
    }
  }
  return words;
}

// `help` names every command the simulator takes, those of the table data
// too: one line of each is taken, and one not in the list is refused even
// where an extension would take it.
TEST(Control, HelpNamesEveryCommandItTakes) {
  SapSimFixture sap;
  const std::string fixtureLoad = "fixture load " + defaultTableFixtureDir() + "/00-texts.txt";
  // One acceptable line for each command word. The two loops below compare it with the help text
  // in both directions, so a new command needs a line here as well as one in the help.
  const std::string taken[] = {"help",
                               "status",
                               "reset",
                               "server up all",
                               "msgserver up",
                               "drop",
                               "slow /X 1",
                               "hang /X",
                               "dropcall /X",
                               "fail /X 1",
                               "logon fail",
                               "verify fail",
                               "codepage fail",
                               "libexc open",
                               "fatal open",
                               "malformed width",
                               "hosts",
                               "meta nolength /X",
                               "journal",
                               "alert list",
                               "alerts period=30",
                               "execute calls",
                               "notify calls",
                               "rows generate QVNJOBS count=1",
                               "text 999 lang=E \"Help test\"",
                               fixtureLoad};
  const std::set<std::string> named = helpWords(sap.control("help"));
  std::set<std::string> tried;
  for (const std::string& line : taken) {
    bool ok = false;
    std::string out = sap.sim().control(line, ok);
    EXPECT_TRUE(ok) << line << " -> " << out;
    // A line of one word has no blank; npos then makes substr return the whole line.
    const std::string word = line.substr(0, line.find(' '));
    EXPECT_TRUE(named.count(word)) << word << " is taken but not in help";
    tried.insert(word);
  }
  // The table above keeps up with the list.
  for (const std::string& word : named)
    EXPECT_TRUE(tried.count(word)) << word << " is in help but has no line above";
  // Words whose commands belong to the table data, which shows that the help covers these too and
  // not just the simulator's own.
  EXPECT_TRUE(named.count("alert") && named.count("rows") && named.count("notify"));

  // An extension returns nullopt for a line that is not its own and an answer for one it takes.
  // This one would accept "unlisted", so the refusal below can only come from the check against
  // the list.
  sap.sim().addControlExtension(
      [](const std::string& line, bool& ok) -> std::optional<std::string> {
        if (line.rfind("unlisted", 0) != 0) return std::nullopt;
        ok = true;
        return "";
      });
  // Starts as true, so the refusal has to clear it.
  bool ok = true;
  std::string out = sap.sim().control("unlisted", ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("unknown or malformed command"), std::string::npos) << out;
}

TEST(Control, TimesLimitsAFault) {
  SapSimFixture sap;
  RFC_ERROR_INFO_EX ei{};
  // The fault counts the logons it has spoiled: the first two fail and use it up, and the third
  // gets through without a reset.
  sap.control("logon fail DEMO times=2");
  EXPECT_EQ(RfcOpenEx(sap.connectString().c_str(), &ei), 0u);
  EXPECT_EQ(RfcOpenEx(sap.connectString().c_str(), &ei), 0u);
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  EXPECT_NE(h, 0u);
  // verify fail defaults to an ABAP exception on the verification module.
  sap.control("verify fail times=1");
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
            RFC_EXCEPTION);
  // The same handle works on the next call: an ABAP exception ends the call, not the connection,
  // and times=1 has used up the fault.
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc), RFC_OK);
  RfcClose(h);
}

TEST(Registry, HandlerThatThrowsFailsTheCall) {
  SapSimFixture sap;
  sap.functions().add("/TEST/THROW",
                      [](CallContext&) -> void { throw std::runtime_error("boom"); });
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u);
  char* exc = const_cast<char*>(" ");
  // The handler's exception is caught on the simulator's side and travels to the caller as a
  // failed call with the text of what() in the message.
  EXPECT_EQ(RfcCallReceive(h, "/TEST/THROW", nullptr, nullptr, nullptr, &exc), RFC_FAILURE);
  RFC_ERROR_INFO info;
  RfcLastError(&info);
  EXPECT_NE(std::string(info.message).find("boom"), std::string::npos);
  // Zero means the handle is still valid, so this failure, unlike a broken connection, leaves it
  // usable.
  EXPECT_EQ(RfcIsValidHandle(h), 0);
  RfcClose(h);
  // The server journals the close once it has read it.
  EXPECT_TRUE(waitUntil([&] {
    // Fetched afresh at each poll. Right after RfcClose the last entry can still be missing, so a
    // single look would pass or fail by chance.
    auto e = sap.journal().entries();
    return e.size() == 3u && e.back().kind == "close";
  }));
}

TEST(Registry, HandlerSeesCallerAndServer) {
  SapSimFixture sap;
  std::string seen;
  // The handler writes `seen` while the client waits for the answer; the test reads it only after
  // RfcCallReceive has returned, so the two do not overlap. The capture by reference also means
  // that the string must outlive the handler's last call.
  sap.functions().add("/TEST/WHO", [&seen](CallContext& ctx) {
    seen = ctx.caller().user + "/" + ctx.caller().client + "/" + ctx.caller().language + "/" +
           (ctx.caller().server ? ctx.caller().server->name : "?");
  });
  RFC_ERROR_INFO_EX ei{};
  // Index 2 picks the third server. The user is given in lower case and the handler sees it in
  // upper case, which the expected text below pins down.
  RFC_HANDLE h = RfcOpenEx(sap.connectString(2, "demo").c_str(), &ei);
  ASSERT_NE(h, 0u);
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/TEST/WHO", nullptr, nullptr, nullptr, &exc), RFC_OK);
  EXPECT_EQ(seen, "DEMO/001/E/devapp3_DEV_00");
  RfcClose(h);
}

TEST(MessageServer, SpreadsLogonsOverTheGroupsServersThatAreUp) {
  SapSimFixture sap;
  std::map<std::string, int> where;
  for (int i = 0; i < 4; ++i) {
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(sap.groupConnectString("PUBLIC").c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    RFC_ATTRIBUTES a;
    RfcGetAttributes(h, &a);
    // Counts by the host that the server itself reports, which shows where the message server
    // really sent the logon.
    ++where[a.partner_host];
    RfcClose(h);
  }
  // Four logons over the two servers of the group have to come out as two each.
  EXPECT_EQ(where["devapp1"], 2);
  EXPECT_EQ(where["devapp2"], 2);
  sap.control("server down devapp1_DEV_00");
  // Two logons are needed: if the message server still gave out both servers in turn, one of the
  // two would go to the server that is down.
  for (int i = 0; i < 2; ++i) {
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(sap.groupConnectString("PUBLIC").c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    RFC_ATTRIBUTES a;
    RfcGetAttributes(h, &a);
    EXPECT_STREQ(a.partner_host, "devapp2");
    RfcClose(h);
  }
}

// Outcome of one call of `fm` on a fresh connection to server `server`
// with ORQ_ORIGIN `origin`: 'o' ok, 'f' failed (the handle is then gone).
char callOnce(SapSimFixture& sap, size_t server, const char* fm, const char* origin = "") {
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString(server).c_str(), &ei);
  // A third outcome: 'x' says that the logon failed, so the function was never called.
  if (h == 0) return 'x';
  char value[65];
  // Pads the origin with blanks to the full 64 characters. The 65th byte holds the terminator and
  // is not sent, as the parameter's length is 64. The empty element after it ends the parameter
  // list.
  std::snprintf(value, sizeof value, "%-64s", origin);
  RFC_PARAMETER exp[] = {{"ORQ_ORIGIN", 10, TYPC_CHAR, 64, value}, {}};
  char* exc = const_cast<char*>(" ");
  RFC_RC rc = RfcCallReceive(h, fm, exp, nullptr, nullptr, &exc);
  RfcClose(h);
  return rc == RFC_OK ? 'o' : 'f';
}

// A broken answer frame fails the call and ends the connection; the next
// connection is served normally.
TEST(Faults, TruncatedAndGarbageAnswersFailTheCallOnly) {
  SapSimFixture sap;
  for (const char* kind : {"truncated", "garbage"}) {
    SCOPED_TRACE(kind);
    // Limited to one call, so the connection opened afterwards meets no fault.
    sap.control(std::string("malformed ") + kind + " /VANTOR/ORQ_VERIFY_LOGON times=1");
    RFC_ERROR_INFO_EX ei{};
    RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
    ASSERT_NE(h, 0u) << ei.message;
    char* exc = const_cast<char*>(" ");
    EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
              RFC_FAILURE);
    RFC_ERROR_INFO info;
    RfcLastError(&info);
    EXPECT_STREQ(info.key, "RFC_ERROR_COMMUNICATION");
    // A nonzero result: after a broken answer the position in the data stream is lost, so the
    // handle cannot be used again.
    EXPECT_NE(RfcIsValidHandle(h), 0);
    RfcClose(h);
    EXPECT_EQ(callOnce(sap, 0, "/VANTOR/ORQ_VERIFY_LOGON"), 'o');
    auto calls = sap.journal().calls("/VANTOR/ORQ_VERIFY_LOGON");
    ASSERT_GE(calls.size(), 2u);
    // The last entry is the good call made by callOnce, the one before it the spoiled call. The
    // journal keeps growing, so in the second round these are entries 2 and 3 of four.
    EXPECT_NE(calls[calls.size() - 2].result.find(std::string("malformed=") + kind),
              std::string::npos)
        << sap.journal().text();
  }
}

// server= and node= keep a fault to one application server or one subnode.
TEST(Faults, OneServerOrOneSubnodeOnly) {
  SapSimFixture sap;
  // A function that does nothing and succeeds, so each failure below comes from the fault alone.
  // It stays registered across the resets that separate the three parts.
  sap.functions().add("/TEST/ANY", [](CallContext&) {});
  sap.control("fail /TEST/ANY 1 server=devapp2_DEV_00");
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY"), 'o');
  EXPECT_EQ(callOnce(sap, 1, "/TEST/ANY"), 'f');
  EXPECT_EQ(callOnce(sap, 2, "/TEST/ANY"), 'o');
  sap.control("reset");
  // A server can be named by its address as well as by its name. This fault hits the logon, so the
  // third server gives 'x' and not 'f'.
  sap.control("logon fail server=127.0.0.3");
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY"), 'o');
  EXPECT_EQ(callOnce(sap, 2, "/TEST/ANY"), 'x');
  sap.control("reset");
  // The subnode is compared with the origin argument, not with the server called: all four calls
  // go to server 0. One leading marker, a blank or "!", is ignored. The rest must match in full,
  // so "DEV-devapp2_001" is not hit although it starts with the name.
  sap.control("fail /TEST/ANY 1 node=DEV-devapp2_00");
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY", "DEV-devapp1_00"), 'o');
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY", " DEV-devapp2_00"), 'f');  // marker dropped
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY", "!DEV-devapp2_00"), 'f');
  EXPECT_EQ(callOnce(sap, 0, "/TEST/ANY", "DEV-devapp2_001"), 'o');
}

// every=N faults the N-th, 2N-th, ... event; chance=P draws from a seeded
// generator, so one seed gives one pattern.
TEST(Faults, PeriodicAndSeededRandomFaultsRepeat) {
  // Builds a new simulator for each pattern, so the event counter and the random generator start
  // from the beginning each time. The result has one character per call.
  auto pattern = [](const std::string& fault) {
    SapSimFixture sap;
    sap.functions().add("/TEST/ANY", [](CallContext&) {});
    sap.control(fault);
    std::string out;
    for (int i = 0; i < 24; ++i) out += callOnce(sap, 0, "/TEST/ANY");
    return out;
  };
  // Calls 3, 6, 9 and so on up to 24 fail, eight in all.
  EXPECT_EQ(pattern("fail /TEST/ANY 1 every=3"), "oofoofoofoofoofoofoofoof");
  // Calls 3 and 6 use up the two allowed faults; call 9 and the later ones succeed.
  EXPECT_EQ(pattern("fail /TEST/ANY 1 every=3 times=2"), "oofoofoooooooooooooooooo");
  const std::string a = pattern("fail /TEST/ANY 1 chance=50 seed=7");
  EXPECT_EQ(pattern("fail /TEST/ANY 1 chance=50 seed=7"), a);
  EXPECT_NE(pattern("fail /TEST/ANY 1 chance=50 seed=8"), a);
  const auto failed = std::count(a.begin(), a.end(), 'f');
  // At 50 percent about 12 of 24 calls fail. The limits admit 4 to 20, which rules out a chance
  // that is ignored or applied to every call. As the seed is fixed, the count does not vary from
  // run to run.
  EXPECT_GT(failed, 3) << a;
  EXPECT_LT(failed, 21) << a;
  // Zero is an accepted chance and means that no call fails.
  EXPECT_EQ(pattern("fail /TEST/ANY 1 chance=0"), std::string(24, 'o'));
}

// The host list changes while the system runs; reset restores the fixtures'.
TEST(Faults, HostListChangesAtRunTime) {
  SapSimFixture sap;
  const size_t before = sap.sim().hostRows().size();
  sap.control("hosts add DEV-devapp4_00 DI 640");
  sap.control("hosts remove DEV-devapp2_00");
  auto rows = sap.sim().hostRows();
  // One host added and one removed leave the number unchanged, so the names below have to show the
  // difference.
  ASSERT_EQ(rows.size(), before);
  EXPECT_EQ(rows.back().name, "DEV-devapp4_00");
  // The command named no database host, so the simulator filled in its default.
  EXPECT_EQ(rows.back().dbhost, "devdb01");
  const std::string listed = sap.control("hosts");
  // The newline in the pattern makes sure that the row ends after the database host.
  EXPECT_NE(listed.find("DEV-devapp4_00 DI 640 devdb01\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("DEV-devapp2_00"), std::string::npos) << listed;
  sap.control("reset");
  EXPECT_NE(sap.control("hosts").find("DEV-devapp2_00"), std::string::npos);
  EXPECT_EQ(sap.sim().hostRows().size(), before);
}

}  // namespace
