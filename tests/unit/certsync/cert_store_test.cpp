// The certificate store against a real directory: name cleaning, listing,
// write-only-on-change with the file modes services rely on, and removal that
// never reaches through links.
#include "certsync/cert_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_store.h"
#include "util/update_crash_states.h"
#include "util/files.h"

namespace tolv {
namespace {

using testing::ImmutableFlag;
using testing::permissionsOf;
using testing::statOf;
const auto cert = testing::syncedCert;

const std::string kChain = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kChainSha = "8010bfcee1842b2a4ce8f67c3e9455f0188f7a15bf39ec61a26feb75cd785821";
const std::string kOldChainSha = "5dcd339c3f7108591517a54c551d0ae84855614c7c859ce9a103c860515e66e6";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
const std::vector<std::string> kPairOnly = {"fullchain.pem", "privkey.pem"};

// The names in a directory, sorted; a stray temporary shows up here.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each call opens the store afresh, as a cycle does.
std::optional<std::vector<KnownCert>> listed(const std::string& base) {
  return localCertFingerprints(openCertStore(base));
}
CertSyncResult writeCert(const std::string& base, const SyncedCert& cert, WriteMode mode = WriteMode::WhenChanged) {
  CertStore store = openCertStore(base);
  return writeSyncedCert(store, cert, mode);
}
CertSyncResult removeCert(const std::string& base, std::string_view name) {
  CertStore store = openCertStore(base);
  return removeSyncedCert(store, name);
}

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

using StoreTest = testing::TempStore;

TEST_F(StoreTest, ListingIsAbsentOnlyWhenTheDirectoryCannotBeListed) {
  EXPECT_FALSE(listed(path("missing")).has_value());
  put("plain-file", "x");
  EXPECT_FALSE(listed(path("plain-file")).has_value());
  std::filesystem::create_directory(path("empty"));
  const auto empty = listed(path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(StoreTest, ListsOnlyRealDirectoriesWithANonEmptyChainAndKeySorted) {
  put("store/b-cert/fullchain.pem", kChain);
  put("store/b-cert/privkey.pem", kKey, 0600);
  put("store/a-cert/fullchain.pem", "abc");
  put("store/a-cert/privkey.pem", kKey);
  put("store/key-only/privkey.pem", kKey);
  put("store/chain-only/fullchain.pem", kChain);
  put("store/empty-key/fullchain.pem", kChain);
  put("store/empty-key/privkey.pem", "");
  put("store/empty-chain/fullchain.pem", "");
  put("store/empty-chain/privkey.pem", kKey);
  put("store/loose.pem", kChain);
  put("outside/linked/fullchain.pem", kChain);
  put("outside/linked/privkey.pem", kKey);
  std::filesystem::create_directory_symlink(path("outside/linked"), path("store/linked"));
  std::filesystem::create_symlink(path("store/b-cert/fullchain.pem"), path("store/file-link"));
  put("store/fifo-cert/privkey.pem", kKey);
  ASSERT_EQ(::mkfifo(path("store/fifo-cert/fullchain.pem").c_str(), 0644), 0);  // no writer: a read would wait
  put("store/chain-link/privkey.pem", kKey);
  std::filesystem::create_symlink(path("outside/linked/fullchain.pem"), path("store/chain-link/fullchain.pem"));
  put("store/key-link/fullchain.pem", kChain);
  std::filesystem::create_symlink(path("outside/linked/privkey.pem"), path("store/key-link/privkey.pem"));
  put("store/key-dir/fullchain.pem", kChain);
  std::filesystem::create_directories(path("store/key-dir/privkey.pem"));
  put("store/huge/fullchain.pem", "");
  put("store/huge/privkey.pem", kKey);
  std::filesystem::resize_file(path("store/huge/fullchain.pem"), (std::size_t{16} << 20) + 1);  // past any answer
  put("store/.post-issue-script.tolv-due", "");

  const auto got = listed(path("store"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "a-cert");
  EXPECT_EQ((*got)[0].Fingerprint, kAbcSha);
  EXPECT_EQ((*got)[1].Name, "b-cert");
  EXPECT_EQ((*got)[1].Fingerprint, kChainSha);
}

TEST_F(StoreTest, ListingReadsTheChainUnderTheCleanedName) {
  put("store/foo/fullchain.pem", kChain);
  put("store/foo/privkey.pem", kKey);
  std::filesystem::create_directory(path("store/Foo"));
  put("store/Example.com/fullchain.pem", kChain);  // example.com does not exist
  put("store/Example.com/privkey.pem", kKey);

  const auto got = listed(path("store"));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  for (const KnownCert& known : *got) {
    EXPECT_EQ(known.Name, "foo");
    EXPECT_EQ(known.Fingerprint, kChainSha);
  }
}

TEST_F(StoreTest, NewCertificateGetsItsModesAndExactTexts) {
  const std::string base = path("nested/store");
  const CertSyncResult result = writeCert(base, cert("Example.COM", kChain, kKey));
  EXPECT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.changed);
  EXPECT_EQ(permissionsOf(base), 0755u);
  EXPECT_EQ(permissionsOf(base + "/example.com"), 0755u);
  EXPECT_EQ(permissionsOf(base + "/example.com/fullchain.pem"), 0644u);
  EXPECT_EQ(permissionsOf(base + "/example.com/privkey.pem"), 0600u);
  EXPECT_EQ(readFile(base + "/example.com/fullchain.pem"), kChain);
  EXPECT_EQ(readFile(base + "/example.com/privkey.pem"), kKey);
  EXPECT_EQ(namesIn(base + "/example.com"), kPairOnly);
}

TEST_F(StoreTest, WritesOnlyWhenATextDiffersAndKeepsModeAndOwner) {
  const std::string base = path("store");
  const std::string chainPath = base + "/site/fullchain.pem";
  const std::string keyPath = base + "/site/privkey.pem";
  ASSERT_TRUE(writeCert(base, cert("site", kChain, kKey)).changed);
  // An operator's choices, which a rewrite must carry over.
  ASSERT_EQ(::chmod(keyPath.c_str(), 0640), 0);
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(keyPath.c_str(), 1234, 5678), 0);
  }
  // An old modification time shows whether a file was opened for writing.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chainPath.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, keyPath.c_str(), old, 0), 0);

  CertSyncResult same = writeCert(base, cert("site", kChain, kKey));
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.error.has_value());
  EXPECT_EQ(statOf(chainPath).st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(statOf(keyPath).st_mtim.tv_sec, 1000000000);

  // A service that has the key open keeps reading the text it opened.
  const int reader = ::open(keyPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  CertSyncResult newKey = writeCert(base, cert("site", kChain, "other key"));
  EXPECT_TRUE(newKey.changed);
  EXPECT_FALSE(newKey.error.has_value());
  EXPECT_NE(statOf(chainPath).st_mtim.tv_sec, 1000000000);  // the pair is written as one
  EXPECT_EQ(readFile(keyPath), "other key");
  EXPECT_EQ(readFile("/proc/self/fd/" + std::to_string(reader)), kKey);
  ::close(reader);
  EXPECT_EQ(permissionsOf(keyPath), 0640u);
  EXPECT_EQ(permissionsOf(chainPath), 0644u);
  if (asRoot) {
    EXPECT_EQ(statOf(keyPath).st_uid, 1234u);
    EXPECT_EQ(statOf(keyPath).st_gid, 5678u);
  }

  // A shorter text must not leave the tail of the longer one behind.
  ASSERT_TRUE(writeCert(base, cert("site", "short", "k")).changed);
  EXPECT_EQ(readFile(chainPath), "short");
  EXPECT_EQ(readFile(keyPath), "k");
  EXPECT_EQ(namesIn(base + "/site"), kPairOnly);
}

TEST_F(StoreTest, MissingChainWithEqualKeyWritesBoth) {
  put("store/site/privkey.pem", kKey, 0600);
  EXPECT_TRUE(writeCert(path("store"), cert("site", kChain, kKey)).changed);
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), kChain);
}

TEST_F(StoreTest, EmptyTextsStillCreateMissingFiles) {
  // A missing file reads as "" too; it must still count as different.
  EXPECT_TRUE(writeCert(path("store"), cert("site", "", "")).changed);
  EXPECT_TRUE(std::filesystem::is_regular_file(path("store/site/fullchain.pem")));
  EXPECT_TRUE(std::filesystem::is_regular_file(path("store/site/privkey.pem")));
  EXPECT_FALSE(writeCert(path("store"), cert("site", "", "")).changed);
}

TEST_F(StoreTest, UnusableNameTouchesNothing) {
  const std::string base = path("store");
  const CertSyncResult write = writeCert(base, cert("...", kChain, kKey));
  const CertSyncResult removal = removeCert(base, " - ");
  EXPECT_FALSE(write.changed || write.error.has_value());
  EXPECT_FALSE(removal.changed || removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(base));
}

TEST_F(StoreTest, FileWhereADirectoryBelongsFailsTheWriteAndIsRemoved) {
  put("store/site", "not a directory");
  const CertSyncResult write = writeCert(path("store"), cert("site", kChain, kKey));
  EXPECT_FALSE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "mkdir " + path("store/site") + ": not a directory");

