// Recent boots, shutdowns and logins for the current-state report, read from
// "last -F" (util-linux's, or wtmpdb's on newer releases; full dates in the
// host's local time zone). A line that does not parse is skipped. Safe from
// any thread once tzset has run (dates are read in the process's TZ).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "util/clock.h"
#include "util/error.h"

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

// "last -x -F -n 30 reboot shutdown": why not, when last cannot run, fails or
// outlives the tool time bound.
std::expected<std::vector<BootHistoryEvent>, Error> bootHistory(std::chrono::milliseconds toolLimit);
// "last -F -n 40", everything but boot records; errors as above.
std::expected<std::vector<LoginHistoryItem>, Error> loginHistory(std::chrono::milliseconds toolLimit);

// Why last fails, in its own words, for a log line: one more run of the
// login listing with its error output kept (the listings drop it), as
// "exit status 1: " and the last line it printed. nullopt when that run
// succeeds. The text is last's, unescaped.
std::optional<std::string> lastFailure(std::chrono::milliseconds toolLimit);

// The first kHistoryLimit qualifying lines of a successful run's output.
// Soft reboots ("s-reboot", "soft-reboot") are neither boots nor logins.
std::vector<BootHistoryEvent> bootHistoryFromOutput(std::string_view output);
std::vector<LoginHistoryItem> loginHistoryFromOutput(std::string_view output);

// nullopt for blank lines, the "wtmp begins" and "wtmpdb begins" trailers and
// anything without a readable start date. The date starts at the first token
// that is a weekday followed by a month (both case-exact) with five tokens
// from it on; no later position is tried when that date does not parse. A
// date ("Mon Feb 12 10:01:30 2024", names in any case here) is the host's
// local time and must exist; its weekday is not checked.
std::optional<LastLine> parseLastLine(std::string_view line);

}  // namespace tolv
