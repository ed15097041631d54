// smartctl's report (ATA and NVMe layouts, merged with its error output) as
// the SMART record reads it, after a successful and after a failed run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "metrics/smart.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolv::RunResult run{std::string(tolv::fuzzText(data, size)), std::nullopt};
  const tolv::SmartInfo ok = tolv::smartInfoFromRun(run);
  tolv::fuzzCheck(ok.Available, "a clean run always counts as SMART data");
  run.error = tolv::Error{"exit status 4"};
  const tolv::SmartInfo failed = tolv::smartInfoFromRun(run);
  tolv::fuzzCheck(failed.Available || !failed.UnavailableReason.empty(),
                  "an unavailable record says why");
  return 0;
}
