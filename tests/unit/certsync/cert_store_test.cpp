// The certificate store against a real directory: name cleaning, listing,
// write-only-on-change with the file modes services rely on, and removal that
// never reaches through links.
#include "certsync/cert_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "temp_store.h"
#include "util/files.h"

namespace tolv {
namespace {

using testing::permissionsOf;
using testing::statOf;
const auto cert = testing::syncedCert;

const std::string kChain = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kChainSha = "8010bfcee1842b2a4ce8f67c3e9455f0188f7a15bf39ec61a26feb75cd785821";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";

TEST(SafePathName, CleansNamesIntoOneSafeComponent) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" Example.COM ", "example.com"},
      {"*.example.com", "example.com"},
      {"my  cert", "my-cert"},
      {"../../etc", "etc"},
      {"a/b\\c", "a-b-c"},
      {"A_B.c-D", "a_b.c-d"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},           // Ünïcode
      {"a -b", "a--b"},                                  // a run beside a real "-"
      {"a\tb\nc", "a-b-c"},
      {"-.-x.y-.-", "x.y"},
      {".hidden", "hidden"},
      {"\xC2\xA0site\xE3\x80\x80", "site"},              // Unicode white space trimmed
      {"\xC4\xB0stanbul", "istanbul"},                   // U+0130 lowers to ASCII i
      {"\xE2\x84\xAA" "elvin", "kelvin"},                // KELVIN SIGN lowers to k
      {"\xC3\x80" "B", "b"},                             // À has no ASCII lower case
      {"x\xFFy", "x-y"},                                 // invalid UTF-8
      {"", ""},
      {"...", ""},
      {"---", ""},
      {"   ", ""},
      {".", ""},
      {"..", ""},
      {"\xE5\x90\x8D\xE5\x89\x8D", ""},                  // only non-ASCII letters
  };
  for (const auto& c : cases) {
    const std::string got = safePathName(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(safePathName(got), got) << "not idempotent for " << c.in;
  }
}

using CertStore = testing::TempStore;

