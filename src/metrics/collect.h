// The metrics section of one heartbeat: host-wide figures plus the detailed
// disk and interface figures for the server's current targets. Runs the
// collectors' tools on the caller's thread, the heartbeat's.
#pragma once

#include <chrono>

#include "metrics/sample_cache.h"
#include "records/records.h"

namespace tolv {

// Never fails; absent target lists measure nothing in detail, and the disk
// and network lists are then empty, never absent.
SystemMetrics collectMetrics(const MonitoringTargets& targets, SampleCache& cache,
                             std::chrono::milliseconds toolLimit);

}  // namespace tolv
