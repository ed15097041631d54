// SMART health from smartctl. Only the report text is trusted: the exit code
// of smartctl is a bit mask that is non-zero for many healthy-enough drives,
// so a failed run whose text still holds SMART data is parsed as usual.
#include "metrics/smart.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "util/environment.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tolv {

namespace {

constexpr std::string_view kTemperatureLabels[] = {"Temperature_Celsius", "Current Drive Temperature",
                                                  "Temperature:"};
constexpr std::string_view kPercentageUsedLabels[] = {"Percentage Used"};
constexpr std::string_view kAvailableSpareLabels[] = {"Available Spare:"};
constexpr std::string_view kPowerOnHoursLabels[] = {"Power_On_Hours", "Power On Hours"};
constexpr std::string_view kPowerCyclesLabels[] = {"Power Cycles"};
constexpr std::string_view kUnsafeShutdownsLabels[] = {"Unsafe Shutdowns"};
constexpr std::string_view kReallocatedLabels[] = {"Reallocated_Sector_Ct", "Reallocated Sector Count"};
constexpr std::string_view kPendingLabels[] = {"Current_Pending_Sector", "Current Pending Sector Count"};
constexpr std::string_view kOfflineLabels[] = {"Offline_Uncorrectable", "Offline Uncorrectable"};
constexpr std::string_view kMediaErrorsLabels[] = {"Media and Data Integrity Errors"};

std::string withoutCommas(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ',') out += c;
  }
  return out;
}

// The last of the non-overlapping runs "digit, then digits or commas", read
// with commas dropped; a run too large for 64 bits gives the largest value.
std::optional<std::uint64_t> lastDigitRun(std::string_view line) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!isAsciiDigit(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && (isAsciiDigit(line[i]) || line[i] == ',')) ++i;
    last = line.substr(start, i - start);
  }
  if (!last) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : *last) {
    if (c == ',') continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// Where the earliest of needles starts in text, or npos. No needle holds a
// line feed, so the line around that spot is the first line holding any of
// them: the report is searched, never cut into lines, once per figure.
std::size_t firstOccurrence(std::string_view text, std::span<const std::string_view> needles) {
  std::size_t first = std::string_view::npos;
  for (std::string_view needle : needles) {
    // Only the part before the best hit so far can hold an earlier one.
    const std::string_view head = text.substr(0, first == std::string_view::npos ? first : first + needle.size());
    first = std::min(first, head.find(needle));
  }
  return first;
}

// The line of text (without its "\n") that holds the byte at pos.
std::string_view lineAround(std::string_view text, std::size_t pos) {
  const std::size_t before = text.rfind('\n', pos);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  return text.substr(start, text.find('\n', pos) - start);
}

// The raw value (tenth column, commas dropped, digits only) of an ATA
// attribute-table line whose second column is exactly label; nothing for any
// other line.
std::optional<std::uint64_t> attributeRawValue(std::string_view line, std::string_view label) {
  std::string_view rest = line;
  nextField(rest);  // the attribute id
  if (nextField(rest) != label) return std::nullopt;
  std::string_view raw;
  for (int column = 3; column <= 10; ++column) raw = nextField(rest);
  if (raw.empty()) return std::nullopt;  // fewer than ten columns
  return parseUnsignedDecimal(withoutCommas(raw));
}

// Whether a report that came with a failed run still holds SMART data.
bool containsSmartData(std::string_view text) {
  if (!text.contains("SMART")) return false;
  for (std::string_view marker : {"SMART Health Status", "SMART overall-health", "Power_On_Hours", "Temperature"}) {
    if (text.contains(marker)) return true;
  }
  return false;
}

// The drive's verdict after the colon of the first health line, trimmed;
// "Unknown" when no line carries one.
std::string parseSmartHealth(std::string_view text) {
  constexpr std::string_view kMarkers[] = {"SMART overall-health self-assessment test result:",
                                           "SMART Health Status:"};
  const std::size_t at = firstOccurrence(text, kMarkers);
  if (at == std::string_view::npos) return "Unknown";
  const std::string_view line = lineAround(text, at);
  return std::string(trimSpace(line.substr(line.find(':') + 1)));
}

// The figure of the first line that contains any of labels: the attribute
// table's raw value when the line is one, else the line's last digit run
// (commas dropped, saturating at 2^64-1), else 0. No such line gives 0.
std::uint64_t parseFirstSmartNumber(std::string_view text, std::span<const std::string_view> labels) {
  const std::size_t at = firstOccurrence(text, labels);
  if (at == std::string_view::npos) return 0;
  const std::string_view line = lineAround(text, at);
  for (std::string_view label : labels) {
    if (!line.contains(label)) continue;
    if (const auto raw = attributeRawValue(line, label)) return *raw;
    return lastDigitRun(line).value_or(0);
  }
  return 0;  // not reached: the line holds a label
}

// The report after smartctl's banner, its version line ("smartctl 7.3 ...")
// and copyright line, which every report opens with and which say nothing
// about the drive; a report without that banner whole. report is trimmed.
std::string_view withoutBanner(std::string_view report) {
  if (!report.starts_with("smartctl ")) return report;
  const std::size_t versionEnd = report.find('\n');
  if (versionEnd == std::string_view::npos) return report;
  std::string_view rest = report.substr(versionEnd + 1);
  const std::size_t copyrightEnd = rest.find('\n');
  if (!trimSpace(rest.substr(0, copyrightEnd)).starts_with("Copyright")) return report;
  return copyrightEnd == std::string_view::npos ? std::string_view() : rest.substr(copyrightEnd + 1);
}

// Why a failed run's report holds no SMART data: its first line after the
// banner, or the run's own error when the banner is all there is.
std::string unavailableReason(std::string_view report, const Error& runError) {
  std::string reason = firstNonBlankLine(withoutBanner(report));
  return reason.empty() ? runError.message : reason;
}

}  // namespace

