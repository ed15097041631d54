// One heartbeat and the loop around it. Sequence numbers and targets live
// only in the loop: after a restart numbering starts at 1 again and nothing
// is measured in detail until the server has answered once.
#include "core/heartbeat.h"

#include <chrono>
#include <expected>
#include <string>

#include "core/endpoints.h"
#include "core/report_client.h"
#include "hoststate/host_facts.h"
#include "metrics/collect.h"
#include "metrics/disks.h"
#include "metrics/network.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/host_name.h"
#include "util/log.h"
#include "util/stop.h"

namespace tolv {

HeartbeatPayload collectHeartbeat(SampleCache& cache, std::uint64_t seq, const MonitoringTargets& targets,
                                  std::chrono::milliseconds toolLimit) {
  HeartbeatPayload payload;
  payload.Hostname = hostName();
  payload.Metrics = collectMetrics(targets, cache, toolLimit);
  // After the metrics: the server reads the timestamp as the moment the
  // figures describe.
  payload.Timestamp = wallClockNow();
  payload.Version = Version;
  payload.HeartbeatSeq = seq;
  payload.System.KernelVersion = kernelVersion(toolLimit);
  payload.System.RestartRequired = restartRequired();
  payload.Inventory.Disks = diskInventory(toolLimit);
  payload.Inventory.Interfaces = interfaceInventory();
  return payload;
}


namespace {

// One heartbeat numbered seq, measuring targets in detail: the server's
// targets, or why the exchange failed. A failure carries no targets: the
// caller already holds those and keeps them.
std::expected<MonitoringTargets, Error> sendHeartbeat(const Config& cfg, SampleCache& cache,
                                                      std::uint64_t seq,
                                                      const MonitoringTargets& targets) {
  const HeartbeatPayload payload = collectHeartbeat(cache, seq, targets, cfg.Limits.tool);
  std::expected<HeartbeatResponse, Error> answer = postReport(cfg, kHeartbeatPath, payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->Monitoring);
}

}  // namespace

void runHeartbeatLoop(const Config& cfg, SampleCache& cache) {
  std::uint64_t seq = 0;
  MonitoringTargets targets;
  while (!stopRequested()) {
    ++seq;
    std::expected<MonitoringTargets, Error> next = sendHeartbeat(cfg, cache, seq, targets);
    if (next) {
      // As a whole: a list the server left out stops detailed measurement.
      targets = std::move(*next);
    } else if (!stopRequested()) {  // a cycle cut short by the stop is no failure
      logLine("Heartbeat " + std::to_string(seq) + " failed: " + next.error().message);
    }
    if (cfg.HeartbeatInterval > std::chrono::nanoseconds::zero()) {
      sleepUnlessStopped(cfg.HeartbeatInterval);
    }
  }
}

}  // namespace tolv
