// Disk inventory and per-disk measurements. Every tool run is bounded in time
// because a df on a hung network mount would otherwise stall the heartbeat
// for good; what a tool cannot tell is reported as zeros.
#include "metrics/disks.h"

#include <map>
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
std::expected<MountedUsage, Error> mountedUsage(const std::string& mountpoint) {
  const auto output = boundedToolOutput("df", {"-PB1", mountpoint});
  if (!output) return std::unexpected(output.error());
  return parseDfOutput(*output);
}

// Appends the partitions below children in tree order; unsorted.
void collectPartitions(const std::vector<LsblkDevice>& children, std::vector<PartitionUsage>& out) {
  for (const LsblkDevice& child : children) {
    if (child.Type != "part") {
      // Multipath maps and similar levels sit between a disk and its partitions.
      collectPartitions(child.Children, out);
      continue;
    }
    PartitionUsage partition;
    partition.Name = child.Name;
    partition.Path = child.Path;
    partition.Mountpoint = child.Mountpoint;
    partition.Filesystem = child.FSType;
    partition.SizeBytes = child.Size;
    if (!child.Mountpoint.empty()) {
      if (const auto usage = mountedUsage(child.Mountpoint)) {
        partition.UsedBytes = usage->usedBytes;
        partition.TotalBytes = usage->totalBytes;
        partition.UsagePercent = usage->usagePercent;
      }
    }
    out.push_back(std::move(partition));
  }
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

// The partitions found in children, looking through devices of other types,
// sorted by path; mounted ones carry their df figures.
std::vector<PartitionUsage> partitionUsage(const std::vector<LsblkDevice>& children) {
  std::vector<PartitionUsage> partitions;
  collectPartitions(children, partitions);
  sortByPath(partitions);
  return partitions;
}

// Partitions, space and SMART of one disk; smartctlFound is the caller's
// smartctlInstalled(), asked once for all the disks of a heartbeat.
DiskMetric diskMetric(const LsblkDevice& device, bool smartctlFound) {
  DiskMetric metric;
  metric.Name = device.Name;
  metric.Device = device.Path;
  metric.Model = trimSpace(device.Model);
  metric.Serial = trimSpace(device.Serial);
  metric.SizeBytes = device.Size;
  metric.Partitions = partitionUsage(device.Children);
  for (const PartitionUsage& partition : metric.Partitions) {
    metric.UsedBytes += partition.UsedBytes;
    metric.TotalBytes += partition.TotalBytes;
  }
  metric.UsagePercent = percent(static_cast<double>(metric.UsedBytes), static_cast<double>(metric.TotalBytes));
  metric.Smart = smartInfo(device.Path, smartctlFound);
  return metric;
}

// The top level of the lsblk device tree in lsblk's order; none when the
// tool fails or its output does not decode.
std::vector<LsblkDevice> lsblkDevices() {
  const auto output = boundedToolOutput(
      "lsblk", {"-J", "-b", "-o", "NAME,PATH,TYPE,SIZE,MODEL,SERIAL,TRAN,FSTYPE,MOUNTPOINT"});
  if (!output) return {};
  return parseLsblkOutput(*output).value_or(std::vector<LsblkDevice>{});
}

}  // namespace

std::vector<DiskInventoryItem> diskInventory() { return diskInventoryOf(lsblkDevices()); }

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

std::vector<DiskMetric> diskStats(const std::optional<std::vector<std::string>>& targets) {
  const std::vector<LsblkDevice> devices = lsblkDevices();
  std::vector<DiskMetric> metrics;
  if (!targets) return metrics;
  const std::vector<const LsblkDevice*> matched = matchDiskTargets(devices, *targets);
  if (matched.empty()) return metrics;
  // Once per heartbeat, not per disk: a missing smartctl costs a failed stat
  // per PATH entry.
  const bool smartctlFound = smartctlInstalled();
  for (const LsblkDevice* disk : matched) metrics.push_back(diskMetric(*disk, smartctlFound));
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
