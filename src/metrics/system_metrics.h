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

struct MemoryStats {
  std::uint64_t used = 0;
  std::uint64_t total = 0;
};
MemoryStats memoryStats();

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
LoadAverage loadAverage();

// Whole seconds since boot.
std::uint64_t uptimeSeconds();

// The parsers the readers above hand their files to, one per file. For tests
// and fuzzing: any content can be tried without /proc.

// Jiffy sums of the first line of /proc/stat, modulo 2^64. total 0 means
// nothing usable was read.
struct CpuSums {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;  // idle + iowait
};
CpuSums cpuSums(std::string_view procStat);

// Busy share of the advance from previous to current in percent; 0 when there
// is no previous sample or the total did not grow. Not capped at 100. For
// tests too: the sums /proc/stat gives cannot be chosen.
double cpuUsage(CpuSums previous, CpuSums current);

// The figures of /proc/cpuinfo. threads: "processor\t:" occurrences, or the
// bare word when the kernel's tab form is absent. cores: distinct (physical
// id, core id) pairs; core ids before any physical id pair with the empty
// id. model: the value of the first "model name" line, or "".
struct CpuInfo {
  std::int64_t cores = 0;
  std::int64_t threads = 0;
  std::string model;
};
CpuInfo parseCpuInfo(std::string_view cpuInfo);

// used = MemTotal - MemAvailable in bytes, and 0 when MemAvailable exceeds
// MemTotal rather than a wrapped-around figure.
MemoryStats parseMemInfo(std::string_view memInfo);

LoadAverage parseLoadAvg(std::string_view loadAvg);

std::uint64_t parseUptime(std::string_view uptime);

}  // namespace tolv
