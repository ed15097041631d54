#include "core/trust_store.h"

#include <array>

#include "util/environment.h"
#include "util/files.h"

namespace tolv {
namespace {

// The bundles and directories of Debian/Ubuntu, RHEL/Fedora/Amazon Linux
// (old and new layout), SUSE, OpenELEC and Alpine, in the order Go's crypto/x509
// probes them.
constexpr std::array kBundles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::array kDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

}  // namespace

TrustStore chooseTrustStore(const std::string& certFile, const std::string& certDirectory,
                            const std::function<bool(const std::string&)>& exists) {
  if (!certFile.empty() || !certDirectory.empty()) return {certFile, certDirectory};
  for (const char* bundle : kBundles) {
    if (exists(bundle)) return {bundle, ""};
  }
  for (const char* directory : kDirectories) {
    if (exists(directory)) return {"", directory};
  }
  return {};
}

const TrustStore& hostTrustStore() {
  static const TrustStore store =
      chooseTrustStore(environmentValue("SSL_CERT_FILE"), environmentValue("SSL_CERT_DIR"),
                       [](const std::string& path) { return pathExists(path).value_or(false); });
  return store;
}

std::string trustStoreText(const TrustStore& store) {
  if (store.file.empty() && store.directory.empty()) return "no CA certificates found";
  std::string text = "CA certificates from " + store.file;
  if (!store.file.empty() && !store.directory.empty()) text += " and ";
  return text + store.directory;
}

}  // namespace tolv
