// The simulator's control commands, registry and journal, in-process.
#include "saprfc.h"
#include "sapsim_fixture.h"

#include <gtest/gtest.h>

using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

TEST(Control, CommandsAreCheckedAndExplained) {
  SapSimFixture sap;
  struct Case {
    const char* command;
    bool ok;
  };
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
      {"journal 5", true},
      {"journal clear", true},
      {"", false},
      {"frobnicate", false},
      {"reset", true},
  };
  for (const auto& c : cases) {
    bool ok = false;
    std::string out = sap.sim().control(c.command, ok);
    EXPECT_EQ(ok, c.ok) << c.command << " -> " << out;
    if (!c.ok) {
      EXPECT_FALSE(out.empty()) << c.command;
    }
  }
  std::string status = sap.control("status");
  EXPECT_EQ(status.find("fault "), std::string::npos) << status;  // reset cleared them
  EXPECT_NE(status.find("devapp2_DEV_00 127.0.0.2:"), std::string::npos);
  EXPECT_THROW(sap.control("frobnicate"), std::runtime_error);
}

TEST(Control, TimesLimitsAFault) {
  SapSimFixture sap;
  RFC_ERROR_INFO_EX ei{};
  sap.control("logon fail DEMO times=2");
  EXPECT_EQ(RfcOpenEx(sap.connectString().c_str(), &ei), 0u);
  EXPECT_EQ(RfcOpenEx(sap.connectString().c_str(), &ei), 0u);
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  EXPECT_NE(h, 0u);
  // verify fail defaults to an ABAP exception on the verification module.
  sap.control("verify fail times=1");
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc), RFC_EXCEPTION);
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc), RFC_OK);
  RfcClose(h);
}

TEST(Registry, HandlerThatThrowsFailsTheCall) {
  SapSimFixture sap;
  sap.functions().add("/TEST/THROW", [](CallContext&) -> void { throw std::runtime_error("boom"); });
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u);
  char* exc = const_cast<char*>(" ");
  EXPECT_EQ(RfcCallReceive(h, "/TEST/THROW", nullptr, nullptr, nullptr, &exc), RFC_FAILURE);
  RFC_ERROR_INFO info;
  RfcLastError(&info);
  EXPECT_NE(std::string(info.message).find("boom"), std::string::npos);
  EXPECT_EQ(RfcIsValidHandle(h), 0);
  RfcClose(h);
  // The server journals the close once it has read it.
  EXPECT_TRUE(waitUntil([&] {
    auto e = sap.journal().entries();
    return e.size() == 3u && e.back().kind == "close";
  }));
}

TEST(Registry, HandlerSeesCallerAndServer) {
  SapSimFixture sap;
  std::string seen;
  sap.functions().add("/TEST/WHO", [&seen](CallContext& ctx) {
    seen = ctx.caller().user + "/" + ctx.caller().client + "/" + ctx.caller().language + "/" +
           (ctx.caller().server ? ctx.caller().server->name : "?");
  });
  RFC_ERROR_INFO_EX ei{};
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
    ++where[a.partner_host];
    RfcClose(h);
  }
  EXPECT_EQ(where["devapp1"], 2);
  EXPECT_EQ(where["devapp2"], 2);
  sap.control("server down devapp1_DEV_00");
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

}  // namespace
