#include "util/files.h"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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
  const FdGuard dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return errnoError("open", path, errno);
  if (::fsync(dir.fd) != 0) return errnoError("fsync", path, errno);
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

struct CloseDirStream {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirStream = std::unique_ptr<DIR, CloseDirStream>;

// The directory name inside parentFd as a stream to read entries from, never
// opened through a link; path names it in errors.
std::expected<DirStream, Error> openStreamBelow(int parentFd, const char* name, const std::string& path) {
  FdGuard fd(openBelow(parentFd, name));
  if (fd.fd < 0) return std::unexpected(errnoError("open", path, errno));
  DIR* stream = ::fdopendir(fd.fd);
  if (stream == nullptr) return std::unexpected(errnoError("open", path, errno));
  fd.fd = -1;  // the stream closes it
  return DirStream(stream);
}

// Removes name inside parentFd: a file or link at once, a directory after
// everything in it. path names it in errors.
std::optional<Error> removeTreeAt(int parentFd, const std::string& name, const std::string& path) {
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
  if (errno != EISDIR) return errnoError("remove", path, errno);
  auto stream = openStreamBelow(parentFd, name.c_str(), path);
  if (!stream) return std::move(stream.error());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) return errnoError("read", path, errno);
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (auto failure = removeTreeAt(::dirfd(stream->get()), child, path + "/" + child)) return failure;
  }
  stream->reset();
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return errnoError("remove", path, errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> writeAll(int fd, std::string_view text, std::string_view subject) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", subject, errno);
    if (n == 0) return errnoError("write", subject, EIO);  // no progress and no reason: retrying would spin
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::string readFile(const std::string& path) {
  std::string content;
  const FdGuard file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd >= 0) appendAll(file.fd, content);
  return content;
}

namespace {

// Reads the file open at fd when it is a regular file that holds at most
// maxBytes; path names it in errors.
std::expected<SmallFile, Error> readSmallRegularOpened(const FdGuard& file, std::size_t maxBytes,
                                                       const std::string& path) {
  if (file.fd < 0) return std::unexpected(errnoError("open", path, errno));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return std::unexpected(errnoError("stat", path, errno));
  if (!S_ISREG(status.st_mode)) return SmallFile{SmallFileKind::NotRegular, {}};
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) return SmallFile{SmallFileKind::TooLarge, {}};
  SmallFile read;
  read.text.reserve(static_cast<std::size_t>(status.st_size));
  // Reading on past maxBytes tells a file that grew since fstat.
  if (const int err = appendAll(file.fd, read.text, maxBytes); err != 0) {
    return std::unexpected(errnoError("read", path, err));
  }
  if (read.text.size() > maxBytes) return SmallFile{SmallFileKind::TooLarge, {}};
  return read;
}

}  // namespace

std::expected<SmallFile, Error> readSmallRegularFile(const std::string& path, std::size_t maxBytes) {
  return readSmallRegularOpened(FdGuard(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), maxBytes, path);
}

std::expected<std::vector<DirectoryEntry>, Error> listDirectory(const std::string& path) {
  const auto dir = openDirectory(path);
  if (!dir) return std::unexpected(dir.error());
  return listDirectoryIn(*dir);
}

std::expected<OpenDirectory, Error> makeDirectories(const std::string& path, mode_t mode) {
  if (auto err = createDirectories(path, mode)) return std::unexpected(std::move(*err));
  return openDirectory(path);
}

std::expected<OpenDirectory, Error> makeSubdirectory(const OpenDirectory& parent, std::string_view name,
                                                     mode_t mode) {
  const std::string component(name);
  const std::string path = pathIn(parent, name);
  const bool created = ::mkdirat(parent.fd(), component.c_str(), mode) == 0;
  if (!created && errno != EEXIST) return std::unexpected(errnoError("mkdir", path, errno));
  const int fd = openBelow(parent.fd(), component.c_str());
  if (fd < 0) {
    // Both a file and a link give ENOTDIR here: neither is a directory of ours.
    if (errno == ENOTDIR) return std::unexpected(errnoError("mkdir", path, ENOTDIR));
    return std::unexpected(errnoError("open", path, errno));
  }
  OpenDirectory dir{FdGuard(fd), path};
  if (created && ::fsync(parent.fd()) != 0) return std::unexpected(errnoError("fsync", parent.path, errno));
  return dir;
}

std::expected<SmallFile, Error> readSmallRegularFileIn(const OpenDirectory& dir, std::string_view name,
                                                       std::size_t maxBytes) {
  const std::string component(name);
  return readSmallRegularOpened(
      FdGuard(::openat(dir.fd(), component.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)), maxBytes,
      pathIn(dir, name));
}

std::expected<OpenDirectory, Error> openDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", path, errno));
  return OpenDirectory{FdGuard(fd), path};
}

std::expected<OpenDirectory, Error> openSubdirectory(const OpenDirectory& parent, std::string_view name) {
  const std::string component(name);
  const int fd = openBelow(parent.fd(), component.c_str());
  if (fd < 0) return std::unexpected(errnoError("open", pathIn(parent, name), errno));
  return OpenDirectory{FdGuard(fd), pathIn(parent, name)};
}

std::expected<bool, Error> pathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errnoError("stat", path, errno));
}

std::expected<std::vector<DirectoryEntry>, Error> listDirectoryIn(const OpenDirectory& dir) {
  // The stream closes the descriptor it reads; dir keeps its own.
  auto stream = openStreamBelow(dir.fd(), ".", dir.path);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const int fd = ::dirfd(stream->get());
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream->get());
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
  if (errno != 0) return std::unexpected(errnoError("read", dir.path, errno));
  return entries;
}

std::expected<EntryStatus, Error> statIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  struct stat st {};
  if (::fstatat(dir.fd(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
  FdGuard file(::openat(dir.fd(), component.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        createMode));
  if (file.fd < 0) return errnoError("open", subject, errno);
  std::optional<Error> failure = applyMode(file.fd, createMode, owner, subject);
  if (!failure) failure = writeAll(file.fd, text, subject);
  if (!failure && ::fsync(file.fd) != 0) failure = errnoError("fsync", subject, errno);
  // EINTR is no failure: the descriptor is gone and the text was flushed.
  if (const int err = file.closeNow(); err != 0 && err != EINTR && !failure) {
    failure = errnoError("close", subject, err);
  }
  if (failure) ::unlinkat(dir.fd(), component.c_str(), 0);
  return failure;
}

std::optional<Error> createFlushedEmptyFileIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  {
    const FdGuard mark(::openat(dir.fd(), component.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                0600));
    if (mark.fd < 0) return errnoError("open", pathIn(dir, name), errno);
  }
  return syncDirectory(dir);
}

std::optional<Error> removeFileIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  if (::unlinkat(dir.fd(), component.c_str(), 0) != 0 && errno != ENOENT) {
    return errnoError("remove", pathIn(dir, name), errno);
  }
  return std::nullopt;
}

std::optional<Error> syncDirectory(const OpenDirectory& dir) {
  if (::fsync(dir.fd()) != 0) return errnoError("fsync", dir.path, errno);
  return std::nullopt;
}

std::expected<bool, Error> removeTreeIn(const OpenDirectory& dir, std::string_view name) {
  const std::string component(name);
  struct stat st {};
  if (::fstatat(dir.fd(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(errnoError("stat", pathIn(dir, name), errno));
  }
  if (auto err = removeTreeAt(dir.fd(), component, pathIn(dir, name))) return std::unexpected(std::move(*err));
  return true;
}

std::string pathIn(const OpenDirectory& dir, std::string_view name) {
  std::string path = dir.path;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace tolv
