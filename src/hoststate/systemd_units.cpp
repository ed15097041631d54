// systemctl prints a "●" marker in front of some unit names; it is cut from
// the raw line start (unit listing) or the first field (unit-file listing)
// only, because that is where systemctl puts it.
#include "hoststate/systemd_units.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "util/order.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

namespace {

// The unit types both listings ask for (one "--type=" argument).
constexpr std::string_view kUnitTypes = "service,timer,socket,path,target,mount,automount,swap";

constexpr std::string_view kUnitMarker = "\xE2\x97\x8F";  // U+25CF

std::string_view withoutMarker(std::string_view text) {
  if (text.starts_with(kUnitMarker)) text.remove_prefix(kUnitMarker.size());
  return text;
}

// The text after the last "." of name; "unit" when there is none or it ends
// the name.
std::string systemdUnitType(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "unit";
  return std::string(name.substr(dot + 1));
}

// One line of "systemctl list-units"; nullopt when the line is to be ignored.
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

}  // namespace

std::vector<SystemdUnit> mergeSystemdUnits(std::optional<std::string_view> unitsText,
                                           std::optional<std::string_view> unitFilesText) {
  // A big host has thousands of units, so the records live in the one vector
  // that is returned: found by name through views into the listings, and
  // sorted through their indices, never copied into a second container.
  std::vector<SystemdUnit> units;
  std::unordered_map<std::string_view, std::size_t> indexByName;
  if (unitsText) {
    for (std::string_view line : splitLines(*unitsText)) {
      std::optional<SystemdUnit> unit = parseSystemdUnitLine(line);
      if (!unit) continue;
      std::string_view rest = withoutMarker(line);
      const auto [entry, added] = indexByName.try_emplace(nextField(rest), units.size());
      if (added) {
        units.push_back(std::move(*unit));
      } else {
        units[entry->second] = std::move(*unit);
      }
    }
  }
  if (unitFilesText) {
    for (std::string_view line : splitLines(*unitFilesText)) {
      std::string_view rest = line;
      const std::string_view name = withoutMarker(nextField(rest));
      const std::string_view state = nextField(rest);
      if (state.empty()) continue;
      const auto [entry, added] = indexByName.try_emplace(name, units.size());
      if (added) {
        SystemdUnit& unit = units.emplace_back();
        unit.Name = name;
        unit.Type = systemdUnitType(name);
      }
      units[entry->second].UnitFileState = state;
    }
  }

  // std::string compares bytes as unsigned values, which is the order wanted.
  sortByKey(units, [](const SystemdUnit& unit) { return std::tie(unit.Type, unit.Name); });
  return units;
}

std::vector<SystemdUnit> systemdUnits() {
  const std::string typeArg = "--type=" + std::string(kUnitTypes);
  const auto units =
      boundedToolOutput("systemctl", {"list-units", "--all", "--no-legend", "--no-pager", "--plain", typeArg});
  const auto unitFiles =
      boundedToolOutput("systemctl", {"list-unit-files", "--no-legend", "--no-pager", "--plain", typeArg});
  const auto text = [](const std::expected<std::string, Error>& output) {
    return output ? std::optional<std::string_view>(*output) : std::nullopt;
  };
  return mergeSystemdUnits(text(units), text(unitFiles));
}

}  // namespace tolv
