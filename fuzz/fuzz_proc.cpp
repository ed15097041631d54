// The /proc files behind the system figures: stat, cpuinfo, meminfo, loadavg
// and uptime. Every parser sees the same whole input.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "metrics/system_metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolv::fuzzText(data, size);

  const tolv::CpuSums sums = tolv::cpuSums(text);
  const double usage = tolv::cpuUsage(tolv::CpuSums{1, 0}, sums);
  tolv::fuzzCheck(std::isfinite(usage), "the processor usage is finite");

  const tolv::CpuInfo cpu = tolv::parseCpuInfo(text);
  tolv::fuzzCheck(cpu.threads >= 0, "a thread count is not negative");
  tolv::fuzzCheck(cpu.cores >= 0, "a core count is not negative");
  tolv::fuzzCheck(cpu.model.find('\n') == std::string::npos, "the model is one line");

  const tolv::MemoryStats memory = tolv::parseMemInfo(text);
  tolv::fuzzCheck(memory.used <= memory.total, "used memory never exceeds the total");

  const tolv::LoadAverage load = tolv::parseLoadAvg(text);
  tolv::fuzzCheck(std::isfinite(load.load1) && std::isfinite(load.load5) && std::isfinite(load.load15),
                  "load averages are finite");
  (void)tolv::parseUptime(text);
  return 0;
}
