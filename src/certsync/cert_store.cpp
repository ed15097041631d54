// The certificate store's rules: which names are safe, what is listed, when a
// pair is written and how, and what a removal takes. Nothing is written unless
// a text really changes, so a service watching the files only reloads for real
// updates. The pair is replaced as one file set (util/file_set.h); before the
// first change of a cycle that a reader could see, the store marks in its
// root that a post-issue script is due.
#include "certsync/cert_store.h"

#include <algorithm>
#include <filesystem>

#include <openssl/evp.h>

#include "util/file_set.h"
#include "util/files.h"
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

constexpr std::string_view kChainFile = "fullchain.pem";
constexpr std::string_view kKeyFile = "privkey.pem";
constexpr std::string_view kPair[] = {kChainFile, kKeyFile};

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

// The text of the file name in dir, when it is a regular file no answer
// could outgrow.
std::optional<std::string> storedText(const OpenDirectory& dir, std::string_view name) {
  auto stored = readSmallRegularFileIn(dir, name, kMaxStoredText);
  if (!stored || stored->kind != SmallFileKind::Text) return std::nullopt;
  return std::move(stored->text);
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

// The store's hook for the file set: the due mark before any change.
BeforeVisibleChange markingScriptDue(CertStore& store) {
  return [&store] { return markScriptDue(store); };
}

CertSyncResult certSyncResult(FileSetChange change) { return {change.changed, std::move(change.error)}; }

// Creates the store's directory (and its missing parents) unless it is open.
std::optional<Error> createCertStore(CertStore& store) {
  if (store.dir.isOpen()) return std::nullopt;
  auto base = makeDirectories(cleanBase(store.path), 0755);
  if (!base) return std::move(base.error());
  store.dir = std::move(*base);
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
  // One that cannot be opened is left to the first write, which creates it.
  if (auto dir = openDirectory(cleanBase(baseDir))) {
    store.dir = std::move(*dir);
    const auto mark = statIn(store.dir, kScriptDue);
    store.scriptWasDue = !mark || mark->kind != EntryKind::Missing;
  }
  return store;
}

std::optional<std::vector<KnownCert>> localCertFingerprints(const CertStore& store) {
  if (!store.dir.isOpen()) return std::nullopt;
  const auto entries = listDirectoryIn(store.dir);
  if (!entries) return std::nullopt;
  std::vector<KnownCert> certs;
  for (const DirectoryEntry& entry : *entries) {
    if (!entry.isDirectory) continue;
    std::string name = safePathName(entry.name);
    if (name.empty()) continue;
    const auto certDir = openSubdirectory(store.dir, name);
    if (!certDir || fileSetUpdateInterrupted(*certDir, kPair)) continue;
    const auto key = statIn(*certDir, kKeyFile);
    if (!key || key->kind != EntryKind::RegularFile || key->size == 0) continue;
    const auto chain = storedText(*certDir, kChainFile);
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
  if (!store.dir.isOpen()) return result;
  const auto entries = listDirectoryIn(store.dir);
  if (!entries) return result;
  for (const DirectoryEntry& entry : *entries) {
    if (stopRequested()) break;
    if (!entry.isDirectory) continue;
    const auto certDir = openSubdirectory(store.dir, entry.name);
    if (!certDir) continue;
    FileSetChange repaired = repairFileSet(*certDir, kPair, markingScriptDue(store));
    result.changed = result.changed || repaired.changed;
    if (repaired.error && !result.error) result.error = std::move(repaired.error);
  }
  return result;
}

std::optional<Error> clearPostIssueScriptDue(CertStore& store) {
  if (!store.dir.isOpen()) return std::nullopt;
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
  FileSetChange repaired = repairFileSet(*certDir, kPair, markingScriptDue(store));
  if (repaired.error) return certSyncResult(std::move(repaired));
  if (mode == WriteMode::WhenChanged && storedText(*certDir, kChainFile) == cert.FullchainPEM &&
      storedText(*certDir, kKeyFile) == cert.PrivkeyPEM) {
    return certSyncResult(std::move(repaired));
  }
  const NewFile pair[] = {{kChainFile, cert.FullchainPEM, 0644}, {kKeyFile, cert.PrivkeyPEM, 0600}};
  FileSetChange replaced =
      replaceFileSet(*certDir, pair, mode == WriteMode::Afresh ? ReplaceMode::Afresh : ReplaceMode::KeepAttributes,
                     markingScriptDue(store));
  replaced.changed = replaced.changed || repaired.changed;
  return certSyncResult(std::move(replaced));
}

CertSyncResult removeSyncedCert(CertStore& store, std::string_view certName) {
  const std::string name = safePathName(certName);
  if (name.empty()) return {};
  if (!store.dir.isOpen()) {
    // A store this cycle could not open holds nothing to remove; one that
    // cannot be a directory (a file in its place) fails with what is in the way.
    const auto exists = pathExists(joinPath(store.path, name));
    if (!exists) return {false, exists.error()};
    return {};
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
