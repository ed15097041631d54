// A disk's SMART summary, read from the text that smartctl prints. The tool
// prints different layouts for ATA and NVMe drives, so every figure has an
// ordered list of labels and the first line carrying one of them decides.
// Nothing here fails: what cannot be read is described in the record. Safe
// from any thread; smartInfo runs smartctl on the caller's.
#pragma once

#include <chrono>
#include <string>

#include "records/records.h"
#include "util/run_tool.h"

namespace tolv {

// The SMART record of the whole disk at devicePath (such as /dev/sda). Never
// fails: a missing tool, a failed run or a report without SMART data is
// described inside the record (a report without SMART data by its first
// line after smartctl's version and copyright lines). installed is
// smartctlInstalled(), asked by the caller once for all the disks it measures.
SmartInfo smartInfo(const std::string& devicePath, bool installed, std::chrono::milliseconds toolLimit);

// Whether smartctl is an executable file on PATH.
bool smartctlInstalled();

// The record for one smartctl run's report (stdout and stderr merged) and
// its outcome, without the tool lookup and the NVMe retry. For tests and
// fuzzing: every report layout can be tried without a smartctl.
SmartInfo smartInfoFromRun(const RunResult& run);

}  // namespace tolv
