#include "hoststate/host_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace tolv {
namespace {

namespace fs = std::filesystem;

TEST(ParseBootTime, UsesTheFirstTwoFieldBtimeLine) {
  const struct {
    std::string procStat;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"cpu 1 2 3\nbtime 1700000000\nprocesses 5\n", 1700000000},
      {"btime 0", 0},
      {"btime -5", -5},
      {"btime +42", 42},
      {" \tbtime    7 \r", 7},
      {"btime 1 2\nbtime 9\n", 9},   // wrong field count: passed over
      {"btime\nbtime 3\n", 3},
      {"btime x\nbtime 9\n", std::nullopt},  // first counting line decides
      {"btime 1.5\nbtime 9\n", std::nullopt},
      {"btime 1_000\n", std::nullopt},
      {"btime 9223372036854775808\n", std::nullopt},
      {"BTIME 5\nbtime: 6\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<UtcTime> got = parseBootTime(c.procStat);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.procStat;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.procStat;
    EXPECT_EQ(*got, (UtcTime{*c.want, 0})) << c.procStat;
  }
}

// Files in a scratch directory, which also stands in for PATH.
class HostFiles : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) { scratch.write(name, content); }

  ScratchDir scratch{"tolv-facts"};
  std::string dir = scratch.path();
};

TEST_F(HostFiles, RestartRequiredWhenEitherMarkerExists) {
  write("file", "");
  fs::create_directory(dir + "/directory");
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  const std::string file = dir + "/file", directory = dir + "/directory",
                    dangling = dir + "/dangling", missing = dir + "/missing";
  const struct {
    std::vector<std::string> markers;
    bool want;
  } cases[] = {
      {{missing, missing}, false},
      {{missing, file}, true},  // an empty file counts
      {{directory, missing}, true},
      {{dangling, dangling}, false},
      {{file + "/below", missing}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restartRequired(c.markers), c.want) << c.markers[0] << " " << c.markers[1];
  }
}

class FakeUname : public HostFiles {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    ::setenv("PATH", dir.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
  }

  // A uname that records its arguments one a line, then runs body.
  void install(const std::string& body) {
    write("uname", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir + "/args'\n" + body + "\n");
    fs::permissions(dir + "/uname", fs::perms::owner_all);
  }
  std::string recordedArgs() {
    std::ifstream in(dir + "/args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string savedPath;
};

TEST_F(FakeUname, KernelVersionIsTheTrimmedReleaseOfUnameR) {
  install("printf ' 6.1.0-18-amd64\\n'");
  EXPECT_EQ(kernelVersion(), "6.1.0-18-amd64");
  EXPECT_EQ(recordedArgs(), "-r\n");
}

TEST_F(FakeUname, KernelVersionIsEmptyWhenUnameFailsOrIsMissing) {
  install("echo 6.1.0; exit 3");
  EXPECT_EQ(kernelVersion(), "");
  fs::remove(dir + "/uname");
  EXPECT_EQ(kernelVersion(), "");
}

TEST_F(FakeUname, KernelVersionGivesUpOnAUnameThatHangs) {
  install("/bin/sleep 5; echo 6.1.0");
  ::setenv("TOLV_TOOL_TIME_LIMIT_MS", "200", 1);
  EXPECT_EQ(kernelVersion(), "");
  ::unsetenv("TOLV_TOOL_TIME_LIMIT_MS");
}

}  // namespace
}  // namespace tolv
