// Host-wide processor, memory, load and uptime figures from /proc. The readers
// read a file and hand it to a parser; every parser takes text so that tests
// need no /proc, and nothing here fails: what cannot be read counts as 0.
// Pure parsers are safe from any thread; cpuStats locks the cache's mutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/sample_cache.h"

namespace tolv {

struct CpuStats {
  double usagePercent = 0;
  std::int64_t cores = 0;
  std::int64_t threads = 0;
  std::string model;
};

// Usage since the previous call (0 on the first), cores, threads and model.
// Replaces the processor sample in cache on every call.
CpuStats cpuStats(SampleCache& cache);

// Jiffy sums of the first line of /proc/stat, modulo 2^64. total 0 means
// nothing usable was read.
struct CpuSums {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle + iowait
};
CpuSums cpuSums(std::string_view procStat);

// Busy share of the advance from previous to current in percent; 0 when there
// is no previous sample or the total did not grow. Not capped at 100.
double cpuUsage(CpuSums previous, CpuSums current);

// The three figures cpuStats takes from the text of /proc/cpuinfo, one each
// (cpuStats itself reads all three in one pass over the text).

// Hardware threads: "processor\t:" occurrences, or the bare word when the
// kernel's tab form is absent.
std::int64_t countThreads(std::string_view cpuInfo);

// Distinct (physical id, core id) pairs; core ids before any physical id pair
// with the empty id.
std::int64_t uniqueCoreCount(std::string_view cpuInfo);

// The value of the first "model name" line, or "".
std::string firstCPUModel(std::string_view cpuInfo);

struct MemoryStats {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
MemoryStats memoryStats();
// used = MemTotal - MemAvailable in bytes, and 0 when MemAvailable exceeds
// MemTotal rather than a wrapped-around figure.
MemoryStats parseMemInfo(std::string_view memInfo);

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
LoadAverage loadAverage();
LoadAverage parseLoadAvg(std::string_view loadAvg);

// Whole seconds since boot.
std::uint64_t uptimeSeconds();
std::uint64_t parseUptime(std::string_view uptime);

}  // namespace tolv
