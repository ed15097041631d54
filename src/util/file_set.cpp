// How an update of a file set goes, and how the names it leaves are read back
// as the step it had reached, so that the same undo serves a step failing in
// this process and a crash found by a later one.
#include "util/file_set.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace tolv {
namespace {

// Past this a kept copy and the file are not compared but taken to differ,
// so the copy is put back: always safe, and no file of a set the agent
// writes is larger.
constexpr std::size_t kMaxComparedBytes = std::size_t{16} << 20;

// A file of the set with the names an update gives it on the way.
struct SetFile {
  std::string name;
  std::string newName;  // .NAME.tolv-new: the new text, whole before any file of the set changes
  std::string oldName;  // .NAME.tolv-old: the old file, until the update is over
};

SetFile setFile(std::string_view name) {
  const std::string base(name);
  return SetFile{base, "." + base + ".tolv-new", "." + base + ".tolv-old"};
}

std::vector<SetFile> setFiles(std::span<const std::string_view> names) {
  std::vector<SetFile> files;
  for (const std::string_view name : names) files.push_back(setFile(name));
  return files;
}

// How far an update got, told by the names present. The new texts are
// renamed into place in the set's order, so the first file whose .tolv-new
// name is still there tells how many were placed.
enum class UpdateStep {
  None,          // nothing of an update in dir
  NewWritten,    // no new file placed yet (the new texts may be half written)
  PartlyPlaced,  // some new files are in place, the rest still under .tolv-new names
  Placed,        // every file holds its new text, or none was touched yet: only .tolv-old names left
};

// Anything at name that cannot be looked at counts as present, so a folder
// that cannot be inspected is never taken for a finished one.
bool present(const OpenDirectory& dir, std::string_view name) {
  const auto status = statIn(dir, name);
  return !status || status->kind != EntryKind::Missing;
}

bool isRegularFile(const OpenDirectory& dir, std::string_view name) {
  const auto status = statIn(dir, name);
  return status && status->kind == EntryKind::RegularFile;
}

// The step, and the number of files already placed when it is PartlyPlaced.
std::pair<UpdateStep, std::size_t> updateStep(const OpenDirectory& dir, std::span<const SetFile> files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (present(dir, files[i].newName)) return {i == 0 ? UpdateStep::NewWritten : UpdateStep::PartlyPlaced, i};
  }
  // Old files kept with nothing new written, and every file placed, look
  // alike and need the same: the files of the set are whole.
  for (const SetFile& file : files) {
    if (present(dir, file.oldName)) return {UpdateStep::Placed, files.size()};
  }
  return {UpdateStep::None, 0};
}

std::optional<Error> renameIn(const OpenDirectory& dir, const std::string& from, const std::string& to,
                              const std::string& subject) {
  if (::renameat(dir.fd(), from.c_str(), dir.fd(), to.c_str()) != 0) return errnoError("rename", subject, errno);
  return std::nullopt;
}

// Gives the regular file from the second name to (link(2), never following
// links). Where the file system has no hard links (vfat) or refuses one for
// this file (an immutable file), to becomes a flushed copy with the same
// owner and mode instead.
std::optional<Error> linkOrCopyIn(const OpenDirectory& dir, const std::string& from, const std::string& to,
                                  const std::string& subject) {
  if (::linkat(dir.fd(), from.c_str(), dir.fd(), to.c_str(), 0) == 0) return std::nullopt;
  const int linkErr = errno;
  if (linkErr != EPERM && linkErr != EOPNOTSUPP && linkErr != EMLINK) return errnoError("link", subject, linkErr);
  const auto status = statIn(dir, from);
  if (!status) return status.error();
  if (status->kind != EntryKind::RegularFile) return errnoError("link", subject, linkErr);
  const auto copy = readSmallRegularFileIn(dir, from, SIZE_MAX);
  if (!copy) return copy.error();
  if (copy->kind != SmallFileKind::Text) return errnoError("link", subject, linkErr);
  return writeNewFileIn(dir, to, copy->text, 0600, FileOwner{status->uid, status->gid, status->mode}, subject);
}

// Why the entry of this kind at name cannot be replaced, in the words
// open(2) would use: "open path: too many levels of symbolic links".
Error notRegularFileError(const OpenDirectory& dir, std::string_view name, EntryKind kind) {
  const int err = kind == EntryKind::Link ? ELOOP : kind == EntryKind::Directory ? EISDIR : EINVAL;
  return errnoError("open", pathIn(dir, name), err);
}

