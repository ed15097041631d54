// Interface inventory and byte rates from /sys/class/net. Target names come
// from the server, so only plain entry names of the directory are ever turned
// into paths; the sample cache is locked only to swap one interface's sample.
#include "metrics/network.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "util/files.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tolv {

namespace {

const std::string kNetDir = "/sys/class/net";

struct InterfaceBytes {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

// "a/b", "..", "." or a name with a NUL byte (which would cut the path short)
// would make the name choose a file outside the interface's own directory.
bool isPlainEntryName(std::string_view name) {
  return name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::optional<std::uint64_t> readCounter(std::string& path, std::size_t dirLength,
                                         std::string_view counter) {
  path.resize(dirLength);
  path += counter;
  return parseUnsignedDecimal(trimSpace(readFile(path)));
}

std::optional<InterfaceBytes> readInterfaceBytes(const std::string& netDir, std::string_view name) {
  std::string path = netDir;
  path += '/';
  path += name;
  path += "/statistics/";
  const std::size_t dirLength = path.size();
  const std::optional<std::uint64_t> rx = readCounter(path, dirLength, "rx_bytes");
  if (!rx) return std::nullopt;
  const std::optional<std::uint64_t> tx = readCounter(path, dirLength, "tx_bytes");
  if (!tx) return std::nullopt;
  return InterfaceBytes{*rx, *tx};
}

// A counter below the stored one was reset or its interface re-created; the
// unsigned difference would be a huge bogus rate, so report none.
double rate(std::uint64_t current, std::uint64_t previous, double seconds) {
  return current < previous ? 0 : static_cast<double>(current - previous) / seconds;
}

}  // namespace

std::optional<std::vector<InterfaceInventoryItem>> interfaceInventory(const std::string& netDir) {
  auto entries = listDirectory(netDir);
  if (!entries) return std::nullopt;
  std::vector<InterfaceInventoryItem> items;
  items.reserve(entries->size());
  for (DirectoryEntry& entry : *entries) {
    if (entry.name != "lo") items.push_back(InterfaceInventoryItem{std::move(entry.name)});
  }
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return items;
}

std::optional<std::vector<InterfaceInventoryItem>> interfaceInventory() {
  return interfaceInventory(kNetDir);
}

std::vector<NetworkMetric> networkStats(const std::optional<std::vector<std::string>>& targets,
                                        SampleCache& cache, const std::string& netDir,
                                        std::chrono::steady_clock::time_point now) {
  std::vector<NetworkMetric> metrics;
  if (!targets) return metrics;
  for (const std::string& target : *targets) {
    const std::string_view name = trimSpace(target);
    if (name.empty() || !isPlainEntryName(name)) continue;
    const std::optional<InterfaceBytes> bytes = readInterfaceBytes(netDir, name);
    if (!bytes) continue;

    NetworkMetric metric{std::string(name), bytes->rx, bytes->tx, 0, 0};
    std::pair<std::uint64_t, std::uint64_t> previousBytes;
    std::optional<std::chrono::steady_clock::time_point> previousTime;
    {
      std::lock_guard lock(cache.mu);
      auto bytesEntry = cache.prevNetBytes.try_emplace(metric.InterfaceName).first;
      previousBytes = std::exchange(bytesEntry->second, {bytes->rx, bytes->tx});
      const auto [timeEntry, first] = cache.prevNetSample.try_emplace(metric.InterfaceName, now);
      if (!first) previousTime = std::exchange(timeEntry->second, now);
    }
    if (previousTime) {
      const double seconds = std::chrono::duration<double>(now - *previousTime).count();
      if (seconds > 0) {
        metric.RXBytesPerSec = rate(bytes->rx, previousBytes.first, seconds);
        metric.TXBytesPerSec = rate(bytes->tx, previousBytes.second, seconds);
      }
    }
    metrics.push_back(std::move(metric));
  }
  return metrics;
}

std::vector<NetworkMetric> networkStats(const std::optional<std::vector<std::string>>& targets,
                                        SampleCache& cache) {
  return networkStats(targets, cache, kNetDir, std::chrono::steady_clock::now());
}

}  // namespace tolv
