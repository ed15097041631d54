// Where the host keeps the certificates of the authorities it trusts, found at
// run time, since one agent binary serves every distribution and each keeps
// them elsewhere. SSL_CERT_FILE and SSL_CERT_DIR, when set, are taken as they
// are; otherwise the first bundle that exists among the known places, else the
// first directory. Finding none leaves the store empty, and every TLS
// exchange then fails: the agent never falls back to trusting anything else.
// Safe from any thread.
#pragma once

#include <functional>
#include <string>

namespace tolv {

struct TrustStore {
  std::string file;       // a PEM bundle, or ""
  std::string directory;  // a directory of hashed certificates, or ""
};

// The store for these variables' values ("" when unset), where exists says
// whether something is at a path.
TrustStore chooseTrustStore(const std::string& certFile, const std::string& certDirectory,
                            const std::function<bool(const std::string&)>& exists);

// This host's store, looked up once for the process.
const TrustStore& hostTrustStore();

// "CA certificates from PATH" or "no CA certificates found", for the log.
std::string trustStoreText(const TrustStore& store);

}  // namespace tolv
