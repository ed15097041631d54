// Whole-file reading and the percentage helper shared by the collectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolv {

// The file's content; "" when it cannot be opened, what was read so far when
// a read fails part-way. Never fails.
std::string readFile(const std::string& path);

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
