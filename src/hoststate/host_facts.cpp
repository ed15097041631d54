// Boot time, kernel release and the pending-restart marker. uname runs with the
// tool time limit so a wedged host cannot hold the heartbeat forever.
#include "hoststate/host_facts.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "util/files.h"
#include "util/numbers.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

std::optional<UtcTime> parseBootTime(std::string_view procStat) {
  for (std::string_view line : splitLines(procStat)) {
    // Splitting the interrupt lines would cost thousands of fields per call.
    if (line.find("btime") == std::string_view::npos) continue;
    const std::vector<std::string_view> parts = fields(line);
    if (parts.size() != 2 || parts[0] != "btime") continue;
    const std::optional<std::int64_t> seconds = parseSignedDecimal(parts[1]);
    if (!seconds) return std::nullopt;
    return UtcTime{*seconds, 0};
  }
  return std::nullopt;
}

std::optional<UtcTime> bootTime() { return parseBootTime(readFile("/proc/stat")); }

std::string kernelVersion(std::chrono::milliseconds toolLimit) {
  const auto output = boundedToolOutput("uname", {"-r"}, toolLimit);
  return output ? std::string(trimSpace(*output)) : std::string();
}

bool restartRequired(std::span<const std::string> markerPaths) {
  // A marker that cannot be looked at (no permission) does not count.
  return std::ranges::any_of(markerPaths, [](const std::string& path) { return pathExists(path).value_or(false); });
}

bool restartRequired() {
  static const std::array<std::string, 2> kMarkers = {"/var/run/reboot-required",
                                                      "/run/reboot-required"};
  return restartRequired(kMarkers);
}

}  // namespace tolv
