// The two systemctl listings (loaded units, installed unit files), cut from
// one input at the first NUL byte, merged as the current-state report does.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "hoststate/systemd_units.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tolv::fuzzParts(tolv::fuzzText(data, size), '\0', 2);
  for (const auto& [units, unitFiles] :
       {std::pair<std::optional<std::string_view>, std::optional<std::string_view>>{parts[0], parts[1]},
        {parts[0], std::nullopt},
        {std::nullopt, parts[1]}}) {
    const auto merged = tolv::mergeSystemdUnits(units, unitFiles);
    for (std::size_t i = 1; i < merged.size(); ++i) {
      const auto& a = merged[i - 1];
      const auto& b = merged[i];
      tolv::fuzzCheck(a.Type < b.Type || (a.Type == b.Type && a.Name < b.Name),
                      "units are sorted by type then name, each name once");
    }
  }
  return 0;
}
