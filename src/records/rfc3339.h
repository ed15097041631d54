// Points in time as RFC 3339 text: the exact UTC form the agent sends and the
// general form (any offset) it accepts from the server. Calendar arithmetic is
// done here rather than with gmtime so that every year behaves the same.
// Pure functions; a miss is false or nullopt. Safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace tolv {

// Appends "YYYY-MM-DDTHH:MM:SS[.fraction]Z" with trailing fraction zeros
// removed. Returns false, appending nothing, when the year is outside
// 0..9999 or the nanoseconds are not below one second.
bool appendRfc3339(std::string& out, UtcTime time);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; "t" and "z" may be
// lower case. Digits of the fraction beyond nanoseconds are dropped.
std::optional<UtcTime> parseRfc3339(std::string_view text);

}  // namespace tolv
