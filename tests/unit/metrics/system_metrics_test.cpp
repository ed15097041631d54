#include "metrics/system_metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolv {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(CpuSums, SumsEveryValueOfTheFirstLineAndIdlePlusIowait) {
  const struct {
    std::string procStat;
    std::uint64_t total, idle;
  } cases[] = {
      {"cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 1 1 1 1\n", 550, 90},
      {"anything 1 2 3 4 5", 15, 9},  // the label is never compared
      {"cpu\t1\t2\t3\t4\n", 10, 4},   // no iowait column
      {"cpu 1 2 3", 6, 0},
      {"cpu 1 x 3 4 5 1,000 -7 +8 0x10 18446744073709551616", 13, 9},
      {"cpu 18446744073709551615 2 0 0 0", 1, 0},  // sums wrap modulo 2^64
      {"cpu", 0, 0},
      {"\ncpu 1 2 3 4 5", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    const CpuSums got = cpuSums(c.procStat);
    EXPECT_EQ(got.total, c.total) << c.procStat;
    EXPECT_EQ(got.idle, c.idle) << c.procStat;
  }
}

TEST(CpuUsage, IsTheBusyShareOfTheAdvance) {
  const struct {
    CpuSums previous, current;
    double want;
  } cases[] = {
      {{0, 0}, {1000, 800}, 0},          // no previous sample
      {{1000, 800}, {1400, 1100}, 25},
      {{1000, 800}, {1000, 800}, 0},     // no time passed
      {{1000, 800}, {900, 850}, 0},      // counters went backwards
      {{1000, 800}, {1100, 700}, 200},   // idle shrank: passed on, not capped
      {{kMax - 100, 0}, {kMax, 50}, 50},  // too large to subtract as doubles
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cpuUsage(c.previous, c.current), c.want)
        << c.previous.total << "/" << c.previous.idle << " -> " << c.current.total << "/"
        << c.current.idle;
  }
}

TEST(CpuStats, StoresTheNewSumsEvenWhenTheTotalDidNotGrow) {
  SampleCache cache;
  cache.prevCPUTotal = kMax;  // above anything /proc/stat can show
  cache.prevCPUIdle = 7;
  EXPECT_EQ(cpuStats(cache).usagePercent, 0);
  const CpuSums stored{cache.prevCPUTotal, cache.prevCPUIdle};
  EXPECT_LT(stored.total, kMax);
  EXPECT_GT(stored.total, 0u);
  EXPECT_LE(stored.idle, stored.total);
}

