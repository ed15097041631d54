// df's output as the disk figures read it.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "metrics/disks.h"

// Input that parseDfOutput rejects is a valid outcome; the properties bind only a parsed result.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto usage = tolv::parseDfOutput(tolv::fuzzText(data, size));
  if (usage) {
    tolv::fuzzCheck(std::isfinite(usage->usagePercent) && usage->usagePercent >= 0,
                    "the percentage is a finite, non-negative figure");
    // Reads as an implication: if the total is 0, the percentage must be 0.
    tolv::fuzzCheck(usage->totalBytes != 0 || usage->usagePercent == 0,
                    "an empty file system is 0 % used");
  }
  return 0;
}
