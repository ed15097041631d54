// The process log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS "
// in local time, written with a single write(2) so lines from three threads
// never interleave. Safe from any thread once tzset has run; a failed write is
// dropped, as there is nowhere left to report it.
#pragma once

#include <string_view>

namespace tolv {

void logLine(std::string_view message);

}  // namespace tolv
