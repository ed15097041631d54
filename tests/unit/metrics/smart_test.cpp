// SMART report parsing on ATA and NVMe layouts, the available/unavailable
// decision, and the smartctl runs themselves against a fake tool.
#include "metrics/smart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_tools.h"
#include "util/text.h"

namespace tolv {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// One figure of the record, read as the unsigned value its label list feeds.
using Figure = std::uint64_t (*)(const SmartInfo&);
const Figure kTemperature = [](const SmartInfo& i) { return static_cast<std::uint64_t>(i.TemperatureCelsius); };
const Figure kPowerOnHours = [](const SmartInfo& i) { return i.PowerOnHours; };
const Figure kPercentageUsed = [](const SmartInfo& i) { return i.PercentageUsed; };
const Figure kAvailableSpare = [](const SmartInfo& i) { return i.AvailableSpare; };
const Figure kReallocated = [](const SmartInfo& i) { return i.ReallocatedSectors; };

constexpr const char* kReallocatedLine = "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -";

TEST(SmartInfoFromRun, TakesEachFigureFromTheFirstLineWithOneOfItsLabels) {
  const std::string realloc = kReallocatedLine;
  const struct {
    std::string report;
    Figure figure;
    std::uint64_t want;
  } cases[] = {
      {"  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       1,234", kPowerOnHours,
       1234},
      // The raw column wins over the larger number in the trailing note.
      {"194 Temperature_Celsius     0x0022   036   045   000    Old_age   Always       -       36 (Min/Max 20/45)",
       kTemperature, 36},
      // A raw column that is not a plain number falls back to the line's last digit run.
      {"  9 Power_On_Hours          0x0032   099   099   000    Old_age   Always       -       12345h+07m+20.123s",
       kPowerOnHours, 123},
      {realloc + "       -7 (2)", kReallocated, 2},
      {realloc + "       , (5)", kReallocated, 5},
      {realloc + "       18446744073709551616 (4)", kReallocated, 4},
      {realloc + "       0 (3)", kReallocated, 0},
      {realloc + "       1,024 extra 9", kReallocated, 1024},
      {realloc, kReallocated, 10},  // nine columns: no raw value, the last digit run
      // A longer attribute name is not the label: last digit run.
      {"  9 Power_On_Hours_and_Msec 0x0032   099   099   000    Old_age   Always       -       77 (8)", kPowerOnHours,
       8},
      {"Temperature:                        35 Celsius", kTemperature, 35},
      {"Percentage Used:                    3%", kPercentageUsed, 3},
      {"Power On Hours:                     12,345", kPowerOnHours, 12345},
      {"Current Drive Temperature:     41 C", kTemperature, 41},
      // Earlier labels do not outrank an earlier line.
      {"Temperature:  30 Celsius\n194 Temperature_Celsius 0x0022 036 045 000 Old_age Always - 36", kTemperature, 30},
      // The first line with a label decides even without digits.
      {"Power On Hours: unknown\nPower On Hours: 12", kPowerOnHours, 0},
      {"Temperature: n/a\n194 Temperature_Celsius 0x0022 036 045 000 Old_age Always - 36", kTemperature, 0},
      // Letter case and the colon matter.
      {"power on hours: 12\nPOWER_ON_HOURS 5", kPowerOnHours, 0},
      {"Available Spare Threshold:  10%\nAvailable Spare:  100%", kAvailableSpare, 100},
      {"Temperature Sensor 1: 40 Celsius", kTemperature, 0},
      {"Power On Hours: 1234567890123456789012345", kPowerOnHours, kMaxU64},
      {"Power On Hours: 18446744073709551615", kPowerOnHours, kMaxU64},
      {"Power On Hours: 18,446,744,073,709,551,616", kPowerOnHours, kMaxU64},
      {"Power On Hours: 12\r\nnext 7", kPowerOnHours, 12},
      {"  9 Power_On_Hours 0x0032 099 099 000 Old_age Always - 4,321\r\nnext 7", kPowerOnHours, 4321},
      {"no labels here 42", kPowerOnHours, 0},
      {"", kPowerOnHours, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.figure(smartInfoFromRun(RunResult{c.report, std::nullopt})), c.want) << c.report;
  }
}

TEST(SmartInfoFromRun, HealthIsTheTextAfterTheFirstHealthLinesColon) {
  const struct {
    std::string report, want;
  } cases[] = {
      {"SMART overall-health self-assessment test result: PASSED", "PASSED"},
      {"x\r\nSMART Health Status: OK\r\nSMART Health Status: FAILED", "OK"},
      {"SMART overall-health self-assessment test result:\nnext", ""},
      {"SMART overall-health self-assessment test result: \r\nnext", ""},
      {"smart health status: OK", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smartInfoFromRun(RunResult{c.report, std::nullopt}).Health, c.want) << c.report;
  }
}

TEST(SmartInfoFromRun, AvailabilityDecision) {
  const std::optional<Error> ok;
  const struct {
    std::string output;
    std::optional<Error> error;
    bool available;
    std::string reason, health, fullText;
  } cases[] = {
      // A clean run is SMART data, whatever it says.
      {"\n  smartctl 7.3\nnothing of use  \n", ok, true, "", "Unknown", "smartctl 7.3\nnothing of use"},
      {"", ok, true, "", "Unknown", ""},
      // A failed run counts when its report still holds SMART data.
      {"SMART overall-health self-assessment test result: FAILED!\nPower_On_Hours ...", Error{"exit status 8"},
       true, "", "FAILED!", "SMART overall-health self-assessment test result: FAILED!\nPower_On_Hours ..."},
      // Otherwise its first non-blank line, trimmed, says why.
      {"\n  /dev/sdz: Unable to detect device type  \nPlease specify device type with -d. SMART",
       Error{"exit status 2"}, false, "/dev/sdz: Unable to detect device type", "",
       "/dev/sdz: Unable to detect device type  \nPlease specify device type with -d. SMART"},
      {" \n\t\r\n  Read failed: No such device \r\nnext", Error{"exit status 2"}, false,
       "Read failed: No such device", "", "Read failed: No such device \r\nnext"},
      // "SMART" itself must stand in the text, in capitals, beside a figure or health line.
      {"SMART support is: Available\nTemperature: 30", Error{"exit status 4"}, true, "", "Unknown",
       "SMART support is: Available\nTemperature: 30"},
      {"SMART support is: Unavailable - device lacks SMART capability.", Error{"exit status 4"}, false,
       "SMART support is: Unavailable - device lacks SMART capability.", "",
       "SMART support is: Unavailable - device lacks SMART capability."},
      {"smart Temperature: 30", Error{"exit status 4"}, false, "smart Temperature: 30", "", "smart Temperature: 30"},
      // With nothing printed, the run's own error.
      {" \n\n \r\n", Error{"exit status 2"}, false, "exit status 2", "", ""},
  };
  for (const auto& c : cases) {
    const SmartInfo info = smartInfoFromRun(RunResult{c.output, c.error});
    EXPECT_EQ(info.Available, c.available) << c.output;
    EXPECT_EQ(info.UnavailableReason, c.reason) << c.output;
    EXPECT_EQ(info.Health, c.health) << c.output;
    EXPECT_EQ(info.FullText, c.fullText) << c.output;
    if (c.available) {
      EXPECT_EQ(info.PowerOnHours, 0u) << c.output;
    }
  }
}

// smartctl 7.3's own reports (stdout and stderr merged) when it reads no
// SMART data; the USB bridge one is worded as smartctl words that error.
constexpr const char* kBanner =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux-7.3.0-fc-v793] (local build)\n"
    "Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org\n"
    "\n";

