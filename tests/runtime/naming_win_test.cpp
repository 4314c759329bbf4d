// The SAP host's part of the agent's name on Windows: Winsock's address
// parser, the colon rule for IPv6 and the resolver bound at run time, with
// the system's texts for its errors. Runs under wine.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "osk.h"
#include "qvnruntime.h"

namespace {

class NamingWin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
  }
  static void TearDownTestSuite() { WSACleanup(); }
  void SetUp() override { harness_.SetTraceFlags("qvnmain", 0x81); }

  std::vector<std::string> Traces() const {
    std::vector<std::string> lines;
    for (const auto& record : harness_.TraceLines()) lines.push_back(record.text);
    return lines;
  }
  bool TraceHas(const std::string& text) const {
    for (const std::string& line : Traces())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string AllTraces() const {
    std::string all;
    for (const std::string& line : Traces()) all += line + "\n";
    return all;
  }

  qvn::fwtest::Harness harness_;
};

TEST_F(NamingWin, IPv4AddressIsResolvedAndItsStatusTraced) {
  EXPECT_EQ(SapHostNamePart("127.0.0.1"), "localhost") << AllTraces();
  EXPECT_TRUE(TraceHas("'127.0.0.1' is an IPv4 address, status = '0'")) << AllTraces();
  EXPECT_TRUE(TraceHas("'127.0.0.1' is not an IPv6 address")) << AllTraces();
  EXPECT_TRUE(TraceHas("found hostname: 'localhost'")) << AllTraces();
}

TEST_F(NamingWin, NameIsNotAnAddressAndCarriesWinsocksCode) {
  EXPECT_EQ(SapHostNamePart("sap-central.example.com"), "sap-central");
  const std::string line = "'sap-central.example.com' is not an IPv4 address, status = '" +
                           std::to_string(WSAEINVAL) + "'";
  EXPECT_TRUE(TraceHas(line)) << AllTraces();
  EXPECT_TRUE(TraceHas("'sap-central.example.com' is not an IPv6 address")) << AllTraces();
}

// Any colon makes an IPv6 address: the resolver is asked, and its refusal
// comes with the system's text of its error, not a number alone.
TEST_F(NamingWin, TextWithAColonIsAnIPv6AddressAndResolverErrorsAreText) {
  EXPECT_EQ(SapHostNamePart("not:an:address"), OSK_GetHostname());
  EXPECT_TRUE(TraceHas("'not:an:address' is an IPv6 address")) << AllTraces();
  bool errorLine = false;
  for (const std::string& line : Traces()) {
    const std::string head = "error in getaddrinfo(not:an:address): '";
    if (line.compare(0, head.size(), head) != 0) continue;
    errorLine = true;
    const std::string text = line.substr(head.size());
    EXPECT_GT(text.size(), 2u) << line;
    EXPECT_EQ(text.find_first_not_of("0123456789'"), 0u) << "a text, not a number: " << line;
    EXPECT_EQ(text.find('\r'), std::string::npos) << line;
    EXPECT_EQ(text.find('\n'), std::string::npos) << line;
  }
  EXPECT_TRUE(errorLine) << AllTraces();
  EXPECT_TRUE(TraceHas("no hostname for the SAP system found, using OSK hostname")) << AllTraces();
}

TEST_F(NamingWin, IPv6LoopbackIsResolved) {
  const std::string name = SapHostNamePart("::1");
  EXPECT_TRUE(
      TraceHas("'::1' is not an IPv4 address, status = '" + std::to_string(WSAEINVAL) + "'"))
      << AllTraces();
  EXPECT_TRUE(TraceHas("'::1' is an IPv6 address")) << AllTraces();
  EXPECT_FALSE(name.empty());
}

}  // namespace
