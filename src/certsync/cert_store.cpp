// The certificate store's rules: which names are safe, what is listed, when a
// pair is written and how, and what a removal takes. Nothing is written unless
// a text really changes, so a service watching the files only reloads for real
// updates.
//
// An update replaces the pair in steps, each one leaving the folder in a state
// the next cycle can tell from the names present (see UpdateStep): the old
// files are kept under a second name, the new texts are written in full beside
// them, then each is renamed over its target. Any step cut short by a crash or
// failing is undone by putting the old files back, so a folder always ends with
// a whole, matching pair; the new one once both renames are done, or when the
// new chain is in place with no old one to put back. Before the first rename
// of a cycle the store marks in its root that a post-issue script is due.
#include "certsync/cert_store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <openssl/evp.h>

#include "util/numbers.h"
#include "util/stop.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tolv {
namespace {

// No certificate answer is larger, so no text the agent stores is either; a
// file past it is read as unreadable: left out of the listing, replaced on
// the next update. Its files are opened without blocking, so a FIFO or a
// device placed in the store never holds up a cycle.
constexpr std::size_t kMaxStoredText = std::size_t{16} << 20;

// One file of the pair with the names an update gives it on the way. Hidden,
// and not ending in ".pem", so a service that loads every *.pem of the folder
// never picks one up.
struct PairFile {
  std::string_view name;
  std::string_view next;      // the new text, written in full before any target changes
  std::string_view previous;  // a second name of the old file, until the update is over
  mode_t newFileMode;
};
constexpr PairFile kPair[] = {
    {"fullchain.pem", ".fullchain.pem.tolv-new", ".fullchain.pem.tolv-old", 0644},
    {"privkey.pem", ".privkey.pem.tolv-new", ".privkey.pem.tolv-old", 0600},
};
constexpr const PairFile& kChain = kPair[0];
constexpr const PairFile& kKey = kPair[1];

// How far an update of a folder went. Each step is on disk before the next
// begins, and the names present tell it (unfinishedStep), so the same undo
// serves a failure in this process and a crash found by a later cycle.
enum class UpdateStep {
  None,         // nothing of an update in the folder
  OldKept,      // every existing target also has its previous name; targets untouched
  NewWritten,   // the new texts are (being) written under their next names
  ChainPlaced,  // the new chain is in place, the old key still is
  Done,         // both targets hold the new texts; only the previous names are left
};

// Joined and cleaned, so "/x/" and "/x" as the base give the same paths.
std::string joinPath(const std::string& base, std::string_view name) {
  return (std::filesystem::path(base) / name).lexically_normal().string();
}

// The base directory cleaned the same way, without a trailing separator.
std::string cleanBase(const std::string& base) {
  std::string clean = std::filesystem::path(base).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// The lower-case form of rune when it is one of a-z 0-9 _ . -, else 0.
// U+0130 and U+212A are the only non-ASCII characters whose simple lower case
// is ASCII; every other non-ASCII character is unsafe.
char safeLowerChar(char32_t rune) {
  if (rune == 0x0130) return 'i';
  if (rune == 0x212A) return 'k';
  if (rune >= 0x80) return 0;
  const char c = asciiLower(static_cast<char>(rune));
  const bool safe = (c >= 'a' && c <= 'z') || isAsciiDigit(c) || c == '_' || c == '.' || c == '-';
  return safe ? c : 0;
}

std::optional<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) appendHexByte(hex, digest[i]);
  return hex;
}

// True unless the file name in dir can be read and holds exactly next.
bool fileChanged(const OpenDirectory& dir, std::string_view name, std::string_view next) {
  const auto stored = readSmallRegularFileIn(dir, name, kMaxStoredText);
  return !stored || *stored != next;
}

// The due mark in the store's root. Hidden like an update's own names, and
// never a certificate: a cleaned name never starts with ".".
constexpr std::string_view kScriptDue = ".post-issue-script.tolv-due";

// Makes sure the due mark is on disk before the first change of this cycle
// that a reader could see, so that the script for it survives a crash.
std::optional<Error> markScriptDue(CertStore& store) {
  if (store.scriptMarked) return std::nullopt;
  const auto status = statIn(store.dir, kScriptDue);
  if (!status) return status.error();
  // One found when the store was opened has lasted already.
  if (!(store.scriptWasDue && status->kind == EntryKind::RegularFile)) {
    if (status->kind != EntryKind::Missing && status->kind != EntryKind::RegularFile) {
      if (auto removed = removeTreeIn(store.dir, kScriptDue); !removed) return removed.error();
    }
    if (auto err = createFlushedEmptyFileIn(store.dir, kScriptDue)) return err;
  }
  store.scriptMarked = true;
  return std::nullopt;
}

