// Gathers one heartbeat's SystemMetrics. The collectors run in one fixed
// order, network counters last, so they are sampled just before the
// heartbeat's timestamp and the server's view of the rates lines up with it.
#include "metrics/collect.h"

#include <utility>

#include "metrics/disks.h"
#include "metrics/network.h"
#include "metrics/system_metrics.h"
#include "util/numbers.h"

namespace tolv {

SystemMetrics collectMetrics(const MonitoringTargets& targets, SampleCache& cache,
                             std::chrono::milliseconds toolLimit) {
  const MemoryStats memory = memoryStats();
  CpuStats cpu = cpuStats(cache);
  const LoadAverage load = loadAverage();

  SystemMetrics metrics;
  metrics.MemoryPercent = percent(static_cast<double>(memory.used), static_cast<double>(memory.total));
  metrics.UptimeSeconds = uptimeSeconds();
  metrics.Disks = diskStats(targets.Disks, toolLimit);
  metrics.Networks = networkStats(targets.Interfaces, cache);

  metrics.CPUUsagePercent = cpu.usagePercent;
  metrics.CPUCores = cpu.cores;
  metrics.CPUThreads = cpu.threads;
  metrics.CPUModel = std::move(cpu.model);
  metrics.MemoryUsedBytes = memory.used;
  metrics.MemoryTotalBytes = memory.total;
  metrics.Load1 = load.load1;
  metrics.Load5 = load.load5;
  metrics.Load15 = load.load15;
  return metrics;
}

}  // namespace tolv
