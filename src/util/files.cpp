#include "util/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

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

std::expected<std::string, SmallFileError> readSmallRegularFile(const std::string& path,
                                                                std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SmallFileError::Unreadable);
  std::expected<std::string, SmallFileError> result;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    result = std::unexpected(SmallFileError::Unreadable);
  } else if (!S_ISREG(status.st_mode)) {
    result = std::unexpected(SmallFileError::NotRegular);
  } else if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
    result = std::unexpected(SmallFileError::TooLarge);
  } else {
    std::string& content = *result;
    content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    // Reading on past maxBytes tells a file that grew since fstat.
    while (content.size() <= maxBytes) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (content.size() > maxBytes) result = std::unexpected(SmallFileError::TooLarge);
  }
  ::close(fd);
  return result;
}

std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {  // some file systems do not store the type
      struct stat status {};
      isDirectory = ::lstat((path + "/" + entry->d_name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    entries.push_back(DirectoryEntry{std::string(name), isDirectory});
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return entries;
}

double percent(double used, double total) {
  return total > 0 ? used / total * 100 : 0;
}

}  // namespace tolv
