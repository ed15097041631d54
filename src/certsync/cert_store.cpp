// The certificate store on disk. Files are rewritten in place so that existing
// modes and owners survive (an operator may have tightened them), and nothing
// is opened for writing unless its content really changes, so a service
// watching the files only reloads for real updates.
#include "certsync/cert_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tolv {
namespace {

constexpr std::string_view kChainFile = "fullchain.pem";
constexpr std::string_view kKeyFile = "privkey.pem";

// "op path: cause", the cause worded like strerror but starting lower-case so
// it reads as one sentence inside the loop's log line.
Error fileError(std::string_view op, const std::string& path, int err) {
  std::string cause = std::generic_category().message(err);
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += cause;
  return Error{std::move(message)};
}

// Joined and cleaned, so "/x/" and "/x" as the base give the same paths.
std::string joinPath(const std::string& base, std::string_view name) {
  return (std::filesystem::path(base) / name).lexically_normal().string();
}

// The lower-case form of rune when it is one of a-z 0-9 _ . -, else 0.
// U+0130 and U+212A are the only non-ASCII characters whose simple lower case
// is ASCII; every other non-ASCII character is unsafe.
char safeLowerChar(char32_t rune) {
  if (rune >= U'A' && rune <= U'Z') return static_cast<char>(rune - U'A' + 'a');
  if ((rune >= U'a' && rune <= U'z') || (rune >= U'0' && rune <= U'9') || rune == U'_' ||
      rune == U'.' || rune == U'-') {
    return static_cast<char>(rune);
  }
  if (rune == 0x0130) return 'i';
  if (rune == 0x212A) return 'k';
  return 0;
}

std::optional<std::string> sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

// Creates path and its missing parents with 0755; an existing directory (or a
// link to one) is fine.
std::optional<Error> makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return fileError("mkdir", path, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto err = makeDirectories(parent)) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Someone else may have created it in between; that is still success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return fileError("mkdir", path, err);
  }
  return std::nullopt;
}

// Truncates and rewrites in place; mode applies only when the file is created.
std::optional<Error> writeWholeFile(const std::string& path, std::string_view text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fileError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // On Linux the descriptor is gone even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return fileError("close", path, errno);
  return std::nullopt;
}

// readFile cannot tell an empty file from one it failed to read, which only
// matters when the wanted text is empty.
bool isReadableEmptyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  ssize_t n;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == 0;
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
    const std::string chain = readFile(joinPath(joinPath(baseDir, name), kChainFile));
    if (chain.empty()) continue;
    if (auto fingerprint = sha256Hex(chain)) {
      certs.push_back(KnownCert{std::move(name), std::move(*fingerprint)});
    }
  }
  std::sort(certs.begin(), certs.end(),
            [](const KnownCert& a, const KnownCert& b) { return a.Name < b.Name; });
  return certs;
}

bool fileChanged(const std::string& path, std::string_view next) {
  if (readFile(path) != next) return true;
  return next.empty() && !isReadableEmptyFile(path);
}

StoreChange writeSyncedCert(const std::string& baseDir, const SyncedCert& cert) {
  const std::string name = safePathName(cert.Name);
  if (name.empty()) return {};
  const std::string certDir = joinPath(baseDir, name);
  if (auto err = makeDirectories(certDir)) return {false, std::move(err)};
  const std::string chainPath = joinPath(certDir, kChainFile);
  const std::string keyPath = joinPath(certDir, kKeyFile);
  if (!fileChanged(chainPath, cert.FullchainPEM) && !fileChanged(keyPath, cert.PrivkeyPEM)) {
    return {};
  }
  if (auto err = writeWholeFile(chainPath, cert.FullchainPEM, 0644)) return {false, std::move(err)};
  if (auto err = writeWholeFile(keyPath, cert.PrivkeyPEM, 0600)) return {false, std::move(err)};
  return {true, std::nullopt};
}

StoreChange removeSyncedCert(const std::string& baseDir, std::string_view certName) {
  const std::string name = safePathName(certName);
  if (name.empty()) return {};
  const std::string path = joinPath(baseDir, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {false, fileError("stat", path, errno)};
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return {false, fileError("remove", path, ec.value())};
  return {true, std::nullopt};
}

}  // namespace tolv
