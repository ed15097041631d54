#include "util/clock.h"

#include <ctime>
#include <thread>

namespace tolv {

unsigned daysInMonth(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

UtcTime wallClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void sleepRestOfInterval(std::chrono::steady_clock::time_point started,
                         std::chrono::nanoseconds interval) {
  const auto remaining = interval - (std::chrono::steady_clock::now() - started);
  if (remaining > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(remaining);
}

}  // namespace tolv
