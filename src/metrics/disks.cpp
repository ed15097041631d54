// Disk inventory and per-disk measurements. Every tool run is bounded in time
// because a df on a hung network mount would otherwise stall the heartbeat
// for good; what a tool cannot tell is reported as zeros.
#include "metrics/disks.h"

#include <map>
#include <set>
#include <tuple>

#include "metrics/smart.h"
#include "util/numbers.h"
#include "util/order.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

namespace {

// By path; records with equal paths keep their tree order.
template <typename Item>
void sortByPath(std::vector<Item>& items) {
  sortByKey(items, [](const Item& item) { return std::tie(item.Path); });
}

// Space of the file system holding mountpoint, from `df -PB1 MOUNTPOINT`.
std::expected<MountedUsage, Error> mountedUsage(const std::string& mountpoint,
                                             std::chrono::milliseconds toolLimit) {
  const auto output = boundedToolOutput("df", {"-PB1", mountpoint}, toolLimit);
  if (!output) return std::unexpected(output.error());
  return parseDfOutput(*output);
}

// A place where a mounted file system is counted: one of a disk's partition
// entries, or the disk itself when no partition lies between the two.
struct Slot {
  const LsblkDevice* disk = nullptr;
  const LsblkDevice* partition = nullptr;  // none: the disk itself

  std::string_view path() const { return partition ? partition->Path : disk->Path; }
};

// Calls visit(device, slot) for device and everything below it, before its
// children, with the slot it lives in: the first partition on the way down
// from the disk (multipath maps and similar levels may sit above it;
// partitions below it are part of it), else the disk.
template <typename Visit>
void visitBelow(const LsblkDevice& device, Slot slot, Visit& visit) {
  if (!slot.partition && device.Type == "part") slot.partition = &device;
  visit(device, slot);
  for (const LsblkDevice& child : device.Children) visitBelow(child, slot, visit);
}

// For each mounted device below a top-level disk, by path, the one slot that
// counts it. lsblk lists a device over several partitions or disks (a volume
// group, an array) under each of them; it counts under the first by the
// slot's path, then the disk's, then tree order.
std::map<std::string_view, Slot> countingSlots(const std::vector<LsblkDevice>& devices) {
  std::map<std::string_view, Slot> slots;
  auto visit = [&](const LsblkDevice& device, const Slot& slot) {
    if (device.Mountpoint.empty()) return;
    const auto [found, added] = slots.try_emplace(device.Path, slot);
    const Slot& kept = found->second;
    if (!added && std::tuple(slot.path(), slot.disk->Path) < std::tuple(kept.path(), kept.disk->Path)) {
      found->second = slot;
    }
  };
  for (const LsblkDevice& device : devices) {
    if (device.Type == "disk") visitBelow(device, Slot{&device}, visit);
  }
  return slots;
}

void addUsage(const MountedUsage& usage, std::uint64_t& used, std::uint64_t& total) {
  used += usage.usedBytes;
  total += usage.totalBytes;
}

// The top-level disks that targets name, in target order.
std::vector<const LsblkDevice*> matchDiskTargets(const std::vector<LsblkDevice>& devices,
                                                 const std::vector<std::string>& targets) {
  std::map<std::string_view, const LsblkDevice*> byPath;
  std::map<std::string_view, const LsblkDevice*> byName;
  for (const LsblkDevice& device : devices) {
    if (device.Type != "disk") continue;
    // No empty keys: the target "/dev/" must not pick a disk without a name.
    if (!device.Path.empty()) byPath[device.Path] = &device;
    if (!device.Name.empty()) byName[device.Name] = &device;
    if (const std::string_view base = afterLastSlash(device.Path); !base.empty()) byName[base] = &device;
  }
  std::vector<const LsblkDevice*> matched;
  for (const std::string& rawTarget : targets) {
    std::string_view target = trimSpace(rawTarget);
    if (target.empty()) continue;
    if (const auto found = byPath.find(target); found != byPath.end()) {
      matched.push_back(found->second);
      continue;
    }
    if (target.starts_with("/dev/")) target.remove_prefix(5);
    if (const auto found = byName.find(target); found != byName.end()) matched.push_back(found->second);
  }
  return matched;
}

// Partitions, space and SMART of one disk, each tool run for at most
// toolLimit; slots is countingSlots() of the tree, smartctlFound the caller's
// smartctlInstalled(), asked once for all the disks of a heartbeat. Every mounted file system the disk holds (on a
// partition, on the whole disk, or stacked on either) is measured by one df
// and adds to its slot's figures; the disk's are the sums over all of them.
DiskMetric diskMetric(const LsblkDevice& disk, const std::map<std::string_view, Slot>& slots,
                      bool smartctlFound, std::chrono::milliseconds toolLimit) {
  DiskMetric metric;
  metric.Name = disk.Name;
  metric.Device = disk.Path;
  metric.Model = trimSpace(disk.Model);
  metric.Serial = trimSpace(disk.Serial);
  metric.SizeBytes = disk.Size;
  std::uint64_t usedOutsidePartitions = 0;
  std::uint64_t totalOutsidePartitions = 0;
  std::set<std::string_view> measured;  // a device can appear twice in one slot's subtree
  auto visit = [&](const LsblkDevice& device, const Slot& slot) {
    if (slot.partition == &device) {
      PartitionUsage partition;
      partition.Name = device.Name;
      partition.Path = device.Path;
      partition.Mountpoint = device.Mountpoint;
      partition.Filesystem = device.FSType;
      partition.SizeBytes = device.Size;
      metric.Partitions.push_back(std::move(partition));
    }
    if (device.Mountpoint.empty()) return;
    const auto counted = slots.find(device.Path);
    if (counted == slots.end() || counted->second.disk != &disk || counted->second.partition != slot.partition) return;
    if (!measured.insert(device.Path).second) return;
    const auto usage = mountedUsage(device.Mountpoint, toolLimit);
    if (!usage) return;
    // Devices are visited before their children, so the slot's partition is the last entry.
    if (slot.partition) {
      addUsage(*usage, metric.Partitions.back().UsedBytes, metric.Partitions.back().TotalBytes);
    } else {
      addUsage(*usage, usedOutsidePartitions, totalOutsidePartitions);
    }
  };
  visitBelow(disk, Slot{&disk}, visit);
  metric.UsedBytes = usedOutsidePartitions;
  metric.TotalBytes = totalOutsidePartitions;
  for (PartitionUsage& partition : metric.Partitions) {
    partition.UsagePercent =
        percent(static_cast<double>(partition.UsedBytes), static_cast<double>(partition.TotalBytes));
    metric.UsedBytes += partition.UsedBytes;
    metric.TotalBytes += partition.TotalBytes;
  }
  sortByPath(metric.Partitions);
  metric.UsagePercent = percent(static_cast<double>(metric.UsedBytes), static_cast<double>(metric.TotalBytes));
  metric.Smart = smartInfo(disk.Path, smartctlFound, toolLimit);
  return metric;
}

// The top level of the lsblk device tree in lsblk's order; none when the
// tool fails or its output does not decode. An lsblk that ran and refused the
// columns is asked again without PATH: util-linux before 2.33 knows no such
// column and prints every value as a string.
std::vector<LsblkDevice> lsblkDevices(std::chrono::milliseconds toolLimit) {
  const auto output = boundedToolOutput("lsblk", {"-J", "-b", "-o", std::string(kLsblkColumns)}, toolLimit);
  if (output) return parseLsblkOutput(*output).value_or(std::vector<LsblkDevice>{});
  if (!output.error().message.starts_with("exit status ")) return {};
  const auto older = boundedToolOutput("lsblk", {"-J", "-b", "-o", std::string(kLsblkColumnsWithoutPath)}, toolLimit);
  if (!older) return {};
  return parseLsblkOutput(*older, LsblkFormat::WithoutPath).value_or(std::vector<LsblkDevice>{});
}

}  // namespace

