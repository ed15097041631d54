// The state of the host's systemd units for the current-state report: the
// loaded units and the installed unit files, merged by name and sorted.
// Nothing here fails; systemctl runs on the caller's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace tolv {

// Both listings merged, sorted by Type then Name (byte-wise). Never fails:
// a listing that cannot be read (or outlives the tool time bound) is left out, and
// when neither can be read the list is empty.
std::vector<SystemdUnit> systemdUnits(std::chrono::milliseconds toolLimit);

// The merge of the two listings' outputs; a listing that failed is nullopt.
// A job queued for a unit (a JOB column in systemctl's table) is no part of
// its description.
// For tests and fuzzing: any listing can be tried without a systemctl.
std::vector<SystemdUnit> mergeSystemdUnits(std::optional<std::string_view> unitsText,
                                           std::optional<std::string_view> unitFilesText);

}  // namespace tolv
