// A set of files of one open directory replaced together: a reader sees the
// whole old set or the whole new one, and an update that a crash, a power cut
// or a failed step cut short is repaired to one of them. Each step of an
// update is on disk before the next, and the names present tell how far it
// got. Errors are worded "op path: cause", naming the file of the set a step
// was for. One writer per directory at a time; the directory is held open by
// the caller.
//
// For the length of an update each file NAME of the set has up to two names
// beside it, hidden and with a suffix of their own, so that a reader loading
// every *.pem of the directory never picks one up: .NAME.tolv-old, the old
// file (a hard link, or a flushed copy where there are no hard links), and
// .NAME.tolv-new, the new text. Nothing else is ever put at those names.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/files.h"

namespace tolv {

// What an update or a repair did: whether a file a reader sees changed, and
// why it stopped when it failed. Both can be set: changes made before a
// failure stay made.
struct FileSetChange {
  bool changed = false;
  std::optional<Error> error;
};

// Called before each change a reader could see (a file put back or moved into
// place), so the caller can put something on disk first; cheap when called
// again. Its error stops the work before that change.
using BeforeVisibleChange = std::function<std::optional<Error>()>;

struct NewFile {
  std::string_view name;
  std::string_view text;
  mode_t newFileMode;  // for a file that did not exist, or is written afresh
};

enum class ReplaceMode {
  KeepAttributes,  // an existing file's owner and mode carry over; other entries stay
  Afresh,          // every file gets its newFileMode; every other entry of dir is removed
};

// Replaces files in dir together, in their order: the old files get their
// .tolv-old names and dir is flushed, the new texts are written in full to
// their .tolv-new names and flushed, then each is renamed over its file, dir
// is flushed and the .tolv-old names are removed. changed once every rename
// is done; what fails after that (removing the other entries, the last flush,
// the tidying) never undoes it. A failure before it puts the old files back
// and leaves nothing new. Something other than a regular file at a file's
// name fails the update before anything is written.
FileSetChange replaceFileSet(const OpenDirectory& dir, std::span<const NewFile> files, ReplaceMode mode,
                             const BeforeVisibleChange& beforeChange);

// Finishes or undoes an update of the files named that was cut short, so dir
// holds a whole set again: the new one once every rename was done, or when a
// placed new file has no old file to put back (nothing proves it the
// update's own), else the old one. Only a regular file at a .tolv-old name is
// ever put back; anything else at the update's names is removed first, and a
// file of the set itself is never deleted. dir is flushed when anything
// changed.
FileSetChange repairFileSet(const OpenDirectory& dir, std::span<const std::string_view> names,
                            const BeforeVisibleChange& beforeChange);

// Whether an update of the files named is unfinished in dir: one of their
// hidden names is there, or cannot be looked at.
bool fileSetUpdateInterrupted(const OpenDirectory& dir, std::span<const std::string_view> names);

}  // namespace tolv
