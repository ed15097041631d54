// The process log. The whole line is built first and handed to the kernel in
// one write, so the three loops' lines never interleave.
#include "util/log.h"

#include <cstdio>
#include <string>
#include <unistd.h>

#include "util/clock.h"
#include "util/files.h"

namespace tolv {

void logLine(std::string_view message) {
  const LocalDateTime local = localDateTimeNow();
  char prefix[64];
  const int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.year, local.month,
                              local.day, local.hour, local.minute, local.second);
  std::string line(prefix, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line, "standard error");  // a failure has nowhere left to be reported
}

}  // namespace tolv
