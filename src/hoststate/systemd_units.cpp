// systemctl prints a "●" marker in front of some unit names; it is cut from
// the raw line start (unit listing) or the first field (unit-file listing)
// only, because that is where systemctl puts it.
#include "hoststate/systemd_units.h"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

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

// One line of "systemctl list-units": the unit's name and its three state
// columns, and everything after them.
struct UnitRow {
  std::string_view line;  // the line without its marker, for column offsets
  std::string_view name, loadState, activeState, subState;
  std::string_view rest;
};

// nullopt when the line is to be ignored (fewer than four fields).
std::optional<UnitRow> unitRow(std::string_view line) {
  UnitRow row;
  row.line = withoutMarker(line);
  row.rest = row.line;
  row.name = nextField(row.rest);
  row.loadState = nextField(row.rest);
  row.activeState = nextField(row.rest);
  row.subState = nextField(row.rest);
  if (row.subState.empty()) return std::nullopt;
  return row;
}

std::size_t offsetIn(std::string_view line, std::string_view part) {
  return static_cast<std::size_t>(part.data() - line.data());
}

// Where the first field of a row's rest starts in its line; nullopt when the
// rest is blank.
std::optional<std::size_t> restStart(const UnitRow& row) {
  std::string_view rest = row.rest;
  const std::string_view first = nextField(rest);
  if (first.empty()) return std::nullopt;
  return offsetIn(row.line, first);
}

// The listing is an aligned table: a column starts at the same offset on
// every row. While any unit has a queued job, systemctl adds a JOB column
// right after SUB, blank on every other row. Rows without a job then start
// their descriptions further right than that column, all at one offset.
struct JobColumn {
  std::size_t jobAt = 0;          // where the column after SUB starts
  std::size_t descriptionAt = 0;  // where DESCRIPTION starts
};

// The JOB column, when the rows are such a table and show one.
std::optional<JobColumn> jobColumn(const std::vector<UnitRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const auto columnsAt = [](const UnitRow& row) {
    return std::tuple(offsetIn(row.line, row.loadState), offsetIn(row.line, row.activeState),
                      offsetIn(row.line, row.subState));
  };
  for (const UnitRow& row : rows) {
    if (columnsAt(row) != columnsAt(rows.front())) return std::nullopt;
  }
  JobColumn column;
  // One past the end of the widest SUB cell.
  for (const UnitRow& row : rows) {
    column.jobAt = std::max(column.jobAt, offsetIn(row.line, row.subState) + row.subState.size() + 1);
  }
  std::optional<std::size_t> descriptionAt;
  for (const UnitRow& row : rows) {
    const std::optional<std::size_t> start = restStart(row);
    if (!start || *start <= column.jobAt) continue;
    if (descriptionAt && *descriptionAt != *start) return std::nullopt;
    descriptionAt = start;
  }
  if (!descriptionAt) return std::nullopt;
  column.descriptionAt = *descriptionAt;
  return column;
}

// A row's description: its rest, less the job that stands in the JOB column,
// with one blank between each two words.
std::string description(const UnitRow& row, const std::optional<JobColumn>& column) {
  std::string_view rest = row.rest;
  if (column && restStart(row) == column->jobAt) {
    std::string_view afterJob = rest;
    nextField(afterJob);
    std::string_view probe = afterJob;
    const std::string_view next = nextField(probe);
    if (next.empty() || offsetIn(row.line, next) == column->descriptionAt) rest = afterJob;
  }
  std::string text;
  for (std::string_view word = nextField(rest); !word.empty(); word = nextField(rest)) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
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
    std::vector<UnitRow> rows;
    for (std::string_view line : splitLines(*unitsText)) {
      if (std::optional<UnitRow> row = unitRow(line)) rows.push_back(*row);
    }
    const std::optional<JobColumn> column = jobColumn(rows);
    for (const UnitRow& row : rows) {
      SystemdUnit unit;
      unit.Name = row.name;
      unit.Type = systemdUnitType(row.name);
      unit.Description = description(row, column);
      unit.LoadState = row.loadState;
      unit.ActiveState = row.activeState;
      unit.SubState = row.subState;
      const auto [entry, added] = indexByName.try_emplace(row.name, units.size());
      if (added) {
        units.push_back(std::move(unit));
      } else {
        units[entry->second] = std::move(unit);  // a later line for the name wins whole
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
