/*
 * Converts between clock times and 16-character stamps, and reads fixture offsets, durations and
 * period bounds. `parseStamp` is the common base: `parseFixtureTime` and `parseWindow` hand stamps
 * to it, and `parseDuration` runs through `parseFixtureTime`. Text that cannot be read gives
 * nullopt or a WindowError. Stamps are read as local time, so results depend on the time zone of
 * the process, and a stamp written with `utc` does not read back as the same moment in another
 * zone.
 */
#include "sim_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace qvn::sapsim {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allLetters(std::string_view s) {
  for (char c : s)
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  return true;
}

// Expects digits only; callers test with `allDigits` first. Empty text gives 0.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

std::string formatStamp(SimTime t, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds towards zero: 250 ms before the epoch becomes second 0, is moved to second -1,
  // and leaves 750 ms instead of a negative rest.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  std::time_t tt = SimClock::to_time_t(secs);
  std::tm tm{};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  int year = tm.tm_year + 1900;
  // One century digit covers 1900 to 2899; years outside are clamped to the first or last stamp of
  // that range, which keeps the length at 16.
  if (year < 1900) return "0000101000000000";
  if (year > 2899) return "9991231235959999";
  char buf[32];
  // 2024-03-05 07:08:09.012 gives "1240305070809012": century 1, year 24, then two digits each
  // down to the seconds and three for the milliseconds.
  std::snprintf(buf, sizeof buf, "%d%02d%02d%02d%02d%02d%02d%03d", (year - 1900) / 100, year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return std::string(buf, 16);
}

bool isTaggedStamp(std::string_view stamp) {
  return stamp.size() == 16 && allDigits(stamp.substr(0, 13)) && allLetters(stamp.substr(13));
}

std::optional<SimTime> parseStamp(std::string_view stamp) {
  if (stamp.size() != 16 || stamp == kStampNever) return std::nullopt;
  if (!allDigits(stamp.substr(0, 13))) return std::nullopt;
  std::string_view msPart = stamp.substr(13);
  int ms = 0;
  if (allDigits(msPart))
    ms = num(msPart);
  else if (!allLetters(msPart))
    return std::nullopt;
  // "124" gives 1900 + 100 + 24 = 2024.
  int year = 1900 + 100 * num(stamp.substr(0, 1)) + num(stamp.substr(1, 2));
  int mon = num(stamp.substr(3, 2)), day = num(stamp.substr(5, 2));
  int hh = num(stamp.substr(7, 2)), mi = num(stamp.substr(9, 2)), ss = num(stamp.substr(11, 2));
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mi > 59 || ss > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mi;
  tm.tm_sec = ss;
  // Lets mktime find out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // mktime rewrites its argument, so the requested day and month are kept for the comparison.
  std::tm check = tm;
  std::time_t tt = std::mktime(&tm);
  // mktime normalises an impossible date (31 April) into another month.
  if (tm.tm_mday != check.tm_mday || tm.tm_mon != check.tm_mon) return std::nullopt;
  return SimClock::from_time_t(tt) + std::chrono::milliseconds(ms);
}

std::optional<SimTime> parseFixtureTime(std::string_view text, SimTime base) {
  if (text == "now") return base;
  // Only the all-digit form counts as a stamp here; a tagged one falls through to the offset rules
  // and is refused.
  if (text.size() == 16 && allDigits(text)) return parseStamp(text);
  if (text.empty()) return std::nullopt;
  auto t = base;
  size_t i = 0;
  bool any = false;
  int sign = 1;  // "-1h30m": a piece without a sign keeps the one before it
  while (i < text.size()) {
    if (text[i] == '+' || text[i] == '-') {
      sign = text[i] == '-' ? -1 : 1;
      ++i;
    } else if (!any) {
      return std::nullopt;  // the first piece must say its direction
    }
    size_t digits = 0;
    long long v = 0;
    // Takes at most nine digits; a tenth would be read as the unit and refused.
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 9) {
      v = v * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || i >= text.size()) return std::nullopt;
    std::chrono::seconds unit;
    switch (text[i]) {
      case 's':
        unit = std::chrono::seconds(1);
        break;
      case 'm':
        unit = std::chrono::minutes(1);
        break;
      case 'h':
        unit = std::chrono::hours(1);
        break;
      case 'd':
        unit = std::chrono::hours(24);
        break;
      default:
        return std::nullopt;
    }
    ++i;
    // Pieces add up from left to right: "-1h30m" is 90 minutes before `base`, "-1d+2h" is 22 hours
    // before it.
    t += sign * v * unit;
    any = true;
  }
  return t;
}

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // The added plus sign satisfies the rule that the first piece has a direction, and it keeps
  // "now" and stamps from matching. Measured from the epoch, the result is the duration itself:
  // "1h30m" gives 5400 seconds.
  auto t = parseFixtureTime("+" + std::string(text), SimTime{});
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch());
}

WindowError parseWindow(const std::optional<std::string>& start,
                        const std::optional<std::string>& end, Window& out) {
  out = Window{};
  auto bound = [](const std::optional<std::string>& text, std::optional<SimTime>& into) {
    if (!text || text->empty() || *text == kStampNever) return true;
    into = parseStamp(*text);
    return into.has_value();
  };
  // The start is checked first, so BadStart is reported when both are bad. The order of the bounds
  // is not checked; a start after the end gives a window that contains nothing.
  if (!bound(start, out.start)) return WindowError::BadStart;
  if (!bound(end, out.end)) return WindowError::BadEnd;
  return WindowError::None;
}

}  // namespace qvn::sapsim