  const CertSyncResult removal = removeCert(path("store"), "site");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
}

TEST_F(StoreTest, SomethingInTheWayOfEitherFileLeavesThePairAsItWas) {
  const struct {
    std::string file, obstacle, cause;
  } cases[] = {
      {"privkey.pem", "directory", "is a directory"},
      {"privkey.pem", "link", "too many levels of symbolic links"},
      {"fullchain.pem", "link", "too many levels of symbolic links"},
      {"fullchain.pem", "fifo", "invalid argument"},  // never opened for reading, so nothing waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as a " + c.obstacle);
    const std::string base = path("store");
    const std::string obstacle = base + "/site/" + c.file;
    std::filesystem::remove_all(base);
    put("store/site/fullchain.pem", "old chain");
    put("store/site/privkey.pem", "old key", 0600);
    put("outside/target.pem", "not the store's");
    std::filesystem::remove(obstacle);
    if (c.obstacle == "directory") {
      std::filesystem::create_directory(obstacle);
    } else if (c.obstacle == "fifo") {
      ASSERT_EQ(::mkfifo(obstacle.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink(path("outside/target.pem"), obstacle);
    }

    const CertSyncResult write = writeCert(base, cert("site", kChain, kKey));
    EXPECT_FALSE(write.changed);
    ASSERT_TRUE(write.error.has_value());
    EXPECT_EQ(write.error->message, "open " + obstacle + ": " + c.cause);
    EXPECT_EQ(write.error->message.find("secret"), std::string::npos);
    for (const std::string file : {"fullchain.pem", "privkey.pem"}) {
      if (file == c.file) continue;
      EXPECT_EQ(readFile(base + "/site/" + file), file == "privkey.pem" ? "old key" : "old chain");
    }
    EXPECT_EQ(readFile(path("outside/target.pem")), "not the store's");
    EXPECT_EQ(permissionsOf(path("outside/target.pem")), 0644u);
    EXPECT_EQ(namesIn(base + "/site"), kPairOnly);
  }
}

TEST_F(StoreTest, LinkedCertificateFolderIsRefusedButALinkedStoreIsFollowed) {
  std::filesystem::create_directories(path("outside"));
  std::filesystem::create_directories(path("store"));
  std::filesystem::create_directory_symlink(path("outside"), path("store/site"));
  const CertSyncResult write = writeCert(path("store"), cert("site", kChain, kKey));
  EXPECT_FALSE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "mkdir " + path("store/site") + ": not a directory");
  EXPECT_TRUE(namesIn(path("outside")).empty());

  // Operators point the store itself somewhere else; that link is theirs.
  std::filesystem::create_directory_symlink(path("store"), path("linked-store"));
  const CertSyncResult viaLink = writeCert(path("linked-store"), cert("other", kChain, kKey));
  EXPECT_TRUE(viaLink.changed);
  EXPECT_FALSE(viaLink.error.has_value());
  EXPECT_EQ(readFile(path("store/other/privkey.pem")), kKey);
}

// An update cut short is repaired by the cycle's first step, in every state a
// crash can leave: until then the folder is not listed, a repair that changed
// a file a reader sees marks the script due first, and the next write starts
// from the repaired pair.
TEST_F(StoreTest, EveryStepAnUpdateCanBeCutShortAtIsRepairedBeforeTheFolderIsListed) {
  using enum testing::PairAfter;
  const std::string base = path("store");
  const std::string dir = base + "/site";
  for (const testing::CrashState& c : testing::crashStates()) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(base);
    put("store/site/operator.pem", "kept by the operator");
    ASSERT_TRUE(testing::leaveCrashState(dir, c, kChain, kKey, path("outside/planted.pem")));
    const auto before = listed(base);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->empty()) << "a folder with unfinished work was listed";

    CertStore store = openCertStore(base);
    const CertSyncResult repair = repairCertStore(store);
    EXPECT_FALSE(repair.error.has_value()) << repair.error->message;
    EXPECT_EQ(repair.changed, c.changed);
    // A change a reader may have seen awaits its script, even should the agent die now.
    EXPECT_EQ(std::filesystem::exists(base + "/.post-issue-script.tolv-due"), c.changed);
    const auto after = listed(base);
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), c.after == Absent ? 0u : 1u);
    if (c.after != Absent) {
      EXPECT_EQ((*after)[0].Fingerprint, c.after == New ? kChainSha : kOldChainSha);
      EXPECT_EQ(readFile(dir + "/privkey.pem"), c.after == New ? kKey : "old key");
    }

    const CertSyncResult write2 = writeCert(base, cert("site", kChain, kKey));
    EXPECT_FALSE(write2.error.has_value());
    EXPECT_EQ(write2.changed, c.after != New);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"fullchain.pem", "operator.pem", "privkey.pem"}));
  }
}

