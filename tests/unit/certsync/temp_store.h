// A throw-away directory for the certificate store tests, with umask 022 so
// the modes the store asks for are the modes the tests see, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/records.h"
#include "scratch_dir.h"

namespace tolv::testing {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // A path below the temporary directory.
  std::string path(std::string_view relative) const { return scratch_.path(relative); }

  // Writes text to the file at relative, creating its parents.
  void put(std::string_view relative, std::string_view text, mode_t mode = 0644) const {
    scratch_.write(relative, text, mode);
  }

 private:
  ScratchDir scratch_{"certsync"};
  mode_t oldMask_ = 0;

 protected:
  std::string root_ = scratch_.path();
};

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline SyncedCert syncedCert(std::string name, std::string chain, std::string key) {
  SyncedCert cert;
  cert.Name = std::move(name);
  cert.FullchainPEM = std::move(chain);
  cert.PrivkeyPEM = std::move(key);
  return cert;
}

inline mode_t permissionsOf(const std::string& path) { return statOf(path).st_mode & 07777; }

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
