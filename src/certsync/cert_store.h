// The synced certificate store: one directory per certificate under the
// store's base directory, holding fullchain.pem and privkey.pem. The directory
// is the only state; every call reads it afresh. Failures are Errors worded
// "op path: cause". One writer at a time: the sync loop is the only one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "util/error.h"

namespace tolv {

// What a sync cycle, or one store operation of it, did: whether anything on
// disk changed, and why it stopped when it failed. Both can be set: changes
// made before a failure stay made.
struct CertSyncResult {
  bool changed = false;
  std::optional<Error> error;
};

// The name as a single safe path component of a-z 0-9 _ . - that never starts
// or ends with "." or "-"; "" when nothing usable is left.
std::string safePathName(std::string_view name);

// The certificates held, sorted by name, each with the SHA-256 of its
// fullchain.pem in lower-case hex; nothing when baseDir cannot be listed.
std::optional<std::vector<KnownCert>> localCertFingerprints(const std::string& baseDir);

// Writes both files of cert when either differs from what is stored, the pair
// whole or not at all, and on disk before it returns; changed is true only
// when both were written. A link where the certificate's directory or one of
// its files belongs is refused; the base directory itself may be a link.
CertSyncResult writeSyncedCert(const std::string& baseDir, const SyncedCert& cert);

// Removes the certificate's directory (or whatever stands at its path) with
// everything below it, never following links.
CertSyncResult removeSyncedCert(const std::string& baseDir, std::string_view certName);

}  // namespace tolv
