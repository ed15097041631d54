// Which CA certificates the agent trusts on each distribution's layout, and
// that the variables override the search.
#include "core/trust_store.h"

#include <gtest/gtest.h>

#include <set>

namespace tolv {
namespace {

TEST(ChooseTrustStore, LayoutsAndOverrides) {
  const std::string debian = "/etc/ssl/certs/ca-certificates.crt";
  const std::string rhel = "/etc/pki/tls/certs/ca-bundle.crt";
  const std::string rhelExtracted = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
  const struct {
    const char* name;
    std::string certFile, certDirectory;
    std::set<std::string> present;
    std::string file, directory;
  } cases[] = {
      {"Debian and Ubuntu", "", "", {debian, "/etc/ssl/certs", "/etc/ssl/cert.pem"}, debian, ""},
      {"RHEL, Fedora, Amazon Linux", "", "", {rhel, rhelExtracted, "/etc/pki/tls/certs"}, rhel, ""},
      {"RHEL's extracted bundle alone", "", "", {rhelExtracted, "/etc/pki/tls/certs"}, rhelExtracted, ""},
      {"SUSE", "", "", {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}, "/etc/ssl/ca-bundle.pem", ""},
      {"OpenELEC", "", "", {"/etc/pki/tls/cacert.pem"}, "/etc/pki/tls/cacert.pem", ""},
      {"Alpine", "", "", {"/etc/ssl/cert.pem", "/etc/ssl/certs"}, "/etc/ssl/cert.pem", ""},
      {"a hashed directory only", "", "", {"/etc/ssl/certs"}, "", "/etc/ssl/certs"},
      {"RHEL's directory only", "", "", {"/etc/pki/tls/certs"}, "", "/etc/pki/tls/certs"},
      {"nothing: no trust at all", "", "", {"/etc/ssl/private"}, "", ""},
      // Set variables are taken as given, even where nothing is: that fails closed.
      {"SSL_CERT_FILE", "/opt/ca.pem", "", {debian, "/opt/ca.pem"}, "/opt/ca.pem", ""},
      {"SSL_CERT_FILE missing", "/opt/ca.pem", "", {debian}, "/opt/ca.pem", ""},
      {"SSL_CERT_DIR", "", "/opt/certs", {debian}, "", "/opt/certs"},
      {"both variables", "/opt/ca.pem", "/opt/certs", {}, "/opt/ca.pem", "/opt/certs"},
  };
  for (const auto& c : cases) {
    const TrustStore store = chooseTrustStore(c.certFile, c.certDirectory,
                                              [&](const std::string& path) { return c.present.contains(path); });
    EXPECT_EQ(store.file, c.file) << c.name;
    EXPECT_EQ(store.directory, c.directory) << c.name;
  }
}

TEST(TrustStoreText, NamesWhatIsUsed) {
  EXPECT_EQ(trustStoreText({"/etc/ssl/cert.pem", ""}), "CA certificates from /etc/ssl/cert.pem");
  EXPECT_EQ(trustStoreText({"", "/etc/ssl/certs"}), "CA certificates from /etc/ssl/certs");
  EXPECT_EQ(trustStoreText({"/a.pem", "/d"}), "CA certificates from /a.pem and /d");
  EXPECT_EQ(trustStoreText({}), "no CA certificates found");
}

}  // namespace
}  // namespace tolv
