#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tolv {

std::string readFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return content;
}

double percent(double used, double total) {
  return total > 0 ? used / total * 100 : 0;
}

}  // namespace tolv
