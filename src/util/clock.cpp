#include "util/clock.h"

#include <ctime>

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

LocalDateTime localDateTimeNow() {
  // The same clock as wallClockNow: time() reads the kernel's coarse clock,
  // which lags it by a tick and can date a line a second early.
  const std::time_t now = static_cast<std::time_t>(wallClockNow().seconds);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return {};
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::optional<std::int64_t> epochSecondsFromLocalTime(const LocalDateTime& local) {
  std::tm broken{};
  broken.tm_year = local.year - 1900;
  broken.tm_mon = local.month - 1;
  broken.tm_mday = local.day;
  broken.tm_hour = local.hour;
  broken.tm_min = local.minute;
  broken.tm_sec = local.second;
  broken.tm_isdst = -1;  // the zone's rules decide
  broken.tm_wday = -1;   // mktime sets it only on success; -1 is also a valid result
  const std::time_t seconds = std::mktime(&broken);
  if (broken.tm_wday < 0) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace tolv
