// A throw-away directory for the tests of the file layer and what is built on
// it, with umask 022 so the modes asked for are the modes the tests see, and
// helpers to put and look at files there.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "scratch_dir.h"
#include "util/files.h"

namespace tolv::testing {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // A path below the temporary directory.
  std::string path(std::string_view relative) const { return scratch_.path(relative); }

  // Writes text to the file at relative, creating its parents.
  void put(std::string_view relative, std::string_view text, mode_t mode = 0644) const {
    scratch_.write(relative, text, mode);
  }

  // The directory at relative, held open.
  OpenDirectory opened(std::string_view relative) const {
    auto dir = openDirectory(path(relative));
    EXPECT_TRUE(dir.has_value()) << (dir ? "" : dir.error().message);
    return dir ? std::move(*dir) : OpenDirectory{};
  }

 private:
  ScratchDir scratch_{"tolv-files"};
  mode_t oldMask_ = 0;

 protected:
  std::string root_ = scratch_.path();
};

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline mode_t permissionsOf(const std::string& path) { return statOf(path).st_mode & 07777; }

}  // namespace tolv::testing
