// Single-value facts about the host for the reports: boot time, kernel
// release, pending restart. Read afresh on every call; whatever cannot be
// read gives an absent, empty or false value. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tolv {

// The "btime" of /proc/stat in whole seconds.
std::optional<UtcTime> bootTime();
// The parser bootTime hands /proc/stat to. For tests: any content can be
// tried without /proc.
// Only the first line of exactly "btime" and one value counts; when that
// value is not a signed decimal the result is absent, whatever follows.
std::optional<UtcTime> parseBootTime(std::string_view procStat);

// `uname -r`, trimmed; "" when it cannot be run, fails or exceeds the tool
// time limit.
std::string kernelVersion(std::chrono::milliseconds toolLimit);

// Whether /var/run/reboot-required or /run/reboot-required exists.
bool restartRequired();
// Whether any of paths exists (symbolic links followed), tried in order; a
// path that cannot be looked at counts as missing. For tests: markers of
// their own stand in for the ones in /run.
bool restartRequired(std::span<const std::string> markerPaths);

}  // namespace tolv
