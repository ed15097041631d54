// The host's whole disks: the inventory the server chooses from, and the
// detailed figures (partitions, space used, SMART) of the disks it chose.
// The tree comes from lsblk, the space figures from one df per mount point.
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
std::vector<DiskInventoryItem> diskInventoryOf(const std::vector<LsblkDevice>& devices);

// One DiskMetric per target (a disk name or device path) that names a
// top-level disk, in target order; absent targets measure nothing.
std::vector<DiskMetric> diskStats(const std::optional<std::vector<std::string>>& targets);

// The top-level disks that targets name, in target order; a disk named by
// two targets appears twice.
std::vector<const LsblkDevice*> matchDiskTargets(const std::vector<LsblkDevice>& devices,
                                                 const std::vector<std::string>& targets);

// Partitions, space and SMART of one disk; smartctlFound is the caller's
// smartctlInstalled(), asked once for all the disks of a heartbeat.
DiskMetric diskMetric(const LsblkDevice& device, bool smartctlFound);

// The partitions found in children, looking through devices of other types,
// sorted by path; mounted ones carry their df figures.
std::vector<PartitionUsage> partitionUsage(const std::vector<LsblkDevice>& children);

struct MountedUsage {
  std::uint64_t UsedBytes = 0;
  std::uint64_t TotalBytes = 0;
  double UsagePercent = 0;
};

// Space of the file system holding mountpoint, from `df -PB1 MOUNTPOINT`.
std::expected<MountedUsage, Error> mountedUsage(const std::string& mountpoint);

// The figures of df's second line: total in the second field, used in the
// third (a field that is not plain digits counts 0), percent used/total.
std::expected<MountedUsage, Error> parseDfOutput(std::string_view text);

}  // namespace tolv
