// The host's whole disks: the inventory the server chooses from, and the
// detailed figures (partitions, space used, SMART) of the disks it chose.
// The tree comes from lsblk, the space figures from one df per mount point.
// Nothing here fails but mountedUsage and parseDfOutput: a tool that cannot
// tell gives no disks or zero figures. Tools run on the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/lsblk.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// The top level of the lsblk device tree in lsblk's order; none when the
// tool fails or its output does not decode.
std::vector<LsblkDevice> lsblkDevices();

// The whole disks for the heartbeat's inventory, sorted by path.
std::vector<DiskInventoryItem> diskInventory();
// The same from a decoded tree, apart so that tests and fuzzing need no lsblk.
std::vector<DiskInventoryItem> diskInventoryOf(const std::vector<LsblkDevice>& devices);

// One DiskMetric per target that names a top-level disk, in target order;
// absent targets measure nothing. A target, trimmed, is a disk's path, or
// its name or the last element of its path, with or without "/dev/"; where
// two disks share a key the later one wins. A disk named twice is measured
// twice.
std::vector<DiskMetric> diskStats(const std::optional<std::vector<std::string>>& targets);

// Partitions, space and SMART of one disk; smartctlFound is the caller's
// smartctlInstalled(), asked once for all the disks of a heartbeat.
DiskMetric diskMetric(const LsblkDevice& device, bool smartctlFound);

// The partitions found in children, looking through devices of other types,
// sorted by path; mounted ones carry their df figures.
std::vector<PartitionUsage> partitionUsage(const std::vector<LsblkDevice>& children);

struct MountedUsage {
  std::uint64_t usedBytes = 0;
  std::uint64_t totalBytes = 0;
  double usagePercent = 0;
};

// Space of the file system holding mountpoint, from `df -PB1 MOUNTPOINT`.
std::expected<MountedUsage, Error> mountedUsage(const std::string& mountpoint);

// The figures of df's second line: total in the second field, used in the
// third (a field that is not plain digits counts 0), percent used/total.
// Apart from mountedUsage so that tests need no df.
std::expected<MountedUsage, Error> parseDfOutput(std::string_view text);

}  // namespace tolv
