#include "util/files.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>


namespace tolv {

namespace {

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

// The parent directory of a path that is not "/" itself: "." for a bare name.
std::string parentOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The new entry only lasts a power cut once its parent directory is flushed.
std::optional<Error> syncDirectoryAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return errnoError("fsync", path, err);
  return std::nullopt;
}

std::optional<Error> createDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir", path, ENOTDIR);
  }
  const std::string parent = parentOf(path);
  if (parent != path) {
    if (auto err = createDirectories(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have created it in between; that is still success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return errnoError("mkdir", path, err);
  }
  return syncDirectoryAt(parent);
}

int openBelow(int parentFd, const char* name) {
  return ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes name inside parentFd: a file or link at once, a directory after
// everything in it. path names it in errors.
std::optional<Error> removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  if (errno != EISDIR) return errnoError("remove", path, errno);
  const int fd = openBelow(parentFd, name.c_str());
  if (fd < 0) return errnoError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return errnoError("open", path, err);
  }
  std::optional<Error> failure;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = errnoError("read", path, errno);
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
    return errnoError("remove", path, errno);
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
  const std::expected<OpenDirectory, int> dir = openDirectory(path);
  if (!dir) return std::nullopt;
  return listDirectoryIn(*dir);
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
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  return OpenDirectory(fd, path);
}

std::expected<OpenDirectory, Error> makeSubdirectory(const OpenDirectory& parent, std::string_view name,
                                                     mode_t mode) {
  const std::string component(name);
  const std::string path = pathIn(parent, name);
  const bool created = ::mkdirat(parent.fd, component.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return std::unexpected(errnoError("mkdir", path, errno));
  const int fd = openBelow(parent.fd, component.c_str());
  if (fd < 0) {
    // Both a file and a link give ENOTDIR here: neither is a directory of ours.
    if (errno == ENOTDIR) return std::unexpected(errnoError("mkdir", path, ENOTDIR));
    return std::unexpected(errnoError("open", path, errno));
  }
  OpenDirectory dir(fd, path);
  if (created && ::fsync(parent.fd) != 0) return std::unexpected(errnoError("fsync", parent.path, errno));
  return dir;
}

std::expected<std::string, SmallFileError> readSmallRegularFileIn(const OpenDirectory& dir, std::string_view name,
                                                                  std::size_t maxBytes) {
  const std::string component(name);
  return readSmallRegularOpened(
      ::openat(dir.fd, component.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC), maxBytes);
}

std::expected<OpenDirectory, int> openDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return OpenDirectory(fd, path);
}

std::expected<OpenDirectory, Error> openSubdirectory(const OpenDirectory& parent, std::string_view name) {
  const std::string component(name);
  const int fd = openBelow(parent.fd, component.c_str());
  if (fd < 0) return std::unexpected(errnoError("open", pathIn(parent, name), errno));
  return OpenDirectory(fd, pathIn(parent, name));
}

std::expected<bool, Error> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errnoError("stat", path, errno));
}

std::optional<std::vector<DirectoryEntry>> listDirectoryIn(const OpenDirectory& dir) {
  // fdopendir takes over the descriptor it is given; dir keeps its own.
  const int fd = ::openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {  // some file systems do not store the type
      struct stat status {};
      isDirectory = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    entries.push_back(DirectoryEntry{std::string(name), isDirectory});
  }
  const bool complete = errno == 0;
  ::closedir(stream);
  if (!complete) return std::nullopt;
  return entries;
}

std::expected<EntryStatus, Error> statIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  struct stat st {};
  if (::fstatat(dir.fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryStatus{};
    return std::unexpected(errnoError("stat", pathIn(dir, name), errno));
  }
  EntryStatus status;
  status.kind = S_ISREG(st.st_mode)   ? EntryKind::RegularFile
                : S_ISDIR(st.st_mode) ? EntryKind::Directory
                : S_ISLNK(st.st_mode) ? EntryKind::Link
                                      : EntryKind::Other;
  status.mode = st.st_mode & 07777;
  status.uid = st.st_uid;
  status.gid = st.st_gid;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.size = static_cast<std::uint64_t>(st.st_size);
  return status;
}

Error notRegularFileError(const OpenDirectory& dir, std::string_view name, EntryKind kind) {
  const int err = kind == EntryKind::Link ? ELOOP : kind == EntryKind::Directory ? EISDIR : EINVAL;
  return errnoError("open", pathIn(dir, name), err);
}

