// Network interfaces from /sys/class/net: the inventory the server picks from,
// and byte counters with per-second rates for the interfaces it picked.
// Nothing here fails: an interface that cannot be read is left out. Safe
// from any thread; networkStats locks the cache's mutex per interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "metrics/sample_cache.h"
#include "records/records.h"

namespace tolv {

// The entries of /sys/class/net but "lo", in byte-wise order; nothing when the
// directory cannot be listed. The netDir forms here and below are for tests:
// a directory of their own stands in for /sys/class/net.
std::optional<std::vector<InterfaceInventoryItem>> interfaceInventory();
std::optional<std::vector<InterfaceInventoryItem>> interfaceInventory(const std::string& netDir);

// One metric per readable target, in the targets' order, with rates against
// the sample stored in cache (0 for a first sample or a counter that went
// down). Names are trimmed; a name that is not a plain entry name of the
// directory is never read.
std::vector<NetworkMetric> networkStats(const std::optional<std::vector<std::string>>& targets,
                                        SampleCache& cache);
// The same below netDir, with now as the one time stamp of the call, so that
// a test chooses the time between two samples.
std::vector<NetworkMetric> networkStats(const std::optional<std::vector<std::string>>& targets,
                                        SampleCache& cache, const std::string& netDir,
                                        std::chrono::steady_clock::time_point now);

}  // namespace tolv
