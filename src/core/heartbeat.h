// The heartbeat loop: the agent's main report, and the only way the server
// steers the agent (its answer names the disks and interfaces to measure).
// A failed heartbeat is an Error for the loop to log; nothing here ends the
// process. One loop per process: the SampleCache is not shared.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/config.h"
#include "metrics/sample_cache.h"
#include "records/records.h"

namespace tolv {

// Sends heartbeats until a stop is requested, sleeping cfg.HeartbeatInterval
// after every attempt (not at all when it is zero or less). A failed attempt
// is logged, uses up its sequence number and keeps the current targets.
void runHeartbeatLoop(const Config& cfg, SampleCache& cache);

// The heartbeat numbered seq as it would be sent, measuring targets in
// detail, each tool run for at most toolLimit. Never fails: what cannot be
// read travels as zero, empty or absent.
HeartbeatPayload collectHeartbeat(SampleCache& cache, std::uint64_t seq, const MonitoringTargets& targets,
                                  std::chrono::milliseconds toolLimit);

}  // namespace tolv