// Anything at name that cannot be looked at counts as present, so a folder
// the agent cannot inspect is never taken for a finished one.
bool present(const OpenDirectory& dir, std::string_view name) {
  const auto status = statIn(dir, name);
  return !status || status->kind != EntryKind::Missing;
}

bool isRegularFile(const OpenDirectory& dir, std::string_view name) {
  const auto status = statIn(dir, name);
  return status && status->kind == EntryKind::RegularFile;
}

UpdateStep unfinishedStep(const OpenDirectory& dir) {
  if (present(dir, kChain.next)) return UpdateStep::NewWritten;
  if (present(dir, kKey.next)) return UpdateStep::ChainPlaced;
  // OldKept and Done look alike, and need the same: the targets are whole.
  if (present(dir, kChain.previous) || present(dir, kKey.previous)) return UpdateStep::Done;
  return UpdateStep::None;
}

// Only the agent puts anything at an update's own names, and only regular
// files: a link, a FIFO, a device or a directory found there is no kept or
// new text, and is removed before anything else is looked at.
std::optional<Error> removeOddObjects(const OpenDirectory& dir) {
  for (const PairFile& file : kPair) {
    for (const std::string_view name : {file.next, file.previous}) {
      const auto status = statIn(dir, name);
      if (!status) return status.error();
      if (status->kind == EntryKind::Missing || status->kind == EntryKind::RegularFile) continue;
      if (auto removed = removeTreeIn(dir, name); !removed) return removed.error();
    }
  }
  return std::nullopt;
}

// Whether the target already holds the old file: the same inode, or (where
// the old file was kept as a copy) the same bytes.
bool holdsOldFile(const OpenDirectory& dir, const PairFile& file, const EntryStatus& previous,
                  const EntryStatus& now) {
  if (now.kind == EntryKind::Missing) return false;
  if (previous.device == now.device && previous.inode == now.inode) return true;
  const auto kept = readSmallRegularFileIn(dir, file.previous, kMaxStoredText);
  const auto target = readSmallRegularFileIn(dir, file.name, kMaxStoredText);
  return kept && target && *kept == *target;
}

// Undoes an update cut short: every target whose old file was kept gets it
// back. The old file is linked (or copied) to its next name and renamed from
// there, so its previous name stays until the whole undo is over: a crash in
// the middle is undone the same way again. A target without a kept old file
// is left as it is, since nothing proves it the update's own; when that is
// the chain already in place, the update is finished instead (its new key
// was whole before the chain moved), so the folder still ends with a pair.
std::optional<Error> undoUpdate(CertStore& store, const OpenDirectory& dir, UpdateStep step, bool& changed) {
  if (step == UpdateStep::ChainPlaced && !isRegularFile(dir, kChain.previous) &&
      isRegularFile(dir, kChain.name) && isRegularFile(dir, kKey.next)) {
    if (auto err = markScriptDue(store)) return err;
    if (auto err = renameIn(dir, kKey.next, kKey.name, pathIn(dir, kKey.name))) return err;
    changed = true;
    return std::nullopt;
  }
  for (const PairFile& file : kPair) {
    const std::string path = pathIn(dir, file.name);
    const auto previous = statIn(dir, file.previous);
    if (!previous) return previous.error();
    if (previous->kind != EntryKind::RegularFile) continue;
    const auto now = statIn(dir, file.name);
    if (!now) return now.error();
    if (holdsOldFile(dir, file, *previous, *now)) continue;
    if (auto err = markScriptDue(store)) return err;
    if (auto err = removeFileIn(dir, file.next)) return err;
    if (auto err = linkOrCopyIn(dir, file.previous, file.next, path)) return err;
    if (auto err = renameIn(dir, file.next, file.name, path)) return err;
    changed = true;
  }
  return std::nullopt;
}

// The one place that clears up after an update: undoes one that did not get
// to Done, and removes what any update leaves. changed tells whether a file a
// reader sees was put back or moved into place.
CertSyncResult finishUpdate(CertStore& store, const OpenDirectory& dir) {
  CertSyncResult result;
  const UpdateStep step = unfinishedStep(dir);
  if (step == UpdateStep::None) return result;
  if (auto err = removeOddObjects(dir)) {
    result.error = std::move(err);
    return result;
  }
  if (step == UpdateStep::NewWritten || step == UpdateStep::ChainPlaced) {
    if (auto err = undoUpdate(store, dir, step, result.changed)) {
      result.error = std::move(err);
      return result;
    }
    for (const PairFile& file : kPair) {
      if (auto err = removeFileIn(dir, file.next)) {
        result.error = std::move(err);
        return result;
      }
    }
  }
  // Left without a flush: names that come back after a power cut are found
  // and removed by the next cycle.
  for (const PairFile& file : kPair) {
    if (auto err = removeFileIn(dir, file.previous)) {
      result.error = std::move(err);
      return result;
    }
  }
  return result;
}

