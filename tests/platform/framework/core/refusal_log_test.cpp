// The rate-bound log of refusals, driven by the times its callers hand it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "plosk_log.h"
#include "refusal_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using Log = qvn::fwcore::RateBoundLog<Clock>;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr Log::Interval kMinute = minutes(1);

class RefusalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto entries = qvn::fw::RecentLog(0, 1000);
    mark_ = entries.empty() ? 0 : entries.back().seq;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> texts;
    for (const auto& e : qvn::fw::RecentLog(mark_, 100000))
      if (e.id == std::string("FWK9999W")) texts.push_back(e.text);
    return texts;
  }
  const Clock::time_point t0 = Clock::time_point(seconds(1000));

 private:
  std::uint64_t mark_ = 0;
};

// One attempt at a time: each refusal is noted at its own time, and the loop
// that took it then flushes with the earlier time it woke at. That earlier
// time is no clock set back: ten seconds of such attempts make one line, and
// the count follows once the minute is over.
TEST_F(RefusalLogTest, FlushesAtAnEarlierWakeUpTimeLogNothingNew) {
  Log log("FWK9999W", "client refused");
  constexpr int kAttempts = 10000;
  for (int i = 0; i < kAttempts; ++i) {
    const auto wokeAt = t0 + milliseconds(i);
    log.Note(wokeAt + std::chrono::microseconds(300), kMinute);
    log.Flush(wokeAt, kMinute, false);
  }
  EXPECT_EQ(Lines(), std::vector<std::string>{"client refused"});
  log.Flush(t0 + seconds(59), kMinute, false);
  EXPECT_EQ(Lines().size(), 1u);
  log.Flush(t0 + minutes(1) + seconds(1), kMinute, false);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "client refused (9999 more in the last 61 seconds)");
}

// However the attempts come, at most one line a minute: the first, then one
// count a minute while they go on.
TEST_F(RefusalLogTest, AtMostOneLineAMinute) {
  Log log("FWK9999W", "client refused");
  for (int i = 0; i < 3 * 60 * 10; ++i) {  // ten a second for three minutes
    const auto at = t0 + milliseconds(100 * i);
    log.Note(at, kMinute);
    log.Flush(at - milliseconds(i % 7), kMinute, false);
  }
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "client refused");
  EXPECT_EQ(lines[1], "client refused (599 more in the last 60 seconds)");
  EXPECT_EQ(lines[2], "client refused (600 more in the last 60 seconds)");
}

// A clock set back by an interval or more does not hold the count back for
// as long as it was set back.
TEST_F(RefusalLogTest, AClockSetBackAWholeIntervalLogsTheCountAtOnce) {
  Log log("FWK9999W", "client refused");
  log.Note(t0, kMinute);
  log.Note(t0 + seconds(1), kMinute);
  log.Flush(t0 - minutes(1), kMinute, false);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "client refused (1 more in the last 1 seconds)");
}

}  // namespace
