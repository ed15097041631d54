// The heartbeat loop: the agent's main report, and the only way the server
// steers the agent (its answer names the disks and interfaces to measure).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/config.h"
#include "metrics/sample_cache.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// Sends heartbeats for the life of the process, sleeping cfg.HeartbeatInterval
// after every attempt (not at all when it is zero or less). A failed attempt
// is logged, uses up its sequence number and keeps the current targets.
[[noreturn]] void runHeartbeatLoop(const Config& cfg, SampleCache& cache);

// The heartbeat numbered seq as it would be sent, measuring targets in
// detail. Never fails: what cannot be read travels as zero, empty or absent.
HeartbeatPayload collectHeartbeat(SampleCache& cache, std::uint64_t seq,
                                  const MonitoringTargets& targets);

// One heartbeat numbered seq, measuring targets in detail. Returns the
// server's targets on success; on failure the targets passed in and the error.
std::pair<MonitoringTargets, std::optional<Error>> sendHeartbeat(const Config& cfg,
                                                                 SampleCache& cache,
                                                                 std::uint64_t seq,
                                                                 const MonitoringTargets& targets);

}  // namespace tolv
