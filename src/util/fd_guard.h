// The one owner of a raw descriptor: it is closed when the guard goes out of
// scope or is closed early, so no return path leaks it. Moving hands the
// descriptor on. Not shared between threads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolv {

struct FdGuard {
  int fd = -1;  // -1 when it holds none

  FdGuard() = default;
  explicit FdGuard(int descriptor) : fd(descriptor) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard(FdGuard&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FdGuard& operator=(FdGuard&& other) noexcept {
    if (this != &other) {
      closeNow();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~FdGuard() { closeNow(); }

  // 0, or the errno close(2) gave. Never retried: on Linux the descriptor is
  // gone even when close reports EINTR.
  int closeNow() {
    if (fd < 0) return 0;
    return ::close(std::exchange(fd, -1)) == 0 ? 0 : errno;
  }
};

}  // namespace tolv
