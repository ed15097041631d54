// The agent's one boundary to files and directories: reading, listing, and
// the careful writes of a directory the agent owns (replaced whole, flushed
// to disk, never through a link). Every failure is an Error worded
// "op path: cause", the cause as the system words errno, started lower-case.
// Nothing here keeps state; calls on different paths are safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolv {

// Writes all of text to fd, going on after short writes and interrupts;
// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view text);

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

// Whether something exists at path, following links; a failure other than
// "missing" (no permission, a file where a directory belongs) is an error.
std::expected<bool, Error> pathExists(const std::string& path);

// A directory held open, so that work below it cannot be redirected by a link
// swapped in later. Closed when it goes out of scope.
struct OpenDirectory {
  int fd = -1;
  std::string path;  // for error texts only

  OpenDirectory() = default;
  OpenDirectory(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  OpenDirectory(OpenDirectory&& other) noexcept;
  OpenDirectory& operator=(OpenDirectory&& other) noexcept;
  ~OpenDirectory();
};

// The directory at path, opened; it and its missing parents are created with
// mode first. Links in path are followed. Created entries are flushed to disk.
std::expected<OpenDirectory, Error> makeDirectories(const std::string& path, mode_t mode);

// The directory name inside parent, opened, created with mode when missing
// (and flushed to disk). A file or a link standing there fails with
// "mkdir path: not a directory".
std::expected<OpenDirectory, Error> makeSubdirectory(const OpenDirectory& parent, std::string_view name,
                                                     mode_t mode);

// readSmallRegularFile for the file name inside dir. A link there is not
// followed and is Unreadable.
std::expected<std::string, SmallFileError> readSmallRegularFileIn(const OpenDirectory& dir, std::string_view name,
                                                                  std::size_t maxBytes);

// One file of a replaceFiles call.
struct FileText {
  std::string_view name;  // a single path component inside the directory
  std::string_view text;
  mode_t newFileMode;  // permission bits when the file does not exist yet
};

// Gives every file its new text, all of them or none. Each text is written to
// a temporary file beside its target and flushed to disk before any target
// changes, so a full disk or any other write failure leaves every file with
// its old bytes (or absent) and no temporary behind. Then the temporaries are
// renamed over the targets and the directory is flushed; a reader sees the old
// file or the new one, never a part. An existing file's mode and owner carry
// over to its new text. A link, a directory or anything else that is not a
// regular file at a target fails the call before anything is written.
std::optional<Error> replaceFiles(const OpenDirectory& dir, std::span<const FileText> files);

// Deletes the temporaries that a replaceFiles of these names cut short by a
// crash may have left in dir.
void removeUnfinishedReplacements(const OpenDirectory& dir, std::span<const std::string_view> names);

// Removes path and everything below it. Links inside the tree, and path itself
// when it is a link, are removed, never followed.
std::optional<Error> removeTree(const std::string& path);

}  // namespace tolv
