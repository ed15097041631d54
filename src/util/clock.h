// Points in time as the records carry them: UTC, nanosecond resolution, any
// year (the encoder refuses years outside 0..9999).
#pragma once

#include <chrono>
#include <cstdint>

namespace tolv {

struct UtcTime {
  std::int64_t seconds = 0;      // since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;  // 0..999999999

  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The wall clock now.
UtcTime wallClockNow();

// Sleeps what is left of interval since started (steady clock); a cycle that
// took the whole interval or longer is followed at once.
void sleepRestOfInterval(std::chrono::steady_clock::time_point started,
                         std::chrono::nanoseconds interval);

}  // namespace tolv