TEST_F(StoreTest, AChangeMarksItsScriptDueOnDiskBeforeItIsMade) {
  const std::string base = path("store");
  const std::string mark = base + "/.post-issue-script.tolv-due";
  const auto clear = [&] {
    CertStore store = openCertStore(base);
    EXPECT_TRUE(store.scriptWasDue);
    EXPECT_FALSE(clearPostIssueScriptDue(store).has_value());
    EXPECT_FALSE(std::filesystem::exists(mark));
  };
  ASSERT_TRUE(writeCert(base, cert("site", kChain, kKey)).changed);
  EXPECT_TRUE(std::filesystem::is_regular_file(mark));
  clear();

  EXPECT_FALSE(writeCert(base, cert("site", kChain, kKey)).changed);
  EXPECT_FALSE(removeCert(base, "never-stored").changed);
  EXPECT_FALSE(std::filesystem::exists(mark)) << "marked without a change";
  EXPECT_FALSE(openCertStore(base).scriptWasDue);

  // Something else at the mark's name is replaced by the mark.
  put("store/.post-issue-script.tolv-due/inside", "x");
  ASSERT_TRUE(removeCert(base, "site").changed);
  EXPECT_TRUE(std::filesystem::is_regular_file(mark));
  clear();
  const auto list = listed(base);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, KeyThatCannotBeReplacedPutsTheOldChainBack) {
  const std::string base = path("store");
  const std::string keyPath = base + "/site/privkey.pem";
  ASSERT_TRUE(writeCert(base, cert("site", "old chain", "old key")).changed);
  // An immutable key can be copied but not linked (as on a file system
  // without hard links) and only fails at its rename, after the chain is
  // already in place.
  ImmutableFlag immutable(keyPath);
  if (!immutable.set) GTEST_SKIP() << "cannot mark files immutable here";

  const CertSyncResult write = writeCert(base, cert("site", kChain, kKey));
  EXPECT_FALSE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "rename " + keyPath + ": operation not permitted");
  EXPECT_EQ(readFile(base + "/site/fullchain.pem"), "old chain");
  EXPECT_EQ(readFile(keyPath), "old key");
  EXPECT_EQ(namesIn(base + "/site"), kPairOnly);
}