// Removes everything in the folder but the pair (and an update's own names).
std::optional<Error> removeAllButThePair(const OpenDirectory& dir) {
  const auto entries = listDirectoryIn(dir);
  if (!entries) return errnoError("read", dir.path, EIO);
  for (const DirectoryEntry& entry : *entries) {
    const bool ours = std::any_of(std::begin(kPair), std::end(kPair), [&](const PairFile& file) {
      return entry.name == file.name || entry.name == file.next || entry.name == file.previous;
    });
    if (ours) continue;
    if (auto removed = removeTreeIn(dir, entry.name); !removed) return removed.error();
  }
  return std::nullopt;
}

// Replaces the pair in dir with texts (chain, key), one UpdateStep at a time.
CertSyncResult updatePair(CertStore& store, const OpenDirectory& dir, std::string_view chain, std::string_view key,
                          WriteMode mode) {
  const std::string_view texts[] = {chain, key};
  EntryStatus old[std::size(kPair)];
  for (std::size_t i = 0; i < std::size(kPair); ++i) {
    auto status = statIn(dir, kPair[i].name);
    if (!status) return {false, std::move(status.error())};
    if (status->kind != EntryKind::Missing && status->kind != EntryKind::RegularFile) {
      return {false, notRegularFileError(dir, kPair[i].name, status->kind)};
    }
    old[i] = *status;
  }

  // The undo restores the old pair, so net nothing changed; should the undo
  // fail too, the next cycle's repair finishes it and counts the change.
  // A target that had no file before is the update's own once it exists.
  const auto fail = [&](Error error) {
    for (std::size_t i = 0; i < std::size(kPair); ++i) {
      if (old[i].kind == EntryKind::Missing) removeFileIn(dir, kPair[i].name);
    }
    finishUpdate(store, dir);
    return CertSyncResult{false, std::move(error)};
  };
  bool kept = false;
  for (std::size_t i = 0; i < std::size(kPair); ++i) {
    if (old[i].kind == EntryKind::Missing) continue;
    if (auto err = linkOrCopyIn(dir, kPair[i].name, kPair[i].previous, pathIn(dir, kPair[i].name))) {
      return fail(*err);
    }
    kept = true;
  }
  if (kept) {
    if (auto err = syncDirectory(dir)) return fail(*err);
  }

  for (std::size_t i = 0; i < std::size(kPair); ++i) {
    std::optional<FileOwner> owner;
    if (mode == WriteMode::WhenChanged && old[i].kind == EntryKind::RegularFile) {
      owner = FileOwner{old[i].uid, old[i].gid, old[i].mode};
    }
    const mode_t createMode = owner ? 0600 : kPair[i].newFileMode;
    if (auto err = writeNewFileIn(dir, kPair[i].next, texts[i], createMode, owner, pathIn(dir, kPair[i].name))) {
      return fail(*err);
    }
  }

  if (auto err = markScriptDue(store)) return fail(*err);
  if (auto err = renameIn(dir, kChain.next, kChain.name, pathIn(dir, kChain.name))) return fail(*err);
  if (auto err = renameIn(dir, kKey.next, kKey.name, pathIn(dir, kKey.name))) return fail(*err);

  // The new pair is in place and its script due: what follows is tidying,
  // which never turns the update into a failed one. A flush or a removal that
  // fails leaves names the next cycle's repair removes.
  CertSyncResult result{true, std::nullopt};
  if (mode == WriteMode::Afresh) result.error = removeAllButThePair(dir);
  syncDirectory(dir);
  finishUpdate(store, dir);
  return result;
}

// Creates the store's directory (and its missing parents) unless it is open.
std::optional<Error> createCertStore(CertStore& store) {
  if (store.dir.fd >= 0) return std::nullopt;
  auto base = makeDirectories(cleanBase(store.path), 0755);
  if (!base) return std::move(base.error());
  store.dir = std::move(*base);
  store.openErrno = 0;
  return std::nullopt;
}

}  // namespace

std::string safePathName(std::string_view name) {
  const std::string_view trimmed = trimSpace(name);
  std::string out;
  bool inUnsafeRun = false;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const DecodedRune decoded = decodeRune(trimmed, pos);
    pos += decoded.length;
    const char c = safeLowerChar(decoded.rune);
    if (c != 0) {
      out += c;
      inUnsafeRun = false;
    } else if (!inUnsafeRun) {
      out += '-';
      inUnsafeRun = true;
    }
  }
  const auto isEdge = [](char c) { return c == '-' || c == '.'; };
  const auto first = std::find_if_not(out.begin(), out.end(), isEdge);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), isEdge).base();
  return first < last ? std::string(first, last) : std::string();
}

