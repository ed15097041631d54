// last prints local wall-clock times; the process's TZ turns them into
// instants. Parsing is strict so that a column shift in last's output
// drops the line instead of reporting a wrong date.
#include "hoststate/history.h"

#include <array>

#include "util/environment.h"
#include "util/numbers.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {

namespace {

constexpr std::array<std::string_view, 7> kWeekdayNames = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The position of token in names, or -1.
template <std::size_t N>
int nameIndex(std::string_view token, const std::array<std::string_view, N>& names, bool ignoreCase) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ignoreCase ? equalsIgnoreAsciiCase(token, names[i]) : token == names[i]) return static_cast<int>(i);
  }
  return -1;
}

bool isWeekday(std::string_view value) { return nameIndex(value, kWeekdayNames, false) >= 0; }

bool isMonth(std::string_view value) { return nameIndex(value, kMonthNames, false) >= 0; }

// tokens[index .. index + 4] as "Mon Feb 12 10:01:30 2024" in the process's
// local time zone, converted to UTC. Names match without regard to case.
std::optional<UtcTime> parseLastTime(const std::vector<std::string_view>& tokens, std::size_t index) {
  if (index + 4 >= tokens.size()) return std::nullopt;
  if (nameIndex(tokens[index], kWeekdayNames, true) < 0) return std::nullopt;
  const int month = nameIndex(tokens[index + 1], kMonthNames, true);
  if (month < 0) return std::nullopt;
  const std::optional<unsigned> day = parseDecimalDigits(tokens[index + 2], 1, 2);
  const std::optional<unsigned> year = parseDecimalDigits(tokens[index + 4], 4, 4);
  if (!day || !year || *day < 1 || *day > daysInMonth(*year, static_cast<unsigned>(month) + 1)) {
    return std::nullopt;
  }

  const std::string_view clock = tokens[index + 3];
  const std::size_t firstColon = clock.find(':');
  if (firstColon == std::string_view::npos) return std::nullopt;
  const std::size_t secondColon = clock.find(':', firstColon + 1);
  if (secondColon == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> hour = parseDecimalDigits(clock.substr(0, firstColon), 1, 2);
  const std::optional<unsigned> minute =
      parseDecimalDigits(clock.substr(firstColon + 1, secondColon - firstColon - 1), 2, 2);
  const std::optional<unsigned> second = parseDecimalDigits(clock.substr(secondColon + 1), 2, 2);
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  const std::optional<std::int64_t> seconds = epochSecondsFromLocalTime(
      {static_cast<int>(*year), month + 1, static_cast<int>(*day), static_cast<int>(*hour),
       static_cast<int>(*minute), static_cast<int>(*second)});
  if (!seconds) return std::nullopt;
  // A date at the edge of year 0 or 9999 can leave that range in UTC; the
  // report could not carry it and would be refused whole on every cycle.
  constexpr std::int64_t kFirstSecondOfYear0 = -62167219200;
  constexpr std::int64_t kFirstSecondOfYear10000 = 253402300800;
  if (*seconds < kFirstSecondOfYear0 || *seconds >= kFirstSecondOfYear10000) return std::nullopt;
  return UtcTime{*seconds, 0};
}

// The text inside the leftmost "(...)" holding at least one character other
// than ")"; "" when there is none.
std::string parseLastDuration(std::string_view text) {
  for (std::size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
    const std::size_t close = text.find(')', open + 1);
    if (close == std::string_view::npos) break;  // no ")" anywhere further on
    if (close > open + 1) return std::string(text.substr(open + 1, close - open - 1));
  }
  return "";
}

// The first index i with a weekday at i, a month at i + 1 and five tokens
// from i on.
std::optional<std::size_t> lastDateIndex(const std::vector<std::string_view>& tokens) {
  for (std::size_t i = 0; i + 4 < tokens.size(); ++i) {
    if (isWeekday(tokens[i]) && isMonth(tokens[i + 1])) return i;
  }
  return std::nullopt;
}

const std::vector<std::string> kLoginHistoryArgs = {"-F", "-n", "40"};

// wtmpdb's record of "systemctl soft-reboot": only user space restarted, so
// it is no boot of the host, and no user logged in either.
bool isSoftReboot(std::string_view kind) { return kind == "s-reboot" || kind == "soft-reboot"; }

// The first kHistoryLimit accepted lines whose kind is a boot record (or, with
// bootRecords false, is not one). Lines after the limit are never parsed.
std::vector<LastLine> keptLastLines(std::string_view output, bool bootRecords) {
  std::vector<LastLine> kept;
  for (std::string_view line : splitLines(output)) {
    if (kept.size() == kHistoryLimit) break;
    std::optional<LastLine> parsed = parseLastLine(line);
    if (!parsed || isSoftReboot(parsed->kind)) continue;
    const bool isBootRecord = parsed->kind == "reboot" || parsed->kind == "shutdown";
    if (isBootRecord == bootRecords) kept.push_back(std::move(*parsed));
  }
  return kept;
}

}  // namespace