// A store on a tmpfs of 256 KiB, mounted in a mount namespace of this test
// process alone, so a full disk is real and the host never sees it.
class FullDisk : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    std::filesystem::create_directories(path("disk"));
    ASSERT_EQ(::mount("tmpfs", path("disk").c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(path("disk").c_str(), MNT_DETACH);
    StoreTest::TearDown();
  }

  // Fills the disk with one file until it is full, then gives back free bytes.
  void fill(off_t free) {
    const int fd = ::open(path("disk/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    EXPECT_EQ(errno, ENOSPC);
    ASSERT_GE(size, free);
    EXPECT_EQ(::ftruncate(fd, size - free), 0);
    ::close(fd);
  }
  void emptyDisk() { EXPECT_EQ(::unlink(path("disk/filler").c_str()), 0); }

 private:
  bool mounted_ = false;
};

TEST_F(FullDisk, OldPairStaysWholeUntilThereIsRoomForTheNewOne) {
  const std::string base = path("disk/store");
  const std::string dir = base + "/site";
  const std::string bigKey = "-----BEGIN PRIVATE KEY-----\n" + std::string(64 * 1024, 'k') + "\n";
  const struct {
    std::string what;
    off_t free;
    std::string chain, key;
  } cases[] = {
      {"neither file fits", 0, kChain + std::string(200 * 1024, 'c'), kKey},
      {"the chain fits but the key does not", 8192, kChain, bigKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(base);
    ASSERT_TRUE(writeCert(base, cert("site", "old chain", "old key")).changed);
    ASSERT_EQ(::chmod((dir + "/privkey.pem").c_str(), 0640), 0);
    fill(c.free);

    const CertSyncResult full = writeCert(base, cert("site", c.chain, c.key));
    EXPECT_FALSE(full.changed);
    ASSERT_TRUE(full.error.has_value());
    EXPECT_NE(full.error->message.find(": no space left on device"), std::string::npos) << full.error->message;
    EXPECT_EQ(readFile(dir + "/fullchain.pem"), "old chain");
    EXPECT_EQ(readFile(dir + "/privkey.pem"), "old key");
    EXPECT_EQ(namesIn(dir), kPairOnly);

    emptyDisk();
    const CertSyncResult roomy = writeCert(base, cert("site", c.chain, c.key));
    EXPECT_TRUE(roomy.changed);
    EXPECT_FALSE(roomy.error.has_value());
    EXPECT_TRUE(readFile(dir + "/fullchain.pem") == c.chain);  // too long to print
    EXPECT_TRUE(readFile(dir + "/privkey.pem") == c.key);
    EXPECT_EQ(permissionsOf(dir + "/fullchain.pem"), 0644u);
    EXPECT_EQ(permissionsOf(dir + "/privkey.pem"), 0640u);
    EXPECT_EQ(namesIn(dir), kPairOnly);
  }
}

TEST_F(FullDisk, NewCertificateThatDoesNotFitLeavesNoFile) {
  const std::string base = path("disk/store");
  fill(4096);
  const CertSyncResult full = writeCert(base, cert("site", kChain, std::string(16 * 1024, 'k')));
  EXPECT_FALSE(full.changed);
  ASSERT_TRUE(full.error.has_value());
  EXPECT_EQ(full.error->message, "write " + base + "/site/privkey.pem: no space left on device");
  EXPECT_TRUE(namesIn(base + "/site").empty());
  const auto list = listed(base);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(StoreTest, RemovalTakesEverythingBelowTheName) {
  put("store/site/fullchain.pem", kChain);
  put("store/site/extra/notes.txt", "kept by someone else");
  const CertSyncResult removal = removeCert(path("store"), " SITE ");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));

  const CertSyncResult again = removeCert(path("store"), "site");
  EXPECT_FALSE(again.changed || again.error.has_value());
}

TEST_F(StoreTest, RemovalOfALinkLeavesItsTargetAlone) {
  put("outside/fullchain.pem", kChain);
  std::filesystem::create_directories(path("store"));
  std::filesystem::create_directory_symlink(path("outside"), path("store/site"));
  const CertSyncResult removal = removeCert(path("store"), "site");
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(removal.error.has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(path("store/site")));
  EXPECT_EQ(readFile(path("outside/fullchain.pem")), kChain);

  // Nor does a link deeper inside the folder lead the removal out of it.
  put("store/site/fullchain.pem", kChain);
  std::filesystem::create_directory_symlink(path("outside"), path("store/site/deeper"));
  EXPECT_TRUE(removeCert(path("store"), "site").changed);
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
  EXPECT_EQ(readFile(path("outside/fullchain.pem")), kChain);
}

TEST_F(StoreTest, RemovalReportsStatusFailuresOtherThanMissing) {
  put("store", "a file where the store belongs");
  const CertSyncResult removal = removeCert(path("store"), "site");
  EXPECT_FALSE(removal.changed);
  ASSERT_TRUE(removal.error.has_value());
  EXPECT_EQ(removal.error->message, "stat " + path("store/site") + ": not a directory");
}

TEST_F(StoreTest, TrailingSeparatorOnTheBaseChangesNothing) {
  ASSERT_TRUE(writeCert(path("store/"), cert("site", kChain, kKey)).changed);
  EXPECT_FALSE(writeCert(path("store"), cert("site", kChain, kKey)).changed);
  const auto list = listed(path("store//"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "site");
  put("store/other", "x");
  const CertSyncResult error = writeCert(path("store//"), cert("other", kChain, kKey));
  ASSERT_TRUE(error.error.has_value());
  EXPECT_EQ(error.error->message, "mkdir " + path("store/other") + ": not a directory");
  EXPECT_TRUE(removeCert(path("store//"), "site").changed);
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
}

}  // namespace
}  // namespace tolv