namespace {

// Gives the file open at fd the mode it should have: owner's, or no more
// than createMode. Where the file system keeps other modes than asked (vfat)
// a change that does not go through is only an error when the file would be
// left open to more people than asked.
std::optional<Error> applyMode(int fd, mode_t createMode, const std::optional<FileOwner>& owner,
                               std::string_view subject) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errnoError("stat", subject, errno);
  if (owner && (now.st_uid != owner->uid || now.st_gid != owner->gid) && ::fchown(fd, owner->uid, owner->gid) != 0) {
    return errnoError("chown", subject, errno);
  }
  const mode_t wanted = owner ? owner->mode : createMode;
  const auto tooOpen = [wanted](mode_t mode) { return (mode & 0066 & ~wanted) != 0; };
  const bool differs = owner && (now.st_mode & 07777) != wanted;
  if (!tooOpen(now.st_mode) && !differs) return std::nullopt;
  int err = ::fchmod(fd, wanted) == 0 ? 0 : errno;
  if (err == 0 && ::fstat(fd, &now) != 0) return errnoError("stat", subject, errno);
  if (err == 0 && tooOpen(now.st_mode)) err = EPERM;  // accepted but not kept
  if (err == 0 || !tooOpen(now.st_mode)) return std::nullopt;
  Error refused = errnoError("chmod", subject, err);
  refused.message += " (the file would stay open to other users)";
  return refused;
}

}  // namespace

std::optional<Error> writeNewFileIn(const OpenDirectory& dir, std::string_view name, std::string_view text,
                                    mode_t createMode, const std::optional<FileOwner>& owner,
                                    std::string_view subject) {
  const std::string component(name);
  const int fd = ::openat(dir.fd, component.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          createMode);
  if (fd < 0) return errnoError("open", subject, errno);
  std::optional<Error> failure = applyMode(fd, createMode, owner, subject);
  if (!failure) {
    if (const int err = writeAll(fd, text); err != 0) {
      failure = errnoError("write", subject, err);
    } else if (::fsync(fd) != 0) {
      failure = errnoError("fsync", subject, errno);
    }
  }
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = errnoError("close", subject, errno);
  if (failure) ::unlinkat(dir.fd, component.c_str(), 0);
  return failure;
}

std::optional<Error> linkOrCopyIn(const OpenDirectory& dir, std::string_view from, std::string_view to,
                                  std::string_view subject) {
  const std::string source(from), target(to);
  if (::linkat(dir.fd, source.c_str(), dir.fd, target.c_str(), 0) == 0) return std::nullopt;
  const int linkErr = errno;
  if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != EMLINK) return errnoError("link", subject, linkErr);
  const int fd = ::openat(dir.fd, source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errnoError("open", subject, errno);
  struct stat st {};
  std::string text;
  int err = ::fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? linkErr : appendAll(fd, text);
  ::close(fd);
  if (err != 0) return errnoError("link", subject, err);
  return writeNewFileIn(dir, to, text, 0600, FileOwner{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777)},
                        subject);
}

std::optional<Error> renameIn(const OpenDirectory& dir, std::string_view from, std::string_view to,
                              std::string_view subject) {
  const std::string source(from), target(to);
  if (::renameat(dir.fd, source.c_str(), dir.fd, target.c_str()) != 0) return errnoError("rename", subject, errno);
  return std::nullopt;
}

std::optional<Error> createFlushedEmptyFileIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  const int fd = ::openat(dir.fd, component.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", pathIn(dir, name), errno);
  ::close(fd);
  return syncDirectory(dir);
}

std::optional<Error> removeFileIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  if (::unlinkat(dir.fd, component.c_str(), 0) != 0 && errno != ENOENT) {
    return errnoError("remove", pathIn(dir, name), errno);
  }
  return std::nullopt;
}

std::optional<Error> syncDirectory(const OpenDirectory& dir) {
  if (::fsync(dir.fd) != 0) return errnoError("fsync", dir.path, errno);
  return std::nullopt;
}

std::expected<bool, Error> removeTreeIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  struct stat st {};
  if (::fstatat(dir.fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errnoError("stat", pathIn(dir, name), errno));
  }
  if (auto err = removeTreeAt(dir.fd, component, pathIn(dir, name))) return std::unexpected(std::move(*err));
  return true;
}

std::string pathIn(const OpenDirectory& dir, std::string_view name) {
  std::string path = dir.path;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace tolv
