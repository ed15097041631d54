// Recent boots, shutdowns and logins for the current-state report, read from
// "last -F" (full dates, printed in the host's local time zone). Nothing here
// fails: a line that does not parse is skipped. Safe from any thread once
// tzset has run (dates go through mktime under the process's TZ).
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
inline constexpr std::size_t kHistoryLimit = 20;

// "last -x -F -n 30 reboot shutdown": nullopt when last cannot run, fails or
// outlives toolTimeLimit.
std::optional<std::vector<BootHistoryEvent>> bootHistory();
// "last -F -n 40", everything but boot records; nullopt as above.
std::optional<std::vector<LoginHistoryItem>> loginHistory();

// The first kHistoryLimit qualifying lines of a successful run's output.
std::vector<BootHistoryEvent> bootHistoryFromOutput(std::string_view output);
std::vector<LoginHistoryItem> loginHistoryFromOutput(std::string_view output);

// nullopt for blank lines, the "wtmp begins" trailer and anything without a
// readable start date. The date starts at the first token that is a weekday
// followed by a month (both case-exact) with five tokens from it on; no later
// position is tried when that date does not parse.
std::optional<LastLine> parseLastLine(std::string_view line);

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
