// Whole-file reading and the percentage helper shared by the collectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tolv {

// The file's content; "" when it cannot be opened, what was read so far when
// a read fails part-way. Never fails.
std::string readFile(const std::string& path);

enum class SmallFileError { Unreadable, NotRegular, TooLarge };

// The whole content of the regular file at path (a link to one is followed)
// when it holds at most maxBytes. Opened without blocking, so a FIFO or a
// device is refused at once instead of being waited on or read without end.
std::expected<std::string, SmallFileError> readSmallRegularFile(const std::string& path,
                                                                std::size_t maxBytes);

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // the type as stored: a link to a directory is not one
};

// The entries of the directory at path, "." and ".." left out, in the order
// the file system gives them; nothing when it cannot be listed whole.
std::optional<std::vector<DirectoryEntry>> listDirectory(const std::string& path);

// used / total * 100 when total > 0, else 0.
double percent(double used, double total);

}  // namespace tolv
