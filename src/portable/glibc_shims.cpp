// What Debian 12's static libstdc++ takes from glibc 2.32 and 2.36, for the
// portable build against an older glibc.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {

// glibc 2.32 sets it while a process has one thread, and libstdc++ then skips
// atomic reference counts. Never set: always atomic, as before glibc 2.32.
char __libc_single_threaded = 0;

// glibc 2.36; libstdc++'s std::random_device may ask it. getrandom came with
// glibc 2.25 and Linux 3.17.
std::uint32_t arc4random() {
  std::uint32_t value;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) std::abort();
  }
  return value;
}

}  // extern "C"
