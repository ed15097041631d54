#include "util/files.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "util/text.h"

namespace tolv {
namespace {

// "op path: cause", the cause being the system's text for errno err started
// lower-case, so it reads as one sentence inside a log line.
Error fileError(std::string_view op, std::string_view path, int err) {
  std::string cause = std::generic_category().message(err);
  if (!cause.empty()) cause[0] = asciiLower(cause[0]);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += cause;
  return Error{std::move(message)};
}

// Appends what is left in fd to out, stopping once out holds more than
// maxBytes; 0, or the errno of a failed read.
int appendAll(int fd, std::string& out, std::size_t maxBytes = SIZE_MAX) {
  char buffer[16384];
  while (out.size() <= maxBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string pathIn(const OpenDirectory& dir, std::string_view name) {
  std::string path = dir.path;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The parent directory of a path that is not "/" itself: "." for a bare name.
std::string parentOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The new entry only lasts a power cut once its parent directory is flushed.
std::optional<Error> syncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return fileError("fsync", path, err);
  return std::nullopt;
}

std::optional<Error> createDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fileError("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentOf(path);
  if (parent != path) {
    if (auto err = createDirectories(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it in between; that is still success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return fileError("mkdir", path, err);
  }
  return syncDirectory(parent);
}

// Why the thing at path cannot be replaced like a regular file, in the words
// open(2) would use for it.
Error notRegularFileError(const std::string& path, mode_t type) {
  if (S_ISLNK(type)) return fileError("open", path, ELOOP);
  if (S_ISDIR(type)) return fileError("open", path, EISDIR);
  return fileError("open", path, EINVAL);
}

// Hidden, and not ending in ".pem", so a service that loads every *.pem of the
// directory never picks one up.
std::string temporaryName(std::string_view name) {
  std::string temp = ".";
  temp += name;
  temp += ".tolv-new";
  return temp;
}

// One file on its way through replaceFiles.
struct Replacement {
  const FileText* file = nullptr;
  std::string path;
  std::string tempName;
  std::optional<struct stat> old;  // the file being replaced, if there is one
  bool tempMade = false;
  bool exchanged = false;  // the old file now sits under tempName
  bool renamed = false;    // moved by a plain rename: the old file, if any, is gone
};

std::optional<Error> inspectTarget(const OpenDirectory& dir, Replacement& r) {
  struct stat st {};
  if (::fstatat(dir.fd, std::string(r.file->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fileError("stat", r.path, errno);
  }
  if (!S_ISREG(st.st_mode)) return notRegularFileError(r.path, st.st_mode);
  r.old = st;
  return std::nullopt;
}

// Writes the temporary whole and flushes it. A file that replaces another is
// made 0600 and only then given the old file's owner and mode, so a key is
// never readable by more people than before.
std::optional<Error> writeTemporary(const OpenDirectory& dir, Replacement& r) {
  ::unlinkat(dir.fd, r.tempName.c_str(), 0);
  const mode_t createMode = r.old ? 0600 : r.file->newFileMode;
  const int fd = ::openat(dir.fd, r.tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          createMode);
  if (fd < 0) return fileError("open", r.path, errno);
  r.tempMade = true;
  std::optional<Error> failure;
  if (r.old) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
      failure = fileError("stat", r.path, errno);
    } else if ((now.st_uid != r.old->st_uid || now.st_gid != r.old->st_gid) &&
               ::fchown(fd, r.old->st_uid, r.old->st_gid) != 0) {
      failure = fileError("chown", r.path, errno);
    } else if (::fchmod(fd, r.old->st_mode & 07777) != 0) {
      failure = fileError("chmod", r.path, errno);
    }
  }
  if (!failure) {
    if (const int err = writeAll(fd, r.file->text); err != 0) {
      failure = fileError("write", r.path, err);
    } else if (::fsync(fd) != 0) {
      failure = fileError("fsync", r.path, errno);
    }
  }
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = fileError("close", r.path, errno);
  return failure;
}

// Puts the new file in place. Where the target exists the two are exchanged,
// which keeps the old file (under the temporary name) until the whole set is
// in place, so a later failure can still put it back.
std::optional<Error> moveIntoPlace(const OpenDirectory& dir, Replacement& r) {
  const std::string name(r.file->name);
  if (r.old) {
    if (::renameat2(dir.fd, r.tempName.c_str(), dir.fd, name.c_str(), RENAME_EXCHANGE) == 0) {
      r.exchanged = true;
      return std::nullopt;
    }
    // Some file systems cannot exchange; a plain rename is still whole.
    if (errno != EINVAL && errno != ENOSYS) return fileError("rename", r.path, errno);
  }
  if (::renameat(dir.fd, r.tempName.c_str(), dir.fd, name.c_str()) != 0) return fileError("rename", r.path, errno);
  r.renamed = true;
  r.tempMade = false;
  return std::nullopt;
}

// Best effort: the caller is already failing with the first error.
void moveBack(const OpenDirectory& dir, Replacement& r) {
  const std::string name(r.file->name);
  if (r.exchanged) {
    // Should that fail too, the old file stays under the temporary name for
    // an operator to find rather than being deleted with the temporaries.
    if (::renameat2(dir.fd, r.tempName.c_str(), dir.fd, name.c_str(), RENAME_EXCHANGE) != 0) r.tempMade = false;
  } else if (r.renamed && !r.old) {
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0) r.renamed = false;
  }
}

void removeTemporaries(const OpenDirectory& dir, std::span<Replacement> replacements) {
  for (Replacement& r : replacements) {
    if (r.tempMade) ::unlinkat(dir.fd, r.tempName.c_str(), 0);
  }
}

int openBelow(int parentFd, const char* name) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes name inside parentFd: a file or link at once, a directory after
// everything in it. path names it in errors.
std::optional<Error> removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  if (errno != EISDIR) return fileError("remove", path, errno);
  const int fd = openBelow(parentFd, name.c_str());
  if (fd < 0) return fileError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fileError("open", path, err);
  }
  std::optional<Error> failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = fileError("read", path, errno);
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    failure = removeTreeAt(fd, child, path + "/" + child);
    if (failure) break;
  }
  ::closedir(dir);
  if (failure) return failure;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fileError("remove", path, errno);
  }
  return std::nullopt;
}

}  // namespace

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress and no reason: retrying would spin
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string readFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  appendAll(fd, content);
  ::close(fd);
  return content;
}

