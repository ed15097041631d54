// A disk's SMART summary, read from the text that smartctl prints. The tool
// prints different layouts for ATA and NVMe drives, so every figure has an
// ordered list of labels and the first line carrying one of them decides.
// Nothing here fails: what cannot be read is described in the record. Safe
// from any thread; smartInfo runs smartctl on the caller's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/run_tool.h"

namespace tolv {

// The SMART record of the whole disk at devicePath (such as /dev/sda). Never
// fails: a missing tool, a failed run or a report without SMART data is
// described inside the record. installed is smartctlInstalled(), asked by
// the caller once for all the disks it measures.
SmartInfo smartInfo(const std::string& devicePath, bool installed);

// Whether smartctl is an executable file on PATH.
bool smartctlInstalled();

// The record for the last smartctl run (merged stdout and stderr), without
// the tool lookup and the NVMe retry: apart so that tests need no smartctl.
SmartInfo smartInfoFromRun(const RunResult& run);

// Whether a report that came with a failed run still holds SMART data.
bool containsSmartData(std::string_view text);

// The drive's verdict after the colon of the first health line, trimmed;
// "Unknown" when no line carries one.
std::string parseSmartHealth(std::string_view text);

// The figure of the first line that contains any of labels: the attribute
// table's raw value when the line is one, else the line's last digit run
// (commas dropped, saturating at 2^64-1), else 0. No such line gives 0.
std::uint64_t parseFirstSmartNumber(std::string_view text,
                                    std::span<const std::string_view> labels);

struct SmartRawValue {
  std::uint64_t value = 0;
  bool found = false;
};

// The raw value (tenth column, commas dropped, digits only) of an ATA
// attribute-table line whose second column is exactly label.
SmartRawValue parseSmartAttributeRawValue(std::string_view line, std::string_view label);

}  // namespace tolv