TEST(ParseCpuInfo, CountsThreadsByTheTabFormOrElseTheBareWord) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += "processor\t: " + std::to_string(i) + "\nflags\t: fpu\n\n";
  const struct {
    std::string cpuInfo;
    std::int64_t want;
  } cases[] = {
      {eight, 8},
      // The tab form wins even when the word stands elsewhere too.
      {"processor\t: 0\nmodel name\t: processor X\n", 1},
      // Without it the word counts wherever it appears.
      {"processor : 0\nprocessor : 1\nmodel name : processor X\n", 3},
      {"processorprocessor", 2},
      {"Processor\t: 0\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuInfo(c.cpuInfo).threads, c.want) << c.cpuInfo;
}

TEST(ParseCpuInfo, CountsCoresAsDistinctPhysicalAndCoreIdPairs) {
  const struct {
    std::string cpuInfo;
    std::int64_t want;
  } cases[] = {
      {"physical id\t: 0\ncore id\t\t: 0\n\nphysical id\t: 0\ncore id\t\t: 0\n\n"
       "physical id\t: 1\ncore id\t\t: 0\n\nphysical id\t: 1\ncore id\t\t: 0\n",
       2},
      {"physical id: 0\ncore id: 0\nphysical id: 0\ncore id: 0\n"
       "physical id: 0\ncore id: 1\nphysical id: 0\ncore id: 1\n",
       2},
      {"processor\t: 0\nmodel name\t: X\n", 0},
      // Core ids before any physical id pair with the empty id.
      {"core id: 0\ncore id: 1\nphysical id: 0\ncore id: 0\n", 3},
      // Lines without a colon change nothing.
      {"physical id: 1\ncore id: 0\nphysical id 2\ncore id: 0\ncore id 5\n", 1},
      // Values are trimmed before they are compared.
      {"physical id:  3 \ncore id:\t4\nphysical id: 3\ncore id: 4  \n", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuInfo(c.cpuInfo).cores, c.want) << c.cpuInfo;
}

TEST(ParseCpuInfo, ModelIsAllAfterTheFirstColonOfTheFirstModelLine) {
  const struct {
    std::string cpuInfo, want;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.40GHz\nmodel name\t: Other\n",
       "Intel(R) Xeon(R) CPU @ 2.40GHz"},
      {"model name\t: ACME: Turbo: 9000  \n", "ACME: Turbo: 9000"},
      {"model name without colon\nmodel name: Second\n", "Second"},
      {"  model name: indented\n", ""},
      {"processor\t: 0\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuInfo(c.cpuInfo).model, c.want) << c.cpuInfo;
}

TEST(ParseMemInfo, UsedIsTotalMinusAvailableInBytes) {
  const struct {
    std::string memInfo;
    std::uint64_t used, total;
  } cases[] = {
      {"MemTotal:       16318480 kB\nMemFree:         1000 kB\nMemAvailable:    8159240 kB\n",
       8355061760, 16710123520},
      {"MemTotal: 100 kB\nMemFree: 50 kB\n", 102400, 102400},  // no MemAvailable
      {"SwapTotal: 100 kB\n", 0, 0},
      {"", 0, 0},
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0, 102400},  // never wraps around
      {"MemTotal: 100 kB\nMemTotal: 300 kB\nMemAvailable: 100 kB\n", 204800, 307200},
      {"  MemTotal 4\nMemAvailable:\t1\n", 3072, 4096},  // colon optional, blanks ignored
      {"MemTotal: 4 kB\nMemAvailable: 1:\nMemAvailableX: 1 kB\n", 4096, 4096},
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", 0, 0},
      {"MemTotal: 18014398509481984 kB\n", 0, 0},  // too large in bytes
      {"MemTotal:\nMemAvailable: 1\n", 0, 0},
  };
  for (const auto& c : cases) {
    const MemoryStats got = parseMemInfo(c.memInfo);
    EXPECT_EQ(got.used, c.used) << c.memInfo;
    EXPECT_EQ(got.total, c.total) << c.memInfo;
  }
}

TEST(ParseLoadAvg, TakesTheFirstThreeFields) {
  const struct {
    std::string loadAvg;
    double load1, load5, load15;
  } cases[] = {
      {"0.52 0.58 0.59 1/467 12345\n", 0.52, 0.58, 0.59},
      {"0.52 0.58\n", 0, 0, 0},
      {"", 0, 0, 0},
      {"x 1.5 nan", 0, 1.5, 0},
  };
  for (const auto& c : cases) {
    const LoadAverage got = parseLoadAvg(c.loadAvg);
    EXPECT_EQ(got.load1, c.load1) << c.loadAvg;
    EXPECT_EQ(got.load5, c.load5) << c.loadAvg;
    EXPECT_EQ(got.load15, c.load15) << c.loadAvg;
  }
}

TEST(ParseUptime, DropsTheFraction) {
  const struct {
    std::string uptime;
    std::uint64_t want;
  } cases[] = {
      {"12345.99 54321.10\n", 12345},
      {"42", 42},
      {"", 0},
      {"abc 5", 0},
      {"-5.5", 0},
      {"1e300", 0},  // beyond 64 bits: not a figure we can report
  };
  for (const auto& c : cases) EXPECT_EQ(parseUptime(c.uptime), c.want) << c.uptime;
}

}  // namespace
}  // namespace tolv
