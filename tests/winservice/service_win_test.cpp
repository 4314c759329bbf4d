// The service's system texts from the real FormatMessage (under wine in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "service_core.h"
#include "service_win32.h"

namespace qvn::win {
namespace {

// Keeps the error lines only; trace lines are dropped so that the comparisons hold nothing else.
struct RecordingLog : ServiceLog {
  std::string errors;
  void Error(const std::string& line) override { errors += line + "\n"; }
  void Trace(unsigned, const std::string&) override {}
};

// Bit 29 is set, which Windows reserves for codes defined by applications, so the system has no
// text for this number.
constexpr std::uint32_t kNoSuchMessage = 0x2000ABCDu;

TEST(ServiceWin, SystemTextOrTheNumberOfFormatMessagesFailure) {
  Win32ServiceSystem system;
  std::string text;
  std::uint32_t failure = 0;
  EXPECT_TRUE(system.SystemText(ERROR_ACCESS_DENIED, &text, &failure));
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(system.SystemText(kNoSuchMessage, &text, &failure));
  EXPECT_EQ(failure, static_cast<std::uint32_t>(ERROR_MR_MID_NOT_FOUND));
}

TEST(ServiceWin, MessageFromSystemNamesFormatMessagesFailure) {
  Win32ServiceSystem system;
  RecordingLog log;
  std::mutex lock;
  // Empty hooks are enough, since only MessageFromSystem is called and the agent is never started.
  ServiceCore core(system, AgentHooks{}, log, lock);
  EXPECT_EQ(core.MessageFromSystem(kNoSuchMessage), "");
  EXPECT_EQ(log.errors, "MessageFromSystem: FormatMessage Result:" +
                            std::to_string(ERROR_MR_MID_NOT_FOUND) + "\n");
  // Without this the error line of the first call would still be there in the last check.
  log.errors.clear();
  EXPECT_NE(core.MessageFromSystem(ERROR_ACCESS_DENIED), "");
  EXPECT_EQ(log.errors, "");
}

}  // namespace
}  // namespace qvn::win
