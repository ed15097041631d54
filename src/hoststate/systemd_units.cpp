// systemctl prints a "●" marker in front of some unit names; it is cut from
// the raw line start (unit listing) or the first field (unit-file listing)
// only, because that is where systemctl puts it.
#include "hoststate/systemd_units.h"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
std::string_view unitTypeOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "unit";
  return name.substr(dot + 1);
}

std::string systemdUnitType(std::string_view name) { return std::string(unitTypeOf(name)); }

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
  text.reserve(rest.size());
  for (std::string_view word = nextField(rest); !word.empty(); word = nextField(rest)) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// The records of the "systemctl list-units" lines, in listing order, with
// room for extra more.
std::vector<SystemdUnit> loadedUnits(const std::vector<std::string_view>& lines, std::size_t extra) {
  std::vector<UnitRow> rows;
  rows.reserve(lines.size());
  for (std::string_view line : lines) {
    if (std::optional<UnitRow> row = unitRow(line)) rows.push_back(*row);
  }
  const std::optional<JobColumn> column = jobColumn(rows);
  std::vector<SystemdUnit> units;
  units.reserve(rows.size() + extra);
  for (const UnitRow& row : rows) {
    SystemdUnit& unit = units.emplace_back();
    unit.Name = row.name;
    unit.Type = systemdUnitType(row.name);
    unit.Description = description(row, column);
    unit.LoadState = row.loadState;
    unit.ActiveState = row.activeState;
    unit.SubState = row.subState;
  }
  return units;
}

// A unit-file line's name and state, viewed in the listing.
struct UnitFileLine {
  std::string_view name;
  std::string_view state;
};

// One accepted line of either listing, as it sorts. position counts the
// loaded units first, then the unit-file lines: it says which listing and
// line the entry stands for, and orders a name's lines as they were listed.
struct ListedName {
  std::string_view type;
  std::string_view name;
  std::size_t position;
};

// By Type, then Name, then position; string_view compares bytes as unsigned
// values.
bool sortsBefore(const ListedName& a, const ListedName& b) {
  return std::tie(a.type, a.name, a.position) < std::tie(b.type, b.name, b.position);
}

// systemctl itself lists by type and then name, so the sort is mostly
// skipped; it still runs where that order differs from bytes (capitals, for one).
void sortListing(std::vector<ListedName>& listing) {
  if (!std::is_sorted(listing.begin(), listing.end(), sortsBefore)) {
    std::sort(listing.begin(), listing.end(), sortsBefore);
  }
}

// The lines of "systemctl list-unit-files" that name a unit and its state.
std::vector<UnitFileLine> unitFileLines(const std::vector<std::string_view>& lines) {
  std::vector<UnitFileLine> files;
  files.reserve(lines.size());
  for (std::string_view line : lines) {
    std::string_view rest = line;
    const std::string_view name = withoutMarker(nextField(rest));
    const std::string_view state = nextField(rest);
    if (!state.empty()) files.push_back({name, state});
  }
  return files;
}

// The names of both listings in the final order, viewed in loaded and files:
// a name's lines stay in listing order, its loaded-unit lines before its
// unit-file lines.
std::vector<ListedName> namesInOrder(const std::vector<SystemdUnit>& loaded, const std::vector<UnitFileLine>& files) {
  std::vector<ListedName> loadedNames, fileNames;
  loadedNames.reserve(loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) loadedNames.push_back({loaded[i].Type, loaded[i].Name, i});
  fileNames.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    fileNames.push_back({unitTypeOf(files[i].name), files[i].name, loaded.size() + i});
  }
  sortListing(loadedNames);
  sortListing(fileNames);
  std::vector<ListedName> listed(loadedNames.size() + fileNames.size());
  std::merge(loadedNames.begin(), loadedNames.end(), fileNames.begin(), fileNames.end(), listed.begin(), sortsBefore);
  return listed;
}

}  // namespace

std::vector<SystemdUnit> mergeSystemdUnits(std::optional<std::string_view> unitsText,
                                           std::optional<std::string_view> unitFilesText) {
  const std::vector<std::string_view> unitLines =
      unitsText ? splitLines(*unitsText) : std::vector<std::string_view>{};
  const std::vector<std::string_view> fileLines =
      unitFilesText ? splitLines(*unitFilesText) : std::vector<std::string_view>{};

  // A big host has tens of thousands of units: the records live in the one
  // vector that is returned, reserved for every line so that the views into
  // it stay valid while records for unit files alone are added, and put in
  // order at the end, each record moved at most once.
  std::vector<SystemdUnit> units = loadedUnits(unitLines, fileLines.size());
  const std::size_t loadedCount = units.size();
  const std::vector<UnitFileLine> files = unitFileLines(fileLines);
  const std::vector<ListedName> listed = namesInOrder(units, files);

  // Each run of one name keeps one record: its last loaded-unit line whole,
  // with the state of its last unit-file line. order lists the kept records
  // in the final order, then the ones a later line replaced.
  std::vector<std::size_t> order;
  order.reserve(listed.size());
  std::vector<std::size_t> replaced;
  const auto isLoaded = [&](const ListedName& entry) { return entry.position < loadedCount; };
  for (auto first = listed.begin(); first != listed.end();) {
    const auto last = std::find_if(first, listed.end(), [&](const ListedName& entry) {
      return entry.name != first->name;
    });
    const auto firstFile = std::partition_point(first, last, isLoaded);
    for (auto entry = first; entry + 1 < firstFile; ++entry) replaced.push_back(entry->position);
    if (firstFile == first) {
      SystemdUnit& unit = units.emplace_back();
      unit.Name = first->name;
      unit.Type = first->type;
    }
    order.push_back(firstFile != first ? std::prev(firstFile)->position : units.size() - 1);
    if (firstFile != last) units[order.back()].UnitFileState = files[std::prev(last)->position - loadedCount].state;
    first = last;
  }
  const std::size_t kept = order.size();
  order.insert(order.end(), replaced.begin(), replaced.end());
  putInOrder(units, order);
  units.resize(kept);
  return units;
}

std::vector<SystemdUnit> systemdUnits(std::chrono::milliseconds toolLimit) {
  const std::string typeArg = "--type=" + std::string(kUnitTypes);
  const auto units =
      boundedToolOutput("systemctl", {"list-units", "--all", "--no-legend", "--no-pager", "--plain", typeArg}, toolLimit);
  const auto unitFiles =
      boundedToolOutput("systemctl", {"list-unit-files", "--no-legend", "--no-pager", "--plain", typeArg}, toolLimit);
  const auto text = [](const std::expected<std::string, Error>& output) {
    return output ? std::optional<std::string_view>(*output) : std::nullopt;
  };
  return mergeSystemdUnits(text(units), text(unitFiles));
}

}  // namespace tolv