bool smartctlInstalled() { return lookPath("smartctl").has_value(); }

SmartInfo smartInfo(const std::string& devicePath, bool installed, std::chrono::milliseconds toolLimit) {
  if (!installed) {
    SmartInfo info;
    info.UnavailableReason = "smartctl is not installed";
    return info;
  }
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = toolLimit;
  RunResult run = runTool("smartctl", {"-a", devicePath}, options);
  // Some smartctl versions only read an NVMe drive when told its type. Not
  // after a run that hung: a second one would hang on the same device.
  if (run.error && !run.timedOut && afterLastSlash(devicePath).find("nvme") != std::string_view::npos) {
    run = runTool("smartctl", {"-a", "-d", "nvme", devicePath}, options);
  }
  return smartInfoFromRun(run);
}

SmartInfo smartInfoFromRun(const RunResult& run) {
  SmartInfo info;
  const std::string_view report = trimSpace(run.output);
  if (run.error && report.empty()) {
    info.UnavailableReason = run.error->message;
    return info;
  }
  // A real report is a few tens of KiB; a tool printing without end must not
  // swell every heartbeat. The cut backs off to a whole UTF-8 character.
  constexpr std::size_t kMaxFullText = 256 * 1024;
  std::size_t kept = report.size() > kMaxFullText ? kMaxFullText : report.size();
  while (kept < report.size() && (static_cast<unsigned char>(report[kept]) & 0xC0) == 0x80) --kept;
  info.FullText = report.substr(0, kept);
  info.Available = !run.error || containsSmartData(report);
  if (!info.Available) {
    info.UnavailableReason = unavailableReason(report, *run.error);
    return info;
  }
  info.Health = parseSmartHealth(report);
  // Same 64 bits: a saturated run reads as -1.
  info.TemperatureCelsius = static_cast<std::int64_t>(parseFirstSmartNumber(report, kTemperatureLabels));
  info.PercentageUsed = parseFirstSmartNumber(report, kPercentageUsedLabels);
  info.AvailableSpare = parseFirstSmartNumber(report, kAvailableSpareLabels);
  info.PowerOnHours = parseFirstSmartNumber(report, kPowerOnHoursLabels);
  info.PowerCycles = parseFirstSmartNumber(report, kPowerCyclesLabels);
  info.UnsafeShutdowns = parseFirstSmartNumber(report, kUnsafeShutdownsLabels);
  info.ReallocatedSectors = parseFirstSmartNumber(report, kReallocatedLabels);
  info.CurrentPendingSectors = parseFirstSmartNumber(report, kPendingLabels);
  info.OfflineUncorrectable = parseFirstSmartNumber(report, kOfflineLabels);
  info.MediaErrors = parseFirstSmartNumber(report, kMediaErrorsLabels);
  return info;
}

}  // namespace tolv
