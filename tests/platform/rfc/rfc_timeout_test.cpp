// A hung peer: the call fails once the read timeout (QVN_RFC_TIMEOUT) has
// passed, and the handle is no longer usable.
#include "saprfc.h"
#include "sapsim_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace qvn::sapsim;
using namespace qvn::sapsim::testing;

namespace {

constexpr double kTimeout = 2.0;

TEST(RfcTimeout, HungCallFailsWithinTheTimeout) {
  ScopedEnv env;
  env.set("QVN_RFC_TIMEOUT", "2");
  SapSimFixture sap;
  sap.control("hang /VANTOR/ORQ_VERIFY_LOGON times=1");
  RFC_ERROR_INFO_EX ei{};
  RFC_HANDLE h = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h, 0u) << ei.message;
  char* exc = const_cast<char*>(" ");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RfcCallReceive(h, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
            RFC_FAILURE);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, kTimeout * 0.9);
  EXPECT_LT(secs, kTimeout + 3.0);
  EXPECT_NE(RfcIsValidHandle(h), 0);
  RFC_ERROR_INFO info;
  RfcLastError(&info);
  EXPECT_STREQ(info.key, "RFC_ERROR_COMMUNICATION");
  EXPECT_NE(std::string(info.message).find("timeout"), std::string::npos);
  RfcClose(h);
  // The next connection is served normally.
  RFC_HANDLE h2 = RfcOpenEx(sap.connectString().c_str(), &ei);
  ASSERT_NE(h2, 0u);
  EXPECT_EQ(RfcCallReceive(h2, "/VANTOR/ORQ_VERIFY_LOGON", nullptr, nullptr, nullptr, &exc),
            RFC_OK);
  RfcClose(h2);
}

// A logon or a message-server lookup that is never answered: the open fails
// once the timeout has passed, and the next open after the fault is served.
TEST(RfcTimeout, HungLogonAndLookupFailWithinTheTimeout) {
  ScopedEnv env;
  env.set("QVN_RFC_TIMEOUT", "1");
  SapSimFixture sap;
  struct Case {
    const char* fault;
    bool group;
  };
  for (const Case& c :
       {Case{"logon hang", false}, Case{"logon hang", true}, Case{"msgserver hang", true}}) {
    SCOPED_TRACE(std::string(c.fault) + (c.group ? " (group)" : ""));
    sap.control(std::string(c.fault) + " times=1");
    const std::string connect = c.group ? sap.groupConnectString() : sap.connectString();
    RFC_ERROR_INFO_EX ei{};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RfcOpenEx(connect.c_str(), &ei), 0u);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 1.0 + 3.0);
    EXPECT_STREQ(ei.key, "RFC_ERROR_COMMUNICATION");
    EXPECT_NE(std::string(ei.message).find("timeout"), std::string::npos) << ei.message;
    RFC_HANDLE h = RfcOpenEx(connect.c_str(), &ei);
    EXPECT_NE(h, 0u) << ei.message;
    if (h) RfcClose(h);
  }
}

}  // namespace