CertStore openCertStore(const std::string& baseDir) {
  CertStore store;
  store.path = baseDir;
  auto dir = openDirectory(cleanBase(baseDir));
  if (dir) {
    store.dir = std::move(*dir);
    store.scriptWasDue = present(store.dir, kScriptDue);
  } else {
    store.openErrno = dir.error();
  }
  return store;
}

std::optional<std::vector<KnownCert>> localCertFingerprints(const CertStore& store) {
  if (store.dir.fd < 0) return std::nullopt;
  const auto entries = listDirectoryIn(store.dir);
  if (!entries) return std::nullopt;
  std::vector<KnownCert> certs;
  for (const DirectoryEntry& entry : *entries) {
    if (!entry.isDirectory) continue;
    std::string name = safePathName(entry.name);
    if (name.empty()) continue;
    const auto certDir = openSubdirectory(store.dir, name);
    if (!certDir || unfinishedStep(*certDir) != UpdateStep::None) continue;
    const auto key = statIn(*certDir, kKey.name);
    if (!key || key->kind != EntryKind::RegularFile || key->size == 0) continue;
    const auto chain = readSmallRegularFileIn(*certDir, kChain.name, kMaxStoredText);
    if (!chain || chain->empty()) continue;
    if (auto fingerprint = sha256Hex(*chain)) {
      certs.push_back(KnownCert{std::move(name), std::move(*fingerprint)});
    }
  }
  std::sort(certs.begin(), certs.end(),
            [](const KnownCert& a, const KnownCert& b) { return a.Name < b.Name; });
  return certs;
}

CertSyncResult repairCertStore(CertStore& store) {
  CertSyncResult result;
  if (store.dir.fd < 0) return result;
  const auto entries = listDirectoryIn(store.dir);
  if (!entries) return result;
  for (const DirectoryEntry& entry : *entries) {
    if (stopRequested()) break;
    if (!entry.isDirectory) continue;
    const auto certDir = openSubdirectory(store.dir, entry.name);
    if (!certDir) continue;
    CertSyncResult repaired = finishUpdate(store, *certDir);
    if (repaired.changed) {
      result.changed = true;
      if (auto err = syncDirectory(*certDir); err && !repaired.error) repaired.error = std::move(err);
    }
    if (repaired.error && !result.error) result.error = std::move(repaired.error);
  }
  return result;
}

std::optional<Error> clearPostIssueScriptDue(CertStore& store) {
  if (store.dir.fd < 0) return std::nullopt;
  if (auto err = removeFileIn(store.dir, kScriptDue)) return err;
  store.scriptWasDue = false;
  store.scriptMarked = false;
  return std::nullopt;
}

CertSyncResult writeSyncedCert(CertStore& store, const SyncedCert& cert, WriteMode mode) {
  const std::string name = safePathName(cert.Name);
  if (name.empty()) return {};
  if (auto err = createCertStore(store)) return {false, std::move(err)};
  auto certDir = makeSubdirectory(store.dir, name, 0755);
  if (!certDir) return {false, std::move(certDir.error())};
  CertSyncResult repaired = finishUpdate(store, *certDir);
  if (repaired.error) return repaired;
  if (mode == WriteMode::WhenChanged && !fileChanged(*certDir, kChain.name, cert.FullchainPEM) &&
      !fileChanged(*certDir, kKey.name, cert.PrivkeyPEM)) {
    return repaired;
  }
  CertSyncResult result = updatePair(store, *certDir, cert.FullchainPEM, cert.PrivkeyPEM, mode);
  result.changed = result.changed || repaired.changed;
  return result;
}

CertSyncResult removeSyncedCert(CertStore& store, std::string_view certName) {
  const std::string name = safePathName(certName);
  if (name.empty()) return {};
  if (store.dir.fd < 0) {
    if (store.openErrno == ENOENT) return {};
    return {false, errnoError("stat", joinPath(store.path, name), store.openErrno)};
  }
  const auto status = statIn(store.dir, name);
  if (!status) return {false, status.error()};
  if (status->kind == EntryKind::Missing) return {};
  if (auto err = markScriptDue(store)) return {false, std::move(err)};
  const auto removed = removeTreeIn(store.dir, name);
  if (!removed) return {false, removed.error()};
  if (!*removed) return {};
  if (auto err = syncDirectory(store.dir)) return {true, std::move(err)};
  return {true, std::nullopt};
}

}  // namespace tolv