// Only an update puts anything at its own names, and only regular files: a
// link, a FIFO, a device or a directory found there is no old file nor new
// text, and is removed before anything else is looked at.
std::optional<Error> removeOddObjects(const OpenDirectory& dir, std::span<const SetFile> files) {
  for (const SetFile& file : files) {
    for (const std::string* name : {&file.newName, &file.oldName}) {
      const auto status = statIn(dir, *name);
      if (!status) return status.error();
      if (status->kind == EntryKind::Missing || status->kind == EntryKind::RegularFile) continue;
      if (auto removed = removeTreeIn(dir, *name); !removed) return removed.error();
    }
  }
  return std::nullopt;
}

// Whether the file already is its old file: the same inode, or (where the old
// file was kept as a copy) the same bytes.
bool holdsOldFile(const OpenDirectory& dir, const SetFile& file, const EntryStatus& old, const EntryStatus& now) {
  if (now.kind == EntryKind::Missing) return false;
  if (old.device == now.device && old.inode == now.inode) return true;
  const auto kept = readSmallRegularFileIn(dir, file.oldName, kMaxComparedBytes);
  const auto current = readSmallRegularFileIn(dir, file.name, kMaxComparedBytes);
  return kept && current && kept->kind == SmallFileKind::Text && current->kind == SmallFileKind::Text &&
         kept->text == current->text;
}

// Where a placed new file has no old file to put back, nothing proves it the
// update's own, so the update is finished instead: the new files still to be
// placed were whole before the first one moved.
bool finishesForward(const OpenDirectory& dir, std::span<const SetFile> files, std::size_t placed) {
  const auto placedWithoutOld = [&](const SetFile& file) {
    return !isRegularFile(dir, file.oldName) && isRegularFile(dir, file.name);
  };
  const auto newWhole = [&](const SetFile& file) { return isRegularFile(dir, file.newName); };
  return std::any_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(placed), placedWithoutOld) &&
         std::all_of(files.begin() + static_cast<std::ptrdiff_t>(placed), files.end(), newWhole);
}

// Undoes an update that did not place every file: each file whose old file
// was kept gets it back. The old file is linked (or copied) to the .tolv-new
// name and renamed from there, so its .tolv-old name stays until the whole
// undo is over: a crash in the middle is undone the same way again. A file
// without a kept old file is left as it is.
FileSetChange undoUpdate(const OpenDirectory& dir, std::span<const SetFile> files, UpdateStep step,
                         std::size_t placed, const BeforeVisibleChange& beforeChange) {
  FileSetChange result;
  if (step == UpdateStep::PartlyPlaced && finishesForward(dir, files, placed)) {
    for (const SetFile& file : files.subspan(placed)) {
      if (auto err = beforeChange()) return {result.changed, std::move(err)};
      if (auto err = renameIn(dir, file.newName, file.name, pathIn(dir, file.name))) {
        return {result.changed, std::move(err)};
      }
      result.changed = true;
    }
    return result;
  }
  for (const SetFile& file : files) {
    const std::string path = pathIn(dir, file.name);
    const auto old = statIn(dir, file.oldName);
    if (!old) return {result.changed, old.error()};
    if (old->kind != EntryKind::RegularFile) continue;
    const auto now = statIn(dir, file.name);
    if (!now) return {result.changed, now.error()};
    if (holdsOldFile(dir, file, *old, *now)) continue;
    std::optional<Error> err = beforeChange();
    if (!err) err = removeFileIn(dir, file.newName);
    if (!err) err = linkOrCopyIn(dir, file.oldName, file.newName, path);
    if (!err) err = renameIn(dir, file.newName, file.name, path);
    if (err) return {result.changed, std::move(err)};
    result.changed = true;
  }
  return result;
}

