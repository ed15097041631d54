// The synced certificate store: one directory per certificate under the
// store's base directory, holding fullchain.pem and privkey.pem. The directory
// is the only state; a cycle opens it once and works below that descriptor.
// Failures are Errors worded "op path: cause". One writer at a time: the sync
// loop is the only one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "util/error.h"
#include "util/files.h"

namespace tolv {

// What a sync cycle, or one store operation of it, did: whether anything on
// disk changed, and why it stopped when it failed. Both can be set: changes
// made before a failure stay made.
struct CertSyncResult {
  bool changed = false;
  std::optional<Error> error;
};

// The store as one cycle sees it: dir is open when the store could be opened
// (until the first write creates it, it cannot).
//
// Before the first change of a cycle that a reader could see, the store puts
// the empty file .post-issue-script.tolv-due in its root and flushes it; the
// sync loop removes it once the post-issue script has run. Found at the start
// of a cycle, it says that changes of an earlier one still await their script
// (the agent died or stopped before running it, or could not start it).
struct CertStore {
  std::string path;  // as configured: what the post-issue script is told
  OpenDirectory dir;
  bool scriptWasDue = false;  // the due mark was there when the store was opened
  bool scriptMarked = false;  // this cycle has put the due mark on disk
};

// The longest certificate name the store can hold: a directory name.
constexpr std::size_t kMaxCertNameBytes = 255;

// The name as a single safe path component of a-z 0-9 _ . - that never starts
// or ends with "." or "-"; "" when nothing usable is left.
std::string safePathName(std::string_view name);

// Opens the store at baseDir (the path itself may be a link); creates nothing.
CertStore openCertStore(const std::string& baseDir);

// The certificates held, sorted by name, each with the SHA-256 of its
// fullchain.pem in lower-case hex; nothing when the store cannot be listed.
// A folder holding unfinished work, and one whose chain or key is not a
// non-empty regular file (a link, a FIFO, a device, larger than any answer),
// are not held. Reads only.
std::optional<std::vector<KnownCert>> localCertFingerprints(const CertStore& store);

// Finishes or undoes every update that a crash or a failed step left behind,
// so that each folder holds a whole, matching pair again; changed when a file
// a reader sees was put back or moved into place. Only a regular file kept
// under an update's own name is ever put back, anything else found at those
// names is removed, and a certificate's own file is never deleted. Stops
// between folders once the agent is asked to stop.
CertSyncResult repairCertStore(CertStore& store);

// Removes the due mark: the post-issue script has had its run.
std::optional<Error> clearPostIssueScriptDue(CertStore& store);

enum class WriteMode {
  WhenChanged,  // only when a text differs; an existing file's mode and owner carry over
  Afresh,       // removed and written in one answer: always, with new-file modes, nothing else kept
};

// Writes both files of cert as one file set (util/file_set.h), creating the
// store on first use. changed is true when the pair was replaced or an
// unfinished update of it repaired. A link where the certificate's directory
// or one of its files belongs is refused.
CertSyncResult writeSyncedCert(CertStore& store, const SyncedCert& cert, WriteMode mode);

// Removes the certificate's directory (or whatever stands at its name) with
// everything below it, never following links.
CertSyncResult removeSyncedCert(CertStore& store, std::string_view certName);

}  // namespace tolv
