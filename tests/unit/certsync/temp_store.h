// The certificate store tests' directory (util/temp_dir.h), certificates to
// write into it, and a way to make a file immutable.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "records/records.h"
#include "util/temp_dir.h"

namespace tolv::testing {

using TempStore = TempDir;

inline SyncedCert syncedCert(std::string name, std::string chain, std::string key) {
  SyncedCert cert;
  cert.Name = std::move(name);
  cert.FullchainPEM = std::move(chain);
  cert.PrivkeyPEM = std::move(key);
  return cert;
}

// Marks a file immutable for the life of this object, so that even root can
// neither rename nor replace it.
struct ImmutableFlag {
  explicit ImmutableFlag(std::string file) : path(std::move(file)) { set = change(FS_IMMUTABLE_FL); }
  ~ImmutableFlag() {
    if (set) change(0);
  }
  bool change(int flags) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path;
  bool set = false;
};

}  // namespace tolv::testing