TEST(SmartInfoFromRun, ReasonIsTheFirstLineAfterSmartctlsBanner) {
  const std::string banner = kBanner;
  const std::string usage = "Please specify device type with the -d option.\n\nUse smartctl -h to get a usage summary\n\n";
  const struct {
    std::string output;
    int exitStatus;
    std::string reason;
  } cases[] = {
      {banner + "/dev/vda: Unable to detect device type\n" + usage, 1, "/dev/vda: Unable to detect device type"},
      {banner + "Smartctl open device: /dev/sda failed: Permission denied\n", 2,
       "Smartctl open device: /dev/sda failed: Permission denied"},
      {banner + "/dev/sdb: Unknown USB bridge [0x152d:0x0578 (0x508)]\n" + usage, 1,
       "/dev/sdb: Unknown USB bridge [0x152d:0x0578 (0x508)]"},
      // Blank lines and blanks around the banner change nothing.
      {"\n " + banner + "\n\n  Smartctl open device: /dev/sdq failed: No such device \n", 2,
       "Smartctl open device: /dev/sdq failed: No such device"},
      // The banner alone says nothing: the run's own error does.
      {banner, 2, "exit status 2"},
      // A version line without the copyright line after it is no banner.
      {"smartctl 7.3 2022-02-28 r5338\n/dev/sdc: Unable to detect device type\n", 1, "smartctl 7.3 2022-02-28 r5338"},
      {"/dev/sdc: Unable to detect device type\n" + banner, 1, "/dev/sdc: Unable to detect device type"},
  };
  for (const auto& c : cases) {
    const Error error{"exit status " + std::to_string(c.exitStatus)};
    const SmartInfo info = smartInfoFromRun(RunResult{c.output, error});
    EXPECT_FALSE(info.Available) << c.output;
    EXPECT_EQ(info.UnavailableReason, c.reason) << c.output;
    EXPECT_EQ(info.FullText, trimSpace(c.output)) << c.output;
    EXPECT_EQ(info.Health, "") << c.output;
  }
}

