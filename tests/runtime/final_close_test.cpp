// The final close of the connection at the stop: no thread that is still
// running can open it again, and nothing stays locked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "qvn_records.h"
#include "qvnruntime.h"
#include "sapaccess.h"
#include "sapsim_fixture.h"

namespace {

using qvn::sapsim::testing::SapSimFixture;
using qvn::sapsim::testing::ScopedEnv;
using namespace std::chrono_literals;

constexpr char kHosts[] = "/VANTOR/ORQ_HOSTS";

size_t Count(SapSimFixture& sap, const std::string& kind) {
  size_t n = 0;
  for (const auto& entry : sap.journal().entries())
    if (entry.kind == kind) ++n;
  return n;
}

int ReadHostList() {
  orq_hosts_row_t row;
  std::memset(&row, 0, sizeof row);
  int rc, rows = 0;
  while ((rc = orq_data(kHosts, reinterpret_cast<char*>(&row), sizeof row, "", "620", "", "")) == 0)
    ++rows;
  return rc == 1 ? rows : rc;
}

TEST(FinalClose, NoThreadOpensTheConnectionAgain) {
  SapSimFixture sap;
  ScopedEnv env;
  for (const std::string& name : SapSimFixture::sapVariables()) env.unset(name);
  env.set(sap.clientEnv());
  env.set("QVN_FW_MSGFILE", "");

  ASSERT_EQ(ReadHostList(), 5);
  const size_t opens = Count(sap, "open");
  ASSERT_EQ(opens, 1u);

  EXPECT_NE(CloseConnectionForGood(), 0u);
  EXPECT_EQ(Rfchandle, 0u);
  ASSERT_TRUE(qvn::sapsim::testing::waitUntil([&] { return Count(sap, "close") == 1; }, 10s));

  // A background thread that asks for rows now is refused at once; it never
  // reaches the SAP system.
  auto answer = std::make_shared<std::promise<int>>();
  auto late = answer->get_future();
  std::thread([answer] { answer->set_value(ReadHostList()); }).detach();
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(late.get(), -300);
  EXPECT_EQ(Count(sap, "open"), opens);
  EXPECT_EQ(sap.journal().calls(kHosts).size(), 1u);
  std::unique_lock<std::mutex> lock(orq_sap_call_lock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "the SAP-call lock stayed taken";
}

}  // namespace
