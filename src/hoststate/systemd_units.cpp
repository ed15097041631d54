// systemctl prints a "●" marker in front of some unit names; it is cut from
// the raw line start (unit listing) or the first field (unit-file listing)
// only, because that is where systemctl puts it.
#include "hoststate/systemd_units.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_map>

#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

namespace {

constexpr std::string_view unitMarker = "\xE2\x97\x8F";  // U+25CF

std::string_view withoutMarker(std::string_view text) {
  if (text.starts_with(unitMarker)) text.remove_prefix(unitMarker.size());
  return text;
}

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

}  // namespace

std::string systemdUnitType(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "unit";
  return std::string(name.substr(dot + 1));
}

std::optional<SystemdUnit> parseSystemdUnitLine(std::string_view line) {
  std::string_view rest = withoutMarker(line);
  const std::string_view name = nextField(rest);
  const std::string_view loadState = nextField(rest);
  const std::string_view activeState = nextField(rest);
  const std::string_view subState = nextField(rest);
  if (subState.empty()) return std::nullopt;
  SystemdUnit unit;
  unit.Name = name;
  unit.Type = systemdUnitType(name);
  unit.LoadState = loadState;
  unit.ActiveState = activeState;
  unit.SubState = subState;
  // The description's words with one blank between each two.
  for (std::string_view word = nextField(rest); !word.empty(); word = nextField(rest)) {
    if (!unit.Description.empty()) unit.Description += ' ';
    unit.Description += word;
  }
  return unit;
}

std::vector<SystemdUnit> mergeSystemdUnits(std::optional<std::string_view> unitsText,
                                           std::optional<std::string_view> unitFilesText) {
  // Thousands of units on a big host: found by hash, sorted once at the end
  // through pointers, so no record is copied or moved more than once.
  std::unordered_map<std::string, SystemdUnit, NameHash, std::equal_to<>> byName;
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
      std::string_view rest = line;
      const std::string_view first = nextField(rest);
      const std::string_view state = nextField(rest);
      if (state.empty()) continue;
      const std::string_view name = withoutMarker(first);
      auto found = byName.find(name);
      if (found == byName.end()) {
        found = byName.try_emplace(std::string(name)).first;
        found->second.Name = name;
        found->second.Type = systemdUnitType(name);
      }
      found->second.UnitFileState = state;
    }
  }

  std::vector<SystemdUnit*> order;
  order.reserve(byName.size());
  for (auto& entry : byName) order.push_back(&entry.second);
  // std::string compares bytes as unsigned values, which is the order wanted.
  std::sort(order.begin(), order.end(), [](const SystemdUnit* a, const SystemdUnit* b) {
    return std::tie(a->Type, a->Name) < std::tie(b->Type, b->Name);
  });
  std::vector<SystemdUnit> units;
  units.reserve(order.size());
  for (SystemdUnit* unit : order) units.push_back(std::move(*unit));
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
