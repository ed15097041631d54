// Processor, memory, load and uptime readers. They run on every heartbeat, so
// each reads its file once and takes the fields it needs from views into it;
// the sample cache is locked only to swap the processor sums, never across a
// file read.
#include "metrics/system_metrics.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tolv {

namespace {

// The trimmed text after the first ":" of a line that begins with prefix.
std::optional<std::string_view> valueAfterColon(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return trimSpace(line.substr(colon + 1));
}

// A kibibyte figure in bytes; one that would overflow in bytes counts as 0
// like any other figure that does not parse.
std::uint64_t kibibytes(std::string_view field) {
  const std::uint64_t kib = parseUnsignedDecimal(field).value_or(0);
  return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? 0 : kib * 1024;
}

}  // namespace

CpuSums cpuSums(std::string_view procStat) {
  CpuSums sums;
  std::string_view rest = procStat.substr(0, procStat.find('\n'));
  nextField(rest);  // the "cpu" label
  // idle and iowait are the 4th and 5th numbers.
  std::size_t index = 0;
  for (std::string_view field = nextField(rest); !field.empty(); field = nextField(rest), ++index) {
    const std::uint64_t value = parseUnsignedDecimal(field).value_or(0);
    sums.total += value;
    if (index == 3 || index == 4) sums.idle += value;
  }
  return sums;
}

double cpuUsage(CpuSums previous, CpuSums current) {
  if (previous.total == 0 || current.total <= previous.total) return 0;
  const std::uint64_t totalDelta = current.total - previous.total;
  const std::uint64_t busy = totalDelta - (current.idle - previous.idle);
  return percent(static_cast<double>(busy), static_cast<double>(totalDelta));
}

CpuInfo parseCpuInfo(std::string_view cpuInfo) {
  // "processor" cannot overlap itself, so every "processor\t:" starts at one
  // of its occurrences, and no needle holds a line feed: both counts and the
  // per-line rules fit in one walk over the lines.
  constexpr std::string_view kWord = "processor";
  std::int64_t words = 0;
  std::int64_t tabbed = 0;
  std::vector<std::pair<std::string_view, std::string_view>> cores;  // (physical id, core id)
  std::string_view physical;
  std::optional<std::string_view> model;
  for (std::size_t start = 0; start <= cpuInfo.size();) {
    const std::size_t end = std::min(cpuInfo.find('\n', start), cpuInfo.size());
    const std::string_view line = cpuInfo.substr(start, end - start);
    start = end + 1;
    for (std::size_t at = line.find(kWord); at != std::string_view::npos; at = line.find(kWord, at + kWord.size())) {
      ++words;
      if (line.substr(at + kWord.size()).starts_with("\t:")) ++tabbed;
    }
    if (auto id = valueAfterColon(line, "physical id")) {
      physical = *id;
    } else if (auto core = valueAfterColon(line, "core id")) {
      cores.emplace_back(physical, *core);
    } else if (!model) {
      model = valueAfterColon(line, "model name");
    }
  }
  std::sort(cores.begin(), cores.end());
  const auto distinct = std::unique(cores.begin(), cores.end()) - cores.begin();
  return CpuInfo{distinct, tabbed > 0 ? tabbed : words, std::string(model.value_or(""))};
}

CpuStats cpuStats(SampleCache& cache) {
  const CpuSums current = cpuSums(readFile("/proc/stat"));
  CpuSums previous;
  {
    std::lock_guard lock(cache.mu);
    previous = {cache.prevCPUTotal, cache.prevCPUIdle};
    cache.prevCPUTotal = current.total;
    cache.prevCPUIdle = current.idle;
  }
  CpuInfo info = parseCpuInfo(readFile("/proc/cpuinfo"));
  return CpuStats{cpuUsage(previous, current), info.cores, info.threads, std::move(info.model)};
}

MemoryStats parseMemInfo(std::string_view memInfo) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  for (std::string_view line : splitLines(memInfo)) {
    // Both keys we use contain "Mem"; the other fifty-odd lines need no split.
    if (line.find("Mem") == std::string_view::npos) continue;
    std::string_view rest = line;
    std::string_view key = nextField(rest);
    const std::string_view value = nextField(rest);
    if (value.empty()) continue;
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key == "MemTotal") {
      total = kibibytes(value);
    } else if (key == "MemAvailable") {
      available = kibibytes(value);
    }
  }
  // A wrapped-around difference would report more memory used than exists.
  return MemoryStats{available > total ? 0 : total - available, total};
}

MemoryStats memoryStats() { return parseMemInfo(readFile("/proc/meminfo")); }

LoadAverage parseLoadAvg(std::string_view loadAvg) {
  const std::string_view one = nextField(loadAvg);
  const std::string_view five = nextField(loadAvg);
  const std::string_view fifteen = nextField(loadAvg);
  if (fifteen.empty()) return {};
  return LoadAverage{parseDouble(one).value_or(0), parseDouble(five).value_or(0),
                     parseDouble(fifteen).value_or(0)};
}

LoadAverage loadAverage() { return parseLoadAvg(readFile("/proc/loadavg")); }

std::uint64_t parseUptime(std::string_view uptime) {
  const std::string_view first = nextField(uptime);
  if (first.empty()) return 0;
  const double seconds = parseDouble(first).value_or(0);
  // Converting a negative or too large double to an integer is undefined;
  // such a figure counts as unparsable.
  if (!(seconds >= 0 && seconds < 18446744073709551616.0)) return 0;
  return static_cast<std::uint64_t>(seconds);
}

std::uint64_t uptimeSeconds() { return parseUptime(readFile("/proc/uptime")); }

}  // namespace tolv