constexpr const char* kAtaReport =
    "smartctl 7.3 2022-02-28 r5338 [x86_64-linux] (local build)\n"
    "=== START OF READ SMART DATA SECTION ===\n"
    "SMART overall-health self-assessment test result: PASSED\n"
    "\n"
    "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE\n"
    "  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       8\n"
    "  9 Power_On_Hours          0x0032   092   092   000    Old_age   Always       -       37,215\n"
    " 12 Power_Cycle_Count       0x0032   099   099   000    Old_age   Always       -       523\n"
    "194 Temperature_Celsius     0x0022   064   045   000    Old_age   Always       -       36 (Min/Max 20/45)\n"
    "197 Current_Pending_Sector  0x0012   100   100   000    Old_age   Always       -       2\n"
    "198 Offline_Uncorrectable   0x0010   100   100   000    Old_age   Offline      -       1\n";

constexpr const char* kNvmeReport =
    "=== START OF SMART DATA SECTION ===\r\n"
    "SMART overall-health self-assessment test result: PASSED\r\n"
    "SMART/Health Information (NVMe Log 0x02)\r\n"
    "Critical Warning:                   0x00\r\n"
    "Temperature:                        35 Celsius\r\n"
    "Available Spare:                    100%\r\n"
    "Available Spare Threshold:          10%\r\n"
    "Percentage Used:                    3%\r\n"
    "Power Cycles:                       1,502\r\n"
    "Power On Hours:                     12,345\r\n"
    "Unsafe Shutdowns:                   41\r\n"
    "Media and Data Integrity Errors:    0\r\n"
    "Temperature Sensor 1:               35 Celsius\r\n";

TEST(SmartInfoFromRun, FillsEveryFigureFromAtaAndNvmeReports) {
  const SmartInfo ata = smartInfoFromRun(RunResult{kAtaReport, std::nullopt});
  EXPECT_EQ(ata.Health, "PASSED");
  EXPECT_EQ(ata.TemperatureCelsius, 36);
  EXPECT_EQ(ata.PowerOnHours, 37215u);
  EXPECT_EQ(ata.ReallocatedSectors, 8u);
  EXPECT_EQ(ata.CurrentPendingSectors, 2u);
  EXPECT_EQ(ata.OfflineUncorrectable, 1u);
  EXPECT_EQ(ata.PowerCycles, 0u);  // Power_Cycle_Count is not a label
  EXPECT_EQ(ata.FullText, std::string(kAtaReport).substr(0, std::string(kAtaReport).size() - 1));

  const SmartInfo nvme = smartInfoFromRun(RunResult{kNvmeReport, std::nullopt});
  EXPECT_EQ(nvme.Health, "PASSED");
  EXPECT_EQ(nvme.TemperatureCelsius, 35);
  EXPECT_EQ(nvme.AvailableSpare, 100u);
  EXPECT_EQ(nvme.PercentageUsed, 3u);
  EXPECT_EQ(nvme.PowerCycles, 1502u);
  EXPECT_EQ(nvme.PowerOnHours, 12345u);
  EXPECT_EQ(nvme.UnsafeShutdowns, 41u);
  EXPECT_EQ(nvme.MediaErrors, 0u);
}