std::optional<LastLine> parseLastLine(std::string_view line) {
  const std::string_view trimmed = trimSpace(line);
  if (trimmed.empty() || trimmed.starts_with("wtmp begins") || trimmed.starts_with("btmp begins") ||
      trimmed.starts_with("wtmpdb begins")) {
    return std::nullopt;
  }
  const std::vector<std::string_view> tokens = fields(trimmed);
  if (tokens.size() < 6) return std::nullopt;
  const std::optional<std::size_t> dateIndex = lastDateIndex(tokens);
  if (!dateIndex) return std::nullopt;
  const std::optional<UtcTime> startedAt = parseLastTime(tokens, *dateIndex);
  if (!startedAt) return std::nullopt;

  LastLine parsed;
  parsed.kind = tokens[0];
  parsed.startedAt = startedAt;
  parsed.sourceLine = trimmed;
  if (*dateIndex > 1) parsed.tty = tokens[1];
  if (*dateIndex > 2) parsed.remoteHost = joinTexts(std::span(tokens).subspan(2, *dateIndex - 2), " ");

  const std::vector<std::string_view> rest(tokens.begin() + static_cast<std::ptrdiff_t>(*dateIndex + 5),
                                           tokens.end());
  const std::string restText = joinTexts(rest, " ");
  parsed.duration = parseLastDuration(restText);
  if (restText.find("still logged in") != std::string::npos) {
    parsed.status = "still logged in";
  } else if (restText.find("still running") != std::string::npos) {
    parsed.status = "still running";
  } else if (restText.find("crash") != std::string::npos) {
    parsed.status = "crash";
  } else {
    parsed.status = "completed";
  }
  // "- crash (00:10)" has a "-" without an end date after it: pass it over.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "-" && i + 5 < rest.size()) {
      parsed.endedAt = parseLastTime(rest, i + 1);
      break;
    }
  }
  return parsed;
}

std::vector<BootHistoryEvent> bootHistoryFromOutput(std::string_view output) {
  std::vector<BootHistoryEvent> events;
  for (LastLine& line : keptLastLines(output, true)) {
    events.push_back(BootHistoryEvent{std::move(line.kind), line.startedAt, line.endedAt,
                                      std::move(line.status), std::move(line.duration),
                                      std::move(line.sourceLine)});
  }
  return events;
}

std::vector<LoginHistoryItem> loginHistoryFromOutput(std::string_view output) {
  std::vector<LoginHistoryItem> items;
  for (LastLine& line : keptLastLines(output, false)) {
    items.push_back(LoginHistoryItem{std::move(line.kind), std::move(line.tty),
                                     std::move(line.remoteHost), line.startedAt, line.endedAt,
                                     std::move(line.status), std::move(line.duration),
                                     std::move(line.sourceLine)});
  }
  return items;
}

std::expected<std::vector<BootHistoryEvent>, Error> bootHistory(std::chrono::milliseconds toolLimit) {
  const auto output = boundedToolOutput("last", {"-x", "-F", "-n", "30", "reboot", "shutdown"}, toolLimit);
  if (!output) return std::unexpected(output.error());
  return bootHistoryFromOutput(*output);
}

std::expected<std::vector<LoginHistoryItem>, Error> loginHistory(std::chrono::milliseconds toolLimit) {
  const auto output = boundedToolOutput("last", kLoginHistoryArgs, toolLimit);
  if (!output) return std::unexpected(output.error());
  return loginHistoryFromOutput(*output);
}

std::optional<std::string> lastFailure(std::chrono::milliseconds toolLimit) {
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = toolLimit;
  const RunResult run = runTool("last", kLoginHistoryArgs, options);
  if (!run.error) return std::nullopt;
  // An error message ends what a tool prints.
  const std::string_view printed = trimSpace(run.output);
  const std::string_view lastLine = trimSpace(printed.substr(printed.rfind('\n') + 1));
  if (lastLine.empty()) return run.error->message;
  return run.error->message + ": " + std::string(lastLine);
}

}  // namespace tolv
