// The certificate store's rules: which names are safe, what is listed, when a
// pair is written and what a removal takes. How a pair reaches the disk whole
// is util/files' job. Nothing is written unless a text really changes, so a
// service watching the files only reloads for real updates.
#include "certsync/cert_store.h"

#include <algorithm>
#include <filesystem>

#include <openssl/evp.h>

#include "util/files.h"
#include "util/numbers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tolv {
namespace {

constexpr std::string_view kChainFile = "fullchain.pem";
constexpr std::string_view kKeyFile = "privkey.pem";

// No certificate answer is larger, so no text the agent stores is either; a
// file past it is read as unreadable: left out of the listing, replaced on
// the next update. Its files are opened without blocking, so a FIFO or a
// device placed in the store never holds up a cycle.
constexpr std::size_t kMaxStoredText = std::size_t{16} << 20;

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

std::optional<std::vector<KnownCert>> localCertFingerprints(const std::string& baseDir) {
  const auto entries = listDirectory(baseDir);
  if (!entries) return std::nullopt;
  std::vector<KnownCert> certs;
  for (const DirectoryEntry& entry : *entries) {
    if (!entry.isDirectory) continue;
    std::string name = safePathName(entry.name);
    if (name.empty()) continue;
    const auto chain = readSmallRegularFile(joinPath(joinPath(baseDir, name), kChainFile), kMaxStoredText);
    if (!chain || chain->empty()) continue;
    if (auto fingerprint = sha256Hex(*chain)) {
      certs.push_back(KnownCert{std::move(name), std::move(*fingerprint)});
    }
  }
  std::sort(certs.begin(), certs.end(),
            [](const KnownCert& a, const KnownCert& b) { return a.Name < b.Name; });
  return certs;
}

CertSyncResult writeSyncedCert(const std::string& baseDir, const SyncedCert& cert) {
  const std::string name = safePathName(cert.Name);
  if (name.empty()) return {};
  auto base = makeDirectories(cleanBase(baseDir), 0755);
  if (!base) return {false, std::move(base.error())};
  auto certDir = makeSubdirectory(*base, name, 0755);
  if (!certDir) return {false, std::move(certDir.error())};
  static constexpr std::string_view kPairNames[] = {kChainFile, kKeyFile};
  removeUnfinishedReplacements(*certDir, kPairNames);
  if (!fileChanged(*certDir, kChainFile, cert.FullchainPEM) && !fileChanged(*certDir, kKeyFile, cert.PrivkeyPEM)) {
    return {};
  }
  const FileText pair[] = {{kChainFile, cert.FullchainPEM, 0644}, {kKeyFile, cert.PrivkeyPEM, 0600}};
  if (auto err = replaceFiles(*certDir, pair)) return {false, std::move(err)};
  return {true, std::nullopt};
}

CertSyncResult removeSyncedCert(const std::string& baseDir, std::string_view certName) {
  const std::string name = safePathName(certName);
  if (name.empty()) return {};
  const std::string path = joinPath(baseDir, name);
  const auto exists = pathExists(path);
  if (!exists) return {false, exists.error()};
  if (!*exists) return {};
  if (auto err = removeTree(path)) return {false, std::move(err)};
  return {true, std::nullopt};
}

}  // namespace tolv
