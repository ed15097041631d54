// Whether the tests run under a user-mode emulator such as qemu-user (an
// arm64 build tested on another machine), where some kernel features the
// tests lean on are not passed through. Found out at run time, once.
#pragma once

#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace tolv {

inline bool runningUnderEmulation() {
  static const bool emulated = [] {
    // The kernel lists a seccomp mode when it has seccomp at all.
    std::ifstream status("/proc/self/status");
    bool kernelHasSeccomp = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Seccomp:")) kernelHasSeccomp = true;
    }
    // Handed no filter, the kernel installs nothing and answers EFAULT (or
    // EACCES); qemu-user refuses every seccomp request with EINVAL itself, so
    // that the program cannot filter the system calls the emulator makes.
    return kernelHasSeccomp && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) == -1 &&
           errno == EINVAL;
  }();
  return emulated;
}

}  // namespace tolv
