// Time stamps as the SAP side of the simulator reads and writes them.
//
// The agent's period bounds and the time columns of the rows are framework
// time stamps: 16 characters "CYYMMDDHHMMSSmmm" of local time (C the century
// digit, 1 for 20xx). A bound may carry a three-letter tag ("HST", "SIT") in
// place of its milliseconds; the tagged form is still a time to the second.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::sapsim {

using SimClock = std::chrono::system_clock;
using SimTime = SimClock::time_point;

inline constexpr char kStampNever[] = "0000000000000000";

// 16-character stamp of `t` in local time, or in UTC when `utc`.
std::string formatStamp(SimTime t, bool utc = false);

// Parses a duration such as "30s", "15m", "2h", "1d" or "1h30m" (no sign).
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// Parses a 16-character stamp. The last three characters may be digits
// (milliseconds) or a tag of three letters, which counts as ".000".
// nullopt for "0000000000000000", a wrong length or an invalid date/time.
std::optional<SimTime> parseStamp(std::string_view stamp);

// True for exactly 16 characters whose last three are letters.
bool isTaggedStamp(std::string_view stamp);

// A fixture time: a 16-character stamp, "now", or an offset from `base` made
// of signed pieces with the units s, m, h, d ("-5m", "-1h30m", "+2d").
// nullopt when the text is none of these.
std::optional<SimTime> parseFixtureTime(std::string_view text, SimTime base);

// The period a caller asks for. A bound that is absent, empty or
// "0000000000000000" leaves that side open. The window is half-open,
// [start, end): the agent's successive history windows share their bounds,
// and a row must fall into exactly one of them.
struct Window {
  std::optional<SimTime> start;
  std::optional<SimTime> end;
  bool contains(SimTime t) const { return (!start || t >= *start) && (!end || t < *end); }
};

enum class WindowError { None, BadStart, BadEnd };

// Builds the window from the two bound texts; a bound that is present but no
// stamp gives BadStart/BadEnd.
WindowError parseWindow(const std::optional<std::string>& start,
                        const std::optional<std::string>& end, Window& out);

}  // namespace qvn::sapsim
