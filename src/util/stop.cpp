// An eventfd counter that only ever goes from zero to one, so poll() sees it
// readable for good. A flag beside it answers stopRequested without a system
// call, as libcurl asks it many times per exchange.
#include "util/stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace tolv {

namespace {

std::atomic<bool> stopFlag{false};

}  // namespace

int stopDescriptor() {
  // Made on first use; main uses it before starting any thread.
  static const int fd = [] {
    const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without it no stop could be seen: nothing sensible is left to run.
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

void requestStop() {
  if (stopFlag.exchange(true)) return;
  const std::uint64_t one = 1;
  // Cannot fail: the counter is far from full and nobody reads it.
  [[maybe_unused]] const ssize_t written = ::write(stopDescriptor(), &one, sizeof one);
}

bool stopRequested() { return stopFlag.load(); }

void sleepUnlessStopped(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration;
  for (;;) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now());
    pollfd p{stopDescriptor(), POLLIN, 0};
    const int timeout = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 60'000));
    const int ready = ::poll(&p, 1, timeout);
    if (ready > 0 || (ready < 0 && errno != EINTR) || left.count() <= 0) return;
  }
}

}  // namespace tolv