namespace {

// Reads the file open at fd, then closes it, when it is a regular file that
// holds at most maxBytes.
std::expected<std::string, SmallFileError> readSmallRegularOpened(int fd, std::size_t maxBytes) {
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
    // Reading on past maxBytes tells a file that grew since fstat; a failed
    // read keeps what came before it.
    appendAll(fd, content, maxBytes);
    if (content.size() > maxBytes) result = std::unexpected(SmallFileError::TooLarge);
  }
  ::close(fd);
  return result;
}

}  // namespace

std::expected<std::string, SmallFileError> readSmallRegularFile(const std::string& path,
                                                                std::size_t maxBytes) {
  return readSmallRegularOpened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), maxBytes);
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

std::expected<bool, Error> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fileError("stat", path, errno));
}

OpenDirectory::OpenDirectory(OpenDirectory&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

OpenDirectory& OpenDirectory::operator=(OpenDirectory&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

OpenDirectory::~OpenDirectory() {
  if (fd >= 0) ::close(fd);
}

std::expected<OpenDirectory, Error> makeDirectories(const std::string& path, mode_t mode) {
  if (auto err = createDirectories(path, mode)) return std::unexpected(std::move(*err));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  return OpenDirectory(fd, path);
}

std::expected<OpenDirectory, Error> makeSubdirectory(const OpenDirectory& parent, std::string_view name,
                                                     mode_t mode) {
  const std::string component(name);
  const std::string path = pathIn(parent, name);
  const bool created = ::mkdirat(parent.fd, component.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return std::unexpected(fileError("mkdir", path, errno));
  const int fd = openBelow(parent.fd, component.c_str());
  if (fd < 0) {
    // Both a file and a link give ENOTDIR here: neither is a directory of ours.
    if (errno == ENOTDIR) return std::unexpected(fileError("mkdir", path, ENOTDIR));
    return std::unexpected(fileError("open", path, errno));
  }
  OpenDirectory dir(fd, path);
  if (created && ::fsync(parent.fd) != 0) return std::unexpected(fileError("fsync", parent.path, errno));
  return dir;
}

std::expected<std::string, SmallFileError> readSmallRegularFileIn(const OpenDirectory& dir, std::string_view name,
                                                                  std::size_t maxBytes) {
  const std::string component(name);
  return readSmallRegularOpened(
      ::openat(dir.fd, component.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), maxBytes);
}

std::optional<Error> replaceFiles(const OpenDirectory& dir, std::span<const FileText> files) {
  std::vector<Replacement> replacements(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    replacements[i].file = &files[i];
    replacements[i].path = pathIn(dir, files[i].name);
    replacements[i].tempName = temporaryName(files[i].name);
  }
  const auto fail = [&](Error error) -> std::optional<Error> {
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) moveBack(dir, *r);
    ::fsync(dir.fd);
    removeTemporaries(dir, replacements);
    return error;
  };
  for (Replacement& r : replacements) {
    if (auto err = inspectTarget(dir, r)) return fail(std::move(*err));
  }
  for (Replacement& r : replacements) {
    if (auto err = writeTemporary(dir, r)) return fail(std::move(*err));
  }
  for (Replacement& r : replacements) {
    if (auto err = moveIntoPlace(dir, r)) return fail(std::move(*err));
  }
  if (::fsync(dir.fd) != 0) return fail(fileError("fsync", dir.path, errno));
  // What is left under the temporary names are the old files.
  removeTemporaries(dir, replacements);
  return std::nullopt;
}

void removeUnfinishedReplacements(const OpenDirectory& dir, std::span<const std::string_view> names) {
  for (const std::string_view name : names) ::unlinkat(dir.fd, temporaryName(name).c_str(), 0);
}

std::optional<Error> removeTree(const std::string& path) {
  const std::string parentPath = parentOf(path);
  const int parentFd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) return fileError("open", parentPath, errno);
  auto err = removeTreeAt(parentFd, std::filesystem::path(path).filename().string(), path);
  if (!err && ::fsync(parentFd) != 0) err = fileError("fsync", parentPath, errno);
  ::close(parentFd);
  return err;
}

}  // namespace tolv
