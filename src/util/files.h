// The agent's one boundary to files and directories: reading, listing, and
// the steps of careful writes below a directory held open (each name relative
// to that descriptor, never through a link, flushed on request). Every failure
// is an Error worded "op path: cause", the cause as the system words errno,
// started lower-case; only readFile never fails. Nothing here keeps state;
// safe from any thread.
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
#include "util/fd_guard.h"

namespace tolv {

// Writes all of text to fd, going on after short writes and interrupts;
// subject names the file in the error ("write subject: cause").
std::optional<Error> writeAll(int fd, std::string_view text, std::string_view subject);

// The file's content; "" when it cannot be opened, what was read so far when
// a read fails part-way. Never fails: for the /proc and /sys readers, whose
// parsers take a missing figure as empty.
std::string readFile(const std::string& path);

// What a small regular file's read found: its text, or the kind of thing
// that stood there instead (which a caller may report, as the settings file
// does).
enum class SmallFileKind { Text, NotRegular, TooLarge };
struct SmallFile {
  SmallFileKind kind = SmallFileKind::Text;
  std::string text;  // the whole content, when kind is Text
};

// The file at path (a link to one is followed) when it is a regular file of
// at most maxBytes. Opened without blocking, so a FIFO or a device is refused
// at once instead of being waited on or read without end. Fails when it
// cannot be opened (a missing file too), looked at or read.
std::expected<SmallFile, Error> readSmallRegularFile(const std::string& path, std::size_t maxBytes);

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // the type as stored: a link to a directory is not one
};

// The entries of the directory at path, "." and ".." left out, in the order
// the file system gives them; fails when it cannot be listed whole.
std::expected<std::vector<DirectoryEntry>, Error> listDirectory(const std::string& path);

// Whether something exists at path, following links; a failure other than
// "missing" (no permission, a file where a directory belongs) is an error.
std::expected<bool, Error> pathExists(const std::string& path);

// A directory held open, so that work below it cannot be redirected by a link
// swapped in later. Closed when it goes out of scope; a default one is not
// open.
struct OpenDirectory {
  FdGuard descriptor;
  std::string path;  // for error texts only

  int fd() const { return descriptor.fd; }
  bool isOpen() const { return descriptor.fd >= 0; }
};

// The directory at path, opened; it and its missing parents are created with
// mode first. Links in path are followed. Created entries are flushed to disk.
std::expected<OpenDirectory, Error> makeDirectories(const std::string& path, mode_t mode);

// The directory name inside parent, opened, created with mode when missing
// (and flushed to disk). A file or a link standing there fails with
// "mkdir path: not a directory".
std::expected<OpenDirectory, Error> makeSubdirectory(const OpenDirectory& parent, std::string_view name,
                                                     mode_t mode);

// The directory at path, opened without creating anything; links in path are
// followed.
std::expected<OpenDirectory, Error> openDirectory(const std::string& path);

// The directory name inside parent, opened; a link there is not followed
// (ELOOP/ENOTDIR), so nothing below it can lead outside parent.
std::expected<OpenDirectory, Error> openSubdirectory(const OpenDirectory& parent, std::string_view name);

// listDirectory for dir.
std::expected<std::vector<DirectoryEntry>, Error> listDirectoryIn(const OpenDirectory& dir);

// readSmallRegularFile for the file name inside dir. A link there is not
// followed: opening it fails.
std::expected<SmallFile, Error> readSmallRegularFileIn(const OpenDirectory& dir, std::string_view name,
                                                       std::size_t maxBytes);

enum class EntryKind { Missing, RegularFile, Directory, Link, Other };

// What stands at name inside dir, never following a link. identity tells two
// names apart that lead to the same file (device and inode).
struct EntryStatus {
  EntryKind kind = EntryKind::Missing;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};
std::expected<EntryStatus, Error> statIn(const OpenDirectory& dir, std::string_view name);

// Creates name inside dir (it must not exist), writes text whole and flushes
// it to disk. Made with createMode; when owner is given, it is then given that
// file's owner and permission bits, so a key is never readable by more people
// than before. A file system that leaves the new file readable or writable by
// more people than asked (vfat, which cannot store modes) fails it with
// "chmod subject: cause (the file would stay open to other users)", never
// with the text written. Errors name the file as subject (the target a
// temporary stands for), and a failed write leaves nothing under name.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};
std::optional<Error> writeNewFileIn(const OpenDirectory& dir, std::string_view name, std::string_view text,
                                    mode_t createMode, const std::optional<FileOwner>& owner,
                                    std::string_view subject);

// Creates the empty file name inside dir when it is missing and flushes dir,
// so that the name lasts a power cut.
std::optional<Error> createFlushedEmptyFileIn(const OpenDirectory& dir, std::string_view name);

// Removes the file or link name inside dir; a missing one is no error.
std::optional<Error> removeFileIn(const OpenDirectory& dir, std::string_view name);

// Flushes dir's entries to disk: a new, renamed or removed name only lasts a
// power cut once this returned.
std::optional<Error> syncDirectory(const OpenDirectory& dir);

// Removes name inside dir and everything below it; links are removed, never
// followed. Whether anything was there to remove.
std::expected<bool, Error> removeTreeIn(const OpenDirectory& dir, std::string_view name);

// The path of name inside dir, for messages.
std::string pathIn(const OpenDirectory& dir, std::string_view name);

}  // namespace tolv
