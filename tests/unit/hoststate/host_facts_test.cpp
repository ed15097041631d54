/*
 * Tests three facts about the host: its boot time parsed from /proc/stat text, whether a marker
 * path asks for a restart, and the kernel release printed by uname. The boot-time cases are plain
 * strings in and values out. The marker cases need real files, so a fixture supplies a scratch
 * directory. The kernel cases put a fake uname on PATH and check that a missing, failing or
 * hanging tool yields an empty string.
 */
#include "hoststate/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "scoped_env.h"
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
  // The failing text is streamed into each message, since the loop alone would not say which case
  // broke.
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

// Files in a scratch directory.
class HostFiles : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) { scratch.write(name, content); }

  ScratchDir scratch{"tolv-facts"};
  std::string dir = scratch.path();
};

TEST_F(HostFiles, RestartRequiredWhenEitherMarkerExists) {
  write("file", "");
  fs::create_directory(dir + "/directory");
  // Existence is judged through the link, so one whose target is missing counts as absent.
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  const std::string file = dir + "/file", directory = dir + "/directory",
                    dangling = dir + "/dangling", missing = dir + "/missing";
  // A path below a regular file cannot be looked up; that error also reads as absent.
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

TEST(KernelVersion, IsTheTrimmedReleaseUnamePrints) {
  FakeTools tools;
  tools.add("uname", "printf ' 6.1.0-18-amd64\\n'");
  EXPECT_EQ(kernelVersion(kToolLimit), "6.1.0-18-amd64");
}

TEST(KernelVersion, IsEmptyWhenUnameFailsOrIsMissing) {
  FakeTools tools;
  EXPECT_EQ(kernelVersion(kToolLimit), "");
  // The release printed here looks valid, so the empty result shows that the exit status decides.
  tools.add("uname", "echo 6.1.0; exit 3");
  EXPECT_EQ(kernelVersion(kToolLimit), "");
}

TEST(KernelVersion, GivesUpOnAUnameThatHangs) {
  FakeTools tools;
  const std::chrono::milliseconds toolLimit{200};
  // The echo comes long after the 200 ms bound.
  tools.add("uname", "/bin/sleep 5; echo 6.1.0");
  EXPECT_EQ(kernelVersion(toolLimit), "");
}

}  // namespace
}  // namespace tolv