TEST(SmartInfoFromRun, SaturatedTemperatureReadsAsMinusOne) {
  const SmartInfo info =
      smartInfoFromRun(RunResult{"SMART Health Status: OK\nTemperature: 9999999999999999999999999", std::nullopt});
  EXPECT_EQ(info.TemperatureCelsius, -1);
}

// smartctl stands in as a script that logs its arguments and answers per device.
class SmartctlRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.add("smartctl",
              "case \"$*\" in\n"
              "  '-a /dev/sda') printf 'SMART Health Status: OK\\nTemperature: 30\\n'; exit 4 ;;\n"
              "  '-a -d nvme /dev/nvme0n1') printf 'SMART Health Status: OK\\nTemperature: 40\\n' ;;\n"
              "  '-a /dev/sdb') printf 'SMART Health Status: OK\\nTemperature: 31\\n' ;;\n"
              "  '-a /dev/nvme1n1') printf 'SMART Health Status: OK\\nTemperature: 50\\n'; exit 4 ;;\n"
              "esac\n"
              "for device; do :; done\n"
              "echo \"$device: open failed\" >&2\n"
              "exit 2\n");
  }
  FakeTools tools;
};

TEST_F(SmartctlRuns, NvmeRetryOnlyAfterFailureAndOnlyForLowerCaseNvme) {
  const struct {
    std::string device;
    std::vector<std::string> wantCalls;
    std::int64_t wantTemperature;
  } cases[] = {
      {"/dev/nvme0n1", {"smartctl [-a] [/dev/nvme0n1]", "smartctl [-a] [-d] [nvme] [/dev/nvme0n1]"}, 40},
      {"/dev/sdb", {"smartctl [-a] [/dev/sdb]"}, 31},
      {"/dev/sda", {"smartctl [-a] [/dev/sda]"}, 30},     // failed, but holds SMART data
      {"/dev/NVME0n1", {"smartctl [-a] [/dev/NVME0n1]"}, 0},
      {"/nvme/sdc", {"smartctl [-a] [/nvme/sdc]"}, 0},     // only the last path element counts
      {"/dev/nvme1n1", {"smartctl [-a] [/dev/nvme1n1]", "smartctl [-a] [-d] [nvme] [/dev/nvme1n1]"}, 0},
  };
  for (const auto& c : cases) {
    tools.clearLog();
    const SmartInfo info = smartInfo(c.device, smartctlInstalled(), kToolLimit);
    EXPECT_EQ(tools.calls(), c.wantCalls) << c.device;
    EXPECT_EQ(info.TemperatureCelsius, c.wantTemperature) << c.device;
  }
  // The retry's outcome replaces the first run's entirely, SMART data and
  // all; stderr is part of the report.
  const SmartInfo retried = smartInfo("/dev/nvme1n1", smartctlInstalled(), kToolLimit);
  EXPECT_FALSE(retried.Available);
  EXPECT_EQ(retried.UnavailableReason, "/dev/nvme1n1: open failed");
  EXPECT_EQ(retried.FullText, "/dev/nvme1n1: open failed");
}

TEST(SmartInfo, MissingSmartctlRunsNothing) {
  FakeTools tools;  // PATH holds only the empty fake directory
  const SmartInfo info = smartInfo("/dev/sda", smartctlInstalled(), kToolLimit);
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(info.UnavailableReason, "smartctl is not installed");
  EXPECT_EQ(info.FullText, "");
  EXPECT_EQ(info.Health, "");
}

}  // namespace
}  // namespace tolv