// The one place that clears up after an update: undoes one that did not
// place every file, and removes the names any update leaves. Flushes nothing:
// names that come back after a power cut are found by the next repair.
FileSetChange settleUpdate(const OpenDirectory& dir, std::span<const SetFile> files,
                           const BeforeVisibleChange& beforeChange) {
  const auto [step, placed] = updateStep(dir, files);
  if (step == UpdateStep::None) return {};
  if (auto err = removeOddObjects(dir, files)) return {false, std::move(err)};
  FileSetChange result;
  if (step == UpdateStep::NewWritten || step == UpdateStep::PartlyPlaced) {
    result = undoUpdate(dir, files, step, placed, beforeChange);
    if (result.error) return result;
    for (const SetFile& file : files) {
      if (auto err = removeFileIn(dir, file.newName)) return {result.changed, std::move(err)};
    }
  }
  for (const SetFile& file : files) {
    if (auto err = removeFileIn(dir, file.oldName)) return {result.changed, std::move(err)};
  }
  return result;
}

// Removes every entry of dir but the set's files and their update's names.
std::optional<Error> removeOthers(const OpenDirectory& dir, std::span<const SetFile> files) {
  const auto entries = listDirectoryIn(dir);
  if (!entries) return entries.error();
  for (const DirectoryEntry& entry : *entries) {
    const bool ours = std::any_of(files.begin(), files.end(), [&](const SetFile& file) {
      return entry.name == file.name || entry.name == file.newName || entry.name == file.oldName;
    });
    if (ours) continue;
    if (auto removed = removeTreeIn(dir, entry.name); !removed) return removed.error();
  }
  return std::nullopt;
}

}  // namespace

FileSetChange replaceFileSet(const OpenDirectory& dir, std::span<const NewFile> newFiles, ReplaceMode mode,
                             const BeforeVisibleChange& beforeChange) {
  std::vector<SetFile> files;
  std::vector<EntryStatus> old;
  for (const NewFile& newFile : newFiles) {
    auto status = statIn(dir, newFile.name);
    if (!status) return {false, std::move(status.error())};
    if (status->kind != EntryKind::Missing && status->kind != EntryKind::RegularFile) {
      return {false, notRegularFileError(dir, newFile.name, status->kind)};
    }
    files.push_back(setFile(newFile.name));
    old.push_back(*status);
  }

  // The undo restores the old set, so net nothing changed; should the undo
  // fail too, the next repair finishes it and counts the change. A file that
  // did not exist before is the update's own once it exists.
  const auto fail = [&](Error error) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (old[i].kind == EntryKind::Missing) removeFileIn(dir, files[i].name);
    }
    settleUpdate(dir, files, beforeChange);
    return FileSetChange{false, std::move(error)};
  };
  bool kept = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (old[i].kind == EntryKind::Missing) continue;
    if (auto err = linkOrCopyIn(dir, files[i].name, files[i].oldName, pathIn(dir, files[i].name))) {
      return fail(*err);
    }
    kept = true;
  }
  if (kept) {
    if (auto err = syncDirectory(dir)) return fail(*err);
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<FileOwner> owner;
    if (mode == ReplaceMode::KeepAttributes && old[i].kind == EntryKind::RegularFile) {
      owner = FileOwner{old[i].uid, old[i].gid, old[i].mode};
    }
    const mode_t createMode = owner ? 0600 : newFiles[i].newFileMode;
    if (auto err = writeNewFileIn(dir, files[i].newName, newFiles[i].text, createMode, owner,
                                  pathIn(dir, files[i].name))) {
      return fail(*err);
    }
  }

  if (auto err = beforeChange()) return fail(*err);
  for (const SetFile& file : files) {
    if (auto err = renameIn(dir, file.newName, file.name, pathIn(dir, file.name))) return fail(*err);
  }

  // The new set is in place: what follows is tidying, which never turns the
  // update into a failed one. A flush or a removal that fails leaves names
  // the next repair removes.
  FileSetChange result{true, std::nullopt};
  if (mode == ReplaceMode::Afresh) result.error = removeOthers(dir, files);
  syncDirectory(dir);
  settleUpdate(dir, files, beforeChange);
  return result;
}

FileSetChange repairFileSet(const OpenDirectory& dir, std::span<const std::string_view> names,
                            const BeforeVisibleChange& beforeChange) {
  FileSetChange result = settleUpdate(dir, setFiles(names), beforeChange);
  if (result.changed) {
    if (auto err = syncDirectory(dir); err && !result.error) result.error = std::move(err);
  }
  return result;
}

bool fileSetUpdateInterrupted(const OpenDirectory& dir, std::span<const std::string_view> names) {
  return updateStep(dir, setFiles(names)).first != UpdateStep::None;
}

}  // namespace tolv
