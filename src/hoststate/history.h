// Recent boots, shutdowns and logins for the current-state report, read from
// "last -F" (full dates, printed in the host's local time zone).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "util/clock.h"

namespace tolv {

// One accepted line of last's output.
struct LastLine {
  std::string kind;        // token 0: a user name, "reboot" or "shutdown"
  std::string tty;         // token 1 when the date starts at token 2 or later
  std::string remoteHost;  // tokens 2 .. date - 1, joined with one blank
  std::optional<UtcTime> startedAt;
  std::optional<UtcTime> endedAt;
  std::string status;      // "still logged in", "still running", "crash" or "completed"
  std::string duration;    // inside the first "(...)" after the start date
  std::string sourceLine;  // the line, trimmed
};

// Lists hold at most this many entries.
inline constexpr std::size_t historyLimit = 20;

// "last -x -F -n 30 reboot shutdown": nullopt when last cannot run, fails or
// outlives toolTimeLimit.
std::optional<std::vector<BootHistoryEvent>> bootHistory();
// "last -F -n 40", everything but boot records; nullopt as above.
std::optional<std::vector<LoginHistoryItem>> loginHistory();

// The first historyLimit qualifying lines of a successful run's output.
std::vector<BootHistoryEvent> bootHistoryFromOutput(std::string_view output);
std::vector<LoginHistoryItem> loginHistoryFromOutput(std::string_view output);

// nullopt for blank lines, the "wtmp begins" trailer and anything without a
// readable start date.
std::optional<LastLine> parseLastLine(std::string_view line);

// The first index i with a weekday at i, a month at i + 1 and five tokens
// from i on; nullopt when there is none.
std::optional<std::size_t> lastDateIndex(const std::vector<std::string_view>& tokens);

// Exact English three-letter abbreviations, case-sensitive.
bool isWeekday(std::string_view value);
bool isMonth(std::string_view value);

// tokens[index .. index + 4] as "Mon Feb 12 10:01:30 2024" in the process's
// local time zone, converted to UTC. Names match without regard to case; the
// date must exist; the weekday is not checked against it.
std::optional<UtcTime> parseLastTime(const std::vector<std::string_view>& tokens, std::size_t index);

// The text inside the leftmost "(...)" holding at least one character other
// than ")"; "" when there is none.
std::string parseLastDuration(std::string_view text);

}  // namespace tolv
