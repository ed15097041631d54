// A throw-away directory for the certificate store tests, with umask 022 so
// the modes the store asks for are the modes the tests see, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "records/records.h"

namespace tolv::testing {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    std::string pattern = (std::filesystem::temp_directory_path() / "certsync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::umask(oldMask_);
  }

  // A path below the temporary directory.
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  // Writes text to the file at relative, creating its parents.
  void put(std::string_view relative, std::string_view text, mode_t mode = 0644) const {
    const std::filesystem::path file = path(relative);
    std::filesystem::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::string root_;

 private:
  mode_t oldMask_ = 0;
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

}  // namespace tolv::testing
