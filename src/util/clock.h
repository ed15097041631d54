// Points in time as the records carry them (UTC, nanosecond resolution, any
// year; the encoder refuses years outside 0..9999), the wall clock, and the
// Gregorian calendar rules the date parsers share. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>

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

// Sleeps what is left of interval since started (steady clock); a cycle that
// took the whole interval or longer is followed at once.
void sleepRestOfInterval(std::chrono::steady_clock::time_point started,
                         std::chrono::nanoseconds interval);

}  // namespace tolv
