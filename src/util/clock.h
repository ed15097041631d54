// Points in time as the records carry them (UTC, nanosecond resolution, any
// year; the encoder refuses years outside 0..9999), the wall clock, local
// calendar time under the process's time zone, and the Gregorian calendar
// rules the date parsers share. Safe from any thread; the local-time
// functions once tzset has run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolv {

struct UtcTime {
  std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0..999999999

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The days of month (1 is January, 12 December) in year of the proleptic
// Gregorian calendar. A parser counting months from 0 passes month + 1.
unsigned daysInMonth(std::int64_t year, unsigned month);

// The wall clock now.
UtcTime wallClockNow();

// A date and time of day on the local clock, as a person reads it.
struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The wall clock now on the local clock; all zero in the unlikely case that
// the system cannot convert it.
LocalDateTime localDateTimeNow();

// The seconds since 1970-01-01T00:00:00Z of a local date and time, as mktime
// reads it: the zone's rules decide whether daylight saving time applies,
// and fields beyond their range carry over (second 60 is the next minute's
// first). Nothing when the result cannot be represented.
std::optional<std::int64_t> epochSecondsFromLocalTime(const LocalDateTime& local);

// Sleeps what is left of interval since started (steady clock); a cycle that
// took the whole interval or longer is followed at once.
void sleepRestOfInterval(std::chrono::steady_clock::time_point started,
                         std::chrono::nanoseconds interval);

}  // namespace tolv
