// The previous samples that turn counters into rates; one per process, used
// by the heartbeat thread, and every read-and-replace holds mu (never while a
// file is read or a tool runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace tolv {

struct SampleCache {
  std::mutex mu;
  std::uint64_t prevCPUIdle = 0;
  std::uint64_t prevCPUTotal = 0;  // 0: no usable previous sample
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> prevNetBytes;  // rx, tx
  std::map<std::string, std::chrono::steady_clock::time_point> prevNetSample;
};

}  // namespace tolv
