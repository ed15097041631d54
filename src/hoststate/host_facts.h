// Single-value facts about the host for the reports: boot time, kernel
// release, pending restart. Read afresh on every call; whatever cannot be
// read gives an absent, empty or false value.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tolv {

// The "btime" of /proc/stat in whole seconds.
std::optional<UtcTime> bootTime();
// Only the first line of exactly "btime" and one value counts; when that
// value is not a signed decimal the result is absent, whatever follows.
std::optional<UtcTime> parseBootTime(std::string_view procStat);

// `uname -r`, trimmed; "" when it cannot be run, fails or exceeds the tool
// time limit.
std::string kernelVersion();

// Whether /var/run/reboot-required or /run/reboot-required exists.
bool restartRequired();
// Whether any of paths exists (symbolic links followed), tried in order.
bool restartRequired(std::span<const std::string> markerPaths);

}  // namespace tolv
