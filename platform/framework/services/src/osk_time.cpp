/*
 * Converts between clock time points and 16-digit local time stamps, and prints times in readable
 * form. Both output forms take their parts from one split that clamps the year, which keeps the
 * fields at fixed width. Parsing goes the other way through mktime, after checks of length, digits
 * and ranges.
 */
#include "osk_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace qvn::fw {
namespace {

// Broken-down local time and milliseconds of `t`, clamped to 1900..2899.
struct Parts {
  int year, mon, day, hour, min, sec, ms;
};

Parts Split(FwClock::time_point t) {
  using namespace std::chrono;
  const auto total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = total / 1000;
  long long ms = total % 1000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms splits into 0 s
  // and -1 ms, which becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return {1900, 1, 1, 0, 0, 0, 0};
  Parts p{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
  if (p.year < 1900) return {1900, 1, 1, 0, 0, 0, 0};
  if (p.year > 2899) return {2899, 12, 31, 23, 59, 59, 999};
  if (p.sec > 59) p.sec = 59;  // leap second
  return p;
}

bool Digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only; the longest field passed has three, so the sum cannot overflow.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// mon must be 1..12, as it indexes the table. 2000 is a leap year, 1900 is not.
int DaysInMonth(int year, int mon) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return days[mon - 1];
}

}  // namespace

void FormatTimeStamp(FwClock::time_point t, char out[OSK_TIMESTAMP_SIZE]) {
  const Parts p = Split(t);
  // One digit counts centuries from 1900, so 2024-03-05 07:08:09.010 becomes 1240305070809010.
  const int century = (p.year - 1900) / 100;
  char buf[64];  // the parts are in range (Split clamps): exactly 16 digits
  std::snprintf(buf, sizeof buf, "%01d%02d%02d%02d%02d%02d%02d%03d", century, p.year % 100, p.mon,
                p.day, p.hour, p.min, p.sec, p.ms);
  std::memcpy(out, buf, OSK_TIMESTAMP_LEN);
  out[OSK_TIMESTAMP_LEN] = '\0';
}

std::string FormatTimeStamp(FwClock::time_point t) {
  char buf[OSK_TIMESTAMP_SIZE];
  FormatTimeStamp(t, buf);
  return std::string(buf, OSK_TIMESTAMP_LEN);
}

std::optional<FwClock::time_point> ParseTimeStamp(std::string_view ts) {
  if (ts.size() != static_cast<std::size_t>(OSK_TIMESTAMP_LEN) || !Digits(ts)) return std::nullopt;
  const int year = 1900 + 100 * Num(ts.substr(0, 1)) + Num(ts.substr(1, 2));
  const int mon = Num(ts.substr(3, 2));
  const int day = Num(ts.substr(5, 2));
  const int hour = Num(ts.substr(7, 2));
  const int min = Num(ts.substr(9, 2));
  const int sec = Num(ts.substr(11, 2));
  const int ms = Num(ts.substr(13, 3));
  // The month is tested before DaysInMonth uses it; the order of these conditions matters.
  if (mon < 1 || mon > 12 || day < 1 || day > DaysInMonth(year, mon) || hour > 23 || min > 59 ||
      sec > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime decide whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t tt = std::mktime(&tm);
  if (tt == static_cast<std::time_t>(-1) && !(year == 1969 && mon == 12 && day == 31))
    return std::nullopt;
  // std::tm has no milliseconds, so they are added afterwards.
  return FwClock::from_time_t(tt) + std::chrono::milliseconds(ms);
}

std::string FormatReadableTime(FwClock::time_point t) {
  const Parts p = Split(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.mon, p.day, p.hour,
                p.min, p.sec, p.ms);
  return buf;
}

}  // namespace qvn::fw

// Stamps the moment `milliseconds` before now: 5000 gives the time five seconds ago. buf must hold
// OSK_TIMESTAMP_SIZE characters, including the NUL.
int OSK_GenerateTimeStamp(char* buf, int milliseconds) {
  if (buf == nullptr) return -1;
  qvn::fw::FormatTimeStamp(qvn::fw::Now() - std::chrono::milliseconds(milliseconds), buf);
  return 0;
}
