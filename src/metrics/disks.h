// The host's whole disks: the inventory the server chooses from, and the
// detailed figures (partitions, space used, SMART) of the disks it chose.
// The tree comes from lsblk, the space figures from one df per mount point.
// Nothing here fails but parseDfOutput: a tool that cannot tell gives no
// disks or zero figures. Tools run on the caller's thread.
#pragma once

#include <chrono>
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

// The whole disks for the heartbeat's inventory, sorted by path.
std::vector<DiskInventoryItem> diskInventory(std::chrono::milliseconds toolLimit);
// The same from a decoded tree. For fuzzing: lsblk's document goes through
// parseLsblkOutput and this without an lsblk.
std::vector<DiskInventoryItem> diskInventoryOf(const std::vector<LsblkDevice>& devices);

// One DiskMetric per target that names a top-level disk, in target order;
// absent targets measure nothing. A target, trimmed, is a disk's path, or
// its name or the last element of its path, with or without "/dev/"; where
// two disks share a key the later one wins. A disk named twice is measured
// twice. Every mounted file system a disk holds counts toward it, on a
// partition, on the whole disk or stacked on either (LVM, dm-crypt, md): a
// partition entry carries the file systems on and above it, the disk's
// figures sum all of them. One stacked over several partitions or disks
// counts once, under the first of them by path. One df per counted file
// system; a df that fails adds nothing.
std::vector<DiskMetric> diskStats(const std::optional<std::vector<std::string>>& targets,
                                  std::chrono::milliseconds toolLimit);

struct MountedUsage {
  std::uint64_t usedBytes = 0;
  std::uint64_t totalBytes = 0;
  double usagePercent = 0;
};

// The space figures of the file system in `df -PB1 MOUNTPOINT`'s output: total
// in the second field of its second line, used in the third (a field that is
// not plain digits counts 0), percent used/total. For tests and fuzzing: any
// output can be tried without a df.
std::expected<MountedUsage, Error> parseDfOutput(std::string_view text);

}  // namespace tolv
