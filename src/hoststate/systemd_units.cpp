// systemctl prints a "●" marker in front of some unit names; it is cut from
// the raw line start (unit listing) or the first field (unit-file listing)
// only, because that is where systemctl puts it.
#include "hoststate/systemd_units.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

namespace {

constexpr std::string_view unitMarker = "\xE2\x97\x8F";  // U+25CF

std::string_view withoutMarker(std::string_view text) {
  if (text.starts_with(unitMarker)) text.remove_prefix(unitMarker.size());
  return text;
}

}  // namespace

std::string systemdUnitType(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "unit";
  return std::string(name.substr(dot + 1));
}

std::optional<SystemdUnit> parseSystemdUnitLine(std::string_view line) {
  const std::vector<std::string_view> parts = fields(trimSpace(withoutMarker(line)));
  if (parts.size() < 4) return std::nullopt;
  SystemdUnit unit;
  unit.Name = parts[0];
  unit.Type = systemdUnitType(parts[0]);
  unit.LoadState = parts[1];
  unit.ActiveState = parts[2];
  unit.SubState = parts[3];
  unit.Description = joinTexts(std::span(parts).subspan(4), " ");
  return unit;
}

std::vector<SystemdUnit> mergeSystemdUnits(std::optional<std::string_view> unitsText,
                                           std::optional<std::string_view> unitFilesText) {
  std::map<std::string, SystemdUnit, std::less<>> byName;
  if (unitsText) {
    for (std::string_view line : splitLines(*unitsText)) {
      if (std::optional<SystemdUnit> unit = parseSystemdUnitLine(line)) {
        std::string name = unit->Name;
        byName.insert_or_assign(std::move(name), std::move(*unit));
      }
    }
  }
  if (unitFilesText) {
    for (std::string_view line : splitLines(*unitFilesText)) {
      const std::vector<std::string_view> parts = fields(trimSpace(line));
      if (parts.size() < 2) continue;
      const std::string_view name = withoutMarker(parts[0]);
      SystemdUnit& unit = byName[std::string(name)];
      unit.Name = name;
      unit.Type = systemdUnitType(name);
      unit.UnitFileState = parts[1];
    }
  }

  std::vector<SystemdUnit> units;
  units.reserve(byName.size());
  for (auto& entry : byName) units.push_back(std::move(entry.second));
  // std::string compares bytes as unsigned values, which is the order wanted.
  std::sort(units.begin(), units.end(), [](const SystemdUnit& a, const SystemdUnit& b) {
    return std::tie(a.Type, a.Name) < std::tie(b.Type, b.Name);
  });
  return units;
}

std::vector<SystemdUnit> systemdUnits() {
  const std::string typeArg = "--type=" + std::string(unitTypes);
  const std::optional<std::string> units =
      boundedToolOutput("systemctl", {"list-units", "--all", "--no-legend", "--no-pager", "--plain", typeArg});
  const std::optional<std::string> unitFiles =
      boundedToolOutput("systemctl", {"list-unit-files", "--no-legend", "--no-pager", "--plain", typeArg});
  return mergeSystemdUnits(units, unitFiles);
}

}  // namespace tolv