std::vector<DiskInventoryItem> diskInventory(std::chrono::milliseconds toolLimit) {
  return diskInventoryOf(lsblkDevices(toolLimit));
}

std::vector<DiskInventoryItem> diskInventoryOf(const std::vector<LsblkDevice>& devices) {
  std::vector<DiskInventoryItem> items;
  for (const LsblkDevice& device : devices) {
    if (device.Type != "disk" || device.Path.empty()) continue;
    DiskInventoryItem item;
    item.Name = device.Name;
    item.Path = device.Path;
    item.Model = trimSpace(device.Model);
    item.Serial = trimSpace(device.Serial);
    item.Transport = trimSpace(device.Transport);
    item.SizeBytes = device.Size;
    items.push_back(std::move(item));
  }
  sortByPath(items);
  return items;
}

std::vector<DiskMetric> diskStats(const std::optional<std::vector<std::string>>& targets,
                                  std::chrono::milliseconds toolLimit) {
  const std::vector<LsblkDevice> devices = lsblkDevices(toolLimit);
  std::vector<DiskMetric> metrics;
  if (!targets) return metrics;
  const std::vector<const LsblkDevice*> matched = matchDiskTargets(devices, *targets);
  if (matched.empty()) return metrics;
  // Once per heartbeat, not per disk: a missing smartctl costs a failed stat
  // per PATH entry.
  const bool smartctlFound = smartctlInstalled();
  const std::map<std::string_view, Slot> slots = countingSlots(devices);
  for (const LsblkDevice* disk : matched) metrics.push_back(diskMetric(*disk, slots, smartctlFound, toolLimit));
  return metrics;
}

std::expected<MountedUsage, Error> parseDfOutput(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  const std::size_t firstEnd = trimmed.find('\n');
  if (firstEnd == std::string_view::npos) return std::unexpected(Error{"unexpected df output"});
  std::string_view second = trimmed.substr(firstEnd + 1);
  second = second.substr(0, second.find('\n'));
  nextField(second);  // the file system
  const std::string_view total = nextField(second);
  const std::string_view used = nextField(second);
  if (nextField(second).empty()) return std::unexpected(Error{"unexpected df fields"});
  MountedUsage usage;
  usage.totalBytes = parseUnsignedDecimal(total).value_or(0);
  usage.usedBytes = parseUnsignedDecimal(used).value_or(0);
  usage.usagePercent = percent(static_cast<double>(usage.usedBytes), static_cast<double>(usage.totalBytes));
  return usage;
}

}  // namespace tolv
