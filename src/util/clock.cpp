#include "util/clock.h"

#include <ctime>
#include <thread>

namespace tolv {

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
