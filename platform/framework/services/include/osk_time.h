// The framework's time stamps and its clock.
//
// Time stamp: 16 characters "CYYMMDDHHMMSSmmm" of LOCAL time:
//   C    century digit: 0 for 19xx, 1 for 20xx, ... (year = 1900 + 100*C + YY)
//   YYMMDD, HHMMSS  the date and time of day
//   mmm  milliseconds
// e.g. 2024-03-05 14:07:09.123 is "1240305140709123". The form sorts as text
// in time order (within one time zone), and its first 13 characters are the
// time to the second. "0000000000000000" means "never" and is never produced
// for a real time (the month is always 01..12). Times before 1900-01-01 are
// clamped to "0000101000000000", times after 2899 to "9991231235959999".
//
// Every part of the framework that asks for the time uses qvn::fw::Now(), so
// that a test program can link its own clock, which it can freeze or shift
// (tests/support/clock_testing.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int OSK_TIMESTAMP_LEN = 16;   // characters
inline constexpr int OSK_TIMESTAMP_SIZE = 17;  // buffer with NUL
inline constexpr char OSK_TIMESTAMP_NEVER[] = "0000000000000000";

// Writes the 16-character time stamp of (now - milliseconds) and a NUL into
// `buf` (at least 17 bytes). A negative count gives a moment in the future.
// Returns 0 (and -1 for a null buffer).
int OSK_GenerateTimeStamp(char* buf, int milliseconds);

namespace qvn::fw {

using FwClock = std::chrono::system_clock;

// The framework's current time (src/osk_clock.cpp: the real time, read
// without a lock).
FwClock::time_point Now();

// Time stamp of `t`: 16 characters "CYYMMDDHHMMSSmmm", local time.
std::string FormatTimeStamp(FwClock::time_point t);
// Same into a 17-byte buffer (NUL included).
void FormatTimeStamp(FwClock::time_point t, char out[OSK_TIMESTAMP_SIZE]);
// Parses a time stamp (exactly 16 digits, valid date and time). nullopt for
// "0000000000000000" and for anything malformed.
std::optional<FwClock::time_point> ParseTimeStamp(std::string_view ts);

// "YYYY-MM-DD HH:MM:SS.mmm" local time: the prefix of log and trace lines.
std::string FormatReadableTime(FwClock::time_point t);

}  // namespace qvn::fw
