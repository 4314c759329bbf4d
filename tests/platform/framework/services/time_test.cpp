/*
 * Checks how points in time become 16-digit stamps and back, and how the replaceable clock feeds
 * the stamp generator. A stamp is one century digit counted from 1900, then two digits each for
 * year, month, day, hour, minute and second, and three for milliseconds. Inputs are built in UTC
 * while stamps are in local time, so the fixture sets the zone before a test and puts zone and
 * clock back afterwards, since both are shared by the whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "osk_time.h"

namespace {

using namespace std::chrono;
using qvn::fw::FwClock;

// Time stamps are local time: the tests fix the zone.
class TimeStampTest : public ::testing::Test {
 protected:
  void SetUp() override { UseZone("UTC"); }
  void TearDown() override {
    qvn::fw::ResetClock();
    UseZone("UTC");
  }
  // tzset makes the C library take up the new TZ value; localtime_r, for one, need not look at it
  // again by itself.
  static void UseZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // sys_days counts in UTC, so the result does not depend on the zone a test has chosen.
  static FwClock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
           milliseconds{ms};
  }
};

// The first digit is (year - 1900) / 100: 2024 gives 1 and 24, 2100 gives 2 and 00. The 1969 case
// lies 500 ms before the epoch and must round down to second 59 with 500 ms left, where rounding
// toward zero would give the wrong second.
TEST_F(TimeStampTest, FormatsCenturyDateTimeAndMilliseconds) {
  struct Case {
    FwClock::time_point t;
    const char* want;
  } cases[] = {
      {At(2024, 3, 5, 14, 7, 9, 123), "1240305140709123"},
      {At(1999, 12, 31, 23, 59, 59, 999), "0991231235959999"},
      {At(2000, 1, 1, 0, 0, 0, 0), "1000101000000000"},
      {At(2100, 2, 28, 1, 2, 3, 4), "2000228010203004"},
      {At(1970, 1, 1, 0, 0, 0, 0), "0700101000000000"},
      {At(1969, 12, 31, 23, 59, 59, 500), "0691231235959500"},  // before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qvn::fw::FormatTimeStamp(c.t), c.want);
    char buf[OSK_TIMESTAMP_SIZE];
    qvn::fw::FormatTimeStamp(c.t, buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST_F(TimeStampTest, UsesLocalTime) {
  UseZone("Asia/Tokyo");  // UTC+9, no daylight saving
  // 20:00 UTC is 05:00 on the next day in Tokyo, so the date has to move along with the hour.
  EXPECT_EQ(qvn::fw::FormatTimeStamp(At(2024, 3, 5, 20, 0, 0, 0)), "1240306050000000");
}

TEST_F(TimeStampTest, GenerateWritesSixteenCharactersAndNulOnly) {
  qvn::fw::SetTestClock(At(2024, 3, 5, 14, 7, 9, 123));
  char buf[20];
  // The filler makes a write past the terminating NUL visible at index 17.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(OSK_GenerateTimeStamp(buf, 0), 0);
  EXPECT_EQ(std::string(buf, 16), "1240305140709123");
  EXPECT_EQ(buf[16], '\0');
  EXPECT_EQ(buf[17], 'x');
  EXPECT_EQ(OSK_GenerateTimeStamp(nullptr, 0), -1);
}

TEST_F(TimeStampTest, OffsetIsMillisecondsBeforeNowNegativeIsFuture) {
  qvn::fw::SetTestClock(At(2024, 3, 5, 14, 7, 9, 123));
  struct Case {
    // The offset is an int of milliseconds, which reaches a little under 25 days either way; the
    // 24-day case, 2,073,600,000 ms, still fits.
    int ms;
    const char* want;
  } cases[] = {
      {0, "1240305140709123"},
      {1, "1240305140709122"},
      {45000, "1240305140624123"},  // sample-data time stamps: 45 s before now
      {-45000, "1240305140754123"},
      {-60000 * 30, "1240305143709123"},  // elapsed minutes of sample data: after now
      {3600000, "1240305130709123"},      // a history interval of one hour
      {86400000, "1240304140709123"},     // across midnight
      {-86400000 * 24, "1240329140709123"},
      {15 * 86400000 + 123, "1240219140709000"},  // across a month end (leap year)
  };
  for (const auto& c : cases) {
    char buf[OSK_TIMESTAMP_SIZE];
    OSK_GenerateTimeStamp(buf, c.ms);
    EXPECT_STREQ(buf, c.want) << "offset " << c.ms;
  }
}

TEST_F(TimeStampTest, TextOrderIsTimeOrder) {
  // The fixed seed repeats the same times on every run with a given library, so a failure can be
  // reproduced.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<long long> dist(-2'000'000'000'000LL,
                                                4'000'000'000'000LL);  // 1906..2096
  std::vector<FwClock::time_point> times;
  for (int i = 0; i < 2000; ++i) times.push_back(FwClock::time_point{milliseconds{dist(rng)}});
  // These two neighbours cross the century: "0991231235959999" must sort before
  // "1000101000000000", which works because the century digit comes first.
  times.push_back(At(1999, 12, 31, 23, 59, 59, 999));
  times.push_back(At(2000, 1, 1, 0, 0, 0, 0));
  std::sort(times.begin(), times.end());
  for (std::size_t i = 1; i < times.size(); ++i) {
    const auto a = qvn::fw::FormatTimeStamp(times[i - 1]);
    const auto b = qvn::fw::FormatTimeStamp(times[i]);
    // Equal times give equal stamps, so a strict order is required only where the times differ.
    if (times[i - 1] < times[i]) {
      EXPECT_LT(a, b);
    }
  }
}

TEST_F(TimeStampTest, NeverAllZerosEvenWhenClamped) {
  // Times before 1900 are raised to its first instant. Month and day are 01 there, so the earliest
  // stamp still differs from OSK_TIMESTAMP_NEVER.
  EXPECT_EQ(qvn::fw::FormatTimeStamp(At(1850, 6, 1, 0, 0, 0, 0)), "0000101000000000");
  EXPECT_EQ(qvn::fw::FormatTimeStamp(At(1900, 1, 1, 0, 0, 0, 0)), "0000101000000000");
  EXPECT_EQ(qvn::fw::FormatTimeStamp(At(2261, 12, 31, 23, 59, 59, 999)),
            "3611231235959999");  // clock's end
  EXPECT_NE(qvn::fw::FormatTimeStamp(At(1900, 1, 1, 0, 0, 0, 0)), OSK_TIMESTAMP_NEVER);
}

TEST_F(TimeStampTest, ParseRoundTripsAndRejectsBadText) {
  for (const auto t : {At(2024, 3, 5, 14, 7, 9, 123), At(1999, 12, 31, 23, 59, 59, 999),
                       At(2024, 2, 29, 0, 0, 0, 1)}) {
    const auto parsed = qvn::fw::ParseTimeStamp(qvn::fw::FormatTimeStamp(t));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, t);
  }
  // The rejected texts include ones of 15 and 17 characters, a letter among the digits, month 13,
  // 30 February, 29 February 2023, hour 24 and minute 60. Being all digits is therefore not
  // enough; the date must exist.
  for (const char* bad :
       {"0000000000000000", "124030514070912", "12403051407091234", "1240305140709x23",
        "1241305140709123", "1240230140709123", "1230229000000000", "1240305240000000",
        "1240305146000000", "9999999999999999", ""}) {
    EXPECT_FALSE(qvn::fw::ParseTimeStamp(bad).has_value()) << bad;
  }
}

TEST_F(TimeStampTest, RoundTripInZoneWithDaylightSaving) {
  UseZone("Europe/Berlin");
  // Berlin is two hours ahead of UTC in July and one in January, so parsing must use the offset
  // valid on the stamp's own date. Both times stay clear of the autumn hour that occurs twice.
  for (const auto t : {At(2024, 7, 1, 10, 0, 0, 5), At(2024, 1, 15, 10, 0, 0, 5)}) {
    const auto ts = qvn::fw::FormatTimeStamp(t);
    const auto parsed = qvn::fw::ParseTimeStamp(ts);
    ASSERT_TRUE(parsed.has_value()) << ts;
    EXPECT_EQ(*parsed, t) << ts;
  }
  EXPECT_EQ(qvn::fw::FormatTimeStamp(At(2024, 7, 1, 10, 0, 0, 5)), "1240701120000005");  // CEST
}

TEST_F(TimeStampTest, ReadableTime) {
  EXPECT_EQ(qvn::fw::FormatReadableTime(At(2024, 3, 5, 14, 7, 9, 12)), "2024-03-05 14:07:09.012");
}

TEST_F(TimeStampTest, TestClockFreezesAdvancesAndShifts) {
  const auto t0 = At(2024, 3, 5, 14, 7, 9, 123);
  qvn::fw::SetTestClock(t0);
  EXPECT_TRUE(qvn::fw::IsTestClock());
  EXPECT_EQ(qvn::fw::Now(), t0);
  EXPECT_EQ(qvn::fw::Now(), t0);  // frozen
  qvn::fw::AdvanceTestClock(minutes{5});
  EXPECT_EQ(qvn::fw::Now(), t0 + minutes{5});

  // Setting an offset ends the freeze: from here Now() follows the real clock, one hour behind.
  qvn::fw::SetClockOffset(hours{-1});
  // The real time moves on between calls, so the shifted value is bracketed by readings taken
  // before and after it.
  const auto before = FwClock::now();
  const auto shifted = qvn::fw::Now();
  const auto after = FwClock::now();
  EXPECT_GE(shifted, before - hours{1});
  EXPECT_LE(shifted, after - hours{1});
  qvn::fw::AdvanceTestClock(hours{1});  // shifts the offset when not frozen
  // The offset is -1 h + 1 h = 0 by now, so Now() is back at real time.
  EXPECT_GE(qvn::fw::Now(), before);

  qvn::fw::ResetClock();
  EXPECT_FALSE(qvn::fw::IsTestClock());
  const auto r0 = FwClock::now();
  const auto real = qvn::fw::Now();
  EXPECT_GE(real, r0);
  EXPECT_LE(real, FwClock::now());
}

TEST_F(TimeStampTest, GenerateFollowsTheRealClockByDefault) {
  char a[OSK_TIMESTAMP_SIZE];
  char b[OSK_TIMESTAMP_SIZE];
  const auto before = qvn::fw::FormatTimeStamp(FwClock::now());
  OSK_GenerateTimeStamp(a, 0);
  OSK_GenerateTimeStamp(b, 0);
  const auto after = qvn::fw::FormatTimeStamp(FwClock::now());
  // Stamps compare as text in time order, and equality is allowed because all four may fall within
  // one millisecond.
  EXPECT_LE(before, std::string(a));
  EXPECT_LE(std::string(a), std::string(b));
  EXPECT_LE(std::string(b), after);
}

}  // namespace