TEST_F(CertStore, ListingIsAbsentOnlyWhenTheDirectoryCannotBeListed) {
  EXPECT_FALSE(localCertFingerprints(path("missing")).has_value());
  put("plain-file", "x");
  EXPECT_FALSE(localCertFingerprints(path("plain-file")).has_value());
  std::filesystem::create_directory(path("empty"));
  const auto empty = localCertFingerprints(path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(CertStore, ListsOnlyRealDirectoriesWithANonEmptyChainSorted) {
  put("store/b-cert/fullchain.pem", kChain);
  put("store/a-cert/fullchain.pem", "abc");
  put("store/a-cert/privkey.pem", kKey);
  put("store/key-only/privkey.pem", kKey);
  put("store/empty-chain/fullchain.pem", "");
  put("store/loose.pem", kChain);
  put("outside/linked/fullchain.pem", kChain);
  std::filesystem::create_directory_symlink(path("outside/linked"), path("store/linked"));
  std::filesystem::create_symlink(path("store/b-cert/fullchain.pem"), path("store/file-link"));

  const auto got = localCertFingerprints(path("store"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "a-cert");
  EXPECT_EQ((*got)[0].Fingerprint, kAbcSha);
  EXPECT_EQ((*got)[1].Name, "b-cert");
  EXPECT_EQ((*got)[1].Fingerprint, kChainSha);
}

TEST_F(CertStore, ListingReadsTheChainUnderTheCleanedName) {
  put("store/foo/fullchain.pem", kChain);
  std::filesystem::create_directory(path("store/Foo"));
  put("store/Example.com/fullchain.pem", kChain);  // example.com does not exist

  const auto got = localCertFingerprints(path("store"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (const KnownCert& known : *got) {
    EXPECT_EQ(known.Name, "foo");
    EXPECT_EQ(known.Fingerprint, kChainSha);
  }
}

TEST_F(CertStore, NewCertificateGetsItsModesAndExactTexts) {
  const std::string base = path("nested/store");
  const StoreChange result = writeSyncedCert(base, cert("Example.COM", kChain, kKey));
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(permissionsOf(base), 0755u);
  EXPECT_EQ(permissionsOf(base + "/example.com"), 0755u);
  EXPECT_EQ(permissionsOf(base + "/example.com/fullchain.pem"), 0644u);
  EXPECT_EQ(permissionsOf(base + "/example.com/privkey.pem"), 0600u);
  EXPECT_EQ(readFile(base + "/example.com/fullchain.pem"), kChain);
  EXPECT_EQ(readFile(base + "/example.com/privkey.pem"), kKey);
}

TEST_F(CertStore, WritesOnlyWhenATextDiffersAndRewritesInPlace) {
  const std::string base = path("store");
  const std::string chainPath = base + "/site/fullchain.pem";
  const std::string keyPath = base + "/site/privkey.pem";
  ASSERT_TRUE(writeSyncedCert(base, cert("site", kChain, kKey)).changed);
  ASSERT_EQ(::chmod(keyPath.c_str(), 0644), 0);
  // An old modification time shows whether a file was opened for writing.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chainPath.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, keyPath.c_str(), old, 0), 0);
  const ino_t chainInode = statOf(chainPath).st_ino;
  const ino_t keyInode = statOf(keyPath).st_ino;

  StoreChange same = writeSyncedCert(base, cert("site", kChain, kKey));
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.error.has_value());
  EXPECT_EQ(statOf(chainPath).st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(statOf(keyPath).st_mtim.tv_sec, 1000000000);

  StoreChange newKey = writeSyncedCert(base, cert("site", kChain, "other key"));
  EXPECT_TRUE(newKey.changed);
  EXPECT_FALSE(newKey.error.has_value());
  EXPECT_NE(statOf(chainPath).st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readFile(keyPath), "other key");
  EXPECT_EQ(statOf(chainPath).st_ino, chainInode);
  EXPECT_EQ(statOf(keyPath).st_ino, keyInode);
  EXPECT_EQ(permissionsOf(keyPath), 0644u);  // an operator's mode survives

  // A shorter text must not leave the tail of the longer one behind.
  ASSERT_TRUE(writeSyncedCert(base, cert("site", "short", "k")).changed);
  EXPECT_EQ(readFile(chainPath), "short");
  EXPECT_EQ(readFile(keyPath), "k");
}

TEST_F(CertStore, MissingChainWithEqualKeyWritesBoth) {
  put("store/site/privkey.pem", kKey, 0600);
  EXPECT_TRUE(writeSyncedCert(path("store"), cert("site", kChain, kKey)).changed);
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), kChain);
}

TEST_F(CertStore, EmptyTextsStillCreateMissingFiles) {
  // A missing file reads as "" too; it must still count as different.
  EXPECT_TRUE(writeSyncedCert(path("store"), cert("site", "", "")).changed);
  EXPECT_TRUE(std::filesystem::is_regular_file(path("store/site/fullchain.pem")));
  EXPECT_TRUE(std::filesystem::is_regular_file(path("store/site/privkey.pem")));
  EXPECT_FALSE(writeSyncedCert(path("store"), cert("site", "", "")).changed);
  EXPECT_TRUE(fileChanged(path("store/site"), ""));  // a directory cannot be read
}

TEST_F(CertStore, UnusableNameTouchesNothing) {
  const std::string base = path("store");
  const StoreChange write = writeSyncedCert(base, cert("...", kChain, kKey));
  const StoreChange removal = removeSyncedCert(base, " - ");
  EXPECT_FALSE(write.changed || write.error.has_value());
  EXPECT_FALSE(removal.changed || removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST_F(CertStore, FileWhereADirectoryBelongsFailsTheWriteAndIsRemoved) {
  put("store/site", "not a directory");
  const StoreChange write = writeSyncedCert(path("store"), cert("site", kChain, kKey));
  EXPECT_FALSE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "mkdir " + path("store/site") + ": not a directory");

  const StoreChange removal = removeSyncedCert(path("store"), "site");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
}

TEST_F(CertStore, WriteErrorsNameTheFileButNeverTheKey) {
  std::filesystem::create_directories(path("store/site/privkey.pem"));
  const StoreChange write = writeSyncedCert(path("store"), cert("site", kChain, kKey));
  EXPECT_FALSE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "open " + path("store/site/privkey.pem") + ": is a directory");
  EXPECT_EQ(write.error->message.find("secret"), std::string::npos);
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), kChain);  // the chain goes first
}

TEST_F(CertStore, RemovalTakesEverythingBelowTheName) {
  put("store/site/fullchain.pem", kChain);
  put("store/site/extra/notes.txt", "kept by someone else");
  const StoreChange removal = removeSyncedCert(path("store"), " SITE ");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));

  const StoreChange again = removeSyncedCert(path("store"), "site");
  EXPECT_FALSE(again.changed || again.error.has_value());
}

TEST_F(CertStore, RemovalOfALinkLeavesItsTargetAlone) {
  put("outside/fullchain.pem", kChain);
  std::filesystem::create_directories(path("store"));
  std::filesystem::create_directory_symlink(path("outside"), path("store/site"));
  const StoreChange removal = removeSyncedCert(path("store"), "site");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(path("store/site")));
  EXPECT_EQ(readFile(path("outside/fullchain.pem")), kChain);
}

TEST_F(CertStore, RemovalReportsStatusFailuresOtherThanMissing) {
  put("store", "a file where the store belongs");
  const StoreChange removal = removeSyncedCert(path("store"), "site");
  EXPECT_FALSE(removal.changed);
  ASSERT_TRUE(removal.error.has_value());
  EXPECT_EQ(removal.error->message, "stat " + path("store/site") + ": not a directory");
}

TEST_F(CertStore, TrailingSeparatorOnTheBaseChangesNothing) {
  ASSERT_TRUE(writeSyncedCert(path("store/"), cert("site", kChain, kKey)).changed);
  EXPECT_FALSE(writeSyncedCert(path("store"), cert("site", kChain, kKey)).changed);
  const auto listed = localCertFingerprints(path("store//"));
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "site");
  put("store/other", "x");
  const StoreChange error = writeSyncedCert(path("store//"), cert("other", kChain, kKey));
  ASSERT_TRUE(error.error.has_value());
  EXPECT_EQ(error.error->message, "mkdir " + path("store/other") + ": not a directory");
  EXPECT_TRUE(removeSyncedCert(path("store//"), "site").changed);
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
}

}  // namespace
}  // namespace tolv
