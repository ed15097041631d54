// Applying the server's answer to the store: what counts as a change, the
// order of removals and writes, where a failure stops the cycle, and when the
// post-issue script runs.
#include "certsync/cert_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "emulation.h"
#include "temp_store.h"
#include "util/files.h"

namespace tolv {
namespace {

constexpr ScriptOrigin kLocalServer = ScriptOrigin::Trusted;  // a server on this machine

class ApplyCertSyncResponse : public testing::TempStore {
 protected:
  std::string store() const { return path("store"); }

  // An answer whose script leaves one line per run next to the store.
  CertSyncResponse answer(std::vector<SyncedCert> certs, std::vector<std::string> removals = {}) {
    CertSyncResponse a;
    a.UpdatesAvailable = true;
    a.Certs = std::move(certs);
    a.RemoveCerts = std::move(removals);
    a.PostIssueScript = "echo run >> \"$TOLV_SYNCED_CERTS_DIR/../script-runs\"";
    return a;
  }

  std::size_t scriptRuns() const {
    const std::string runs = readFile(path("script-runs"));
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
};

// A cycle whose repair found nothing to do.
CertSyncResult apply(const std::string& base, ScriptOrigin origin, const CertSyncResponse& answer) {
  CertStore store = openCertStore(base);
  return applyCertSyncResponse(store, answer, origin, TimeLimits{}, CertSyncResult{});
}

SyncedCert cert(std::string name, std::string chain) {
  return testing::syncedCert(std::move(name), std::move(chain), "key");
}

TEST_F(ApplyCertSyncResponse, NothingHappensWithoutUpdatesOrEntries) {
  CertSyncResponse noUpdates = answer({cert("site", "chain")}, {"old"});
  noUpdates.UpdatesAvailable = false;
  CertSyncResponse emptyLists = answer({}, {});
  CertSyncResponse absentLists = answer({});
  absentLists.Certs.reset();
  absentLists.RemoveCerts.reset();
  put("store/old/fullchain.pem", "chain");
  for (const CertSyncResponse& a : {noUpdates, emptyLists, absentLists}) {
    const CertSyncResult result = apply(store(), kLocalServer, a);
    EXPECT_FALSE(result.changed || result.error.has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
  EXPECT_TRUE(std::filesystem::exists(path("store/old")));
  EXPECT_EQ(scriptRuns(), 0u);
}

TEST_F(ApplyCertSyncResponse, ScriptRunsOnlyForACycleThatChangedTheStore) {
  const CertSyncResponse a = answer({cert("site", "chain")}, {"never-stored"});
  const CertSyncResult first = apply(store(), kLocalServer, a);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.error.has_value());
  EXPECT_EQ(scriptRuns(), 1u);

  const CertSyncResult again = apply(store(), kLocalServer, a);
  EXPECT_FALSE(again.changed || again.error.has_value());
  EXPECT_EQ(scriptRuns(), 1u);

  const CertSyncResult removal = apply(store(), kLocalServer, answer({}, {"SITE"}));
  EXPECT_TRUE(removal.changed);
  EXPECT_FALSE(std::filesystem::exists(path("store/site")));
  EXPECT_EQ(scriptRuns(), 2u);
}

TEST_F(ApplyCertSyncResponse, RemovalsComeBeforeWritesAndLaterEntriesWin) {
  ASSERT_TRUE(apply(store(), kLocalServer, answer({cert("site", "chain")})).changed);
  put("store/site/stray.txt", "left by someone");
  ASSERT_EQ(::chmod(path("store/site/privkey.pem").c_str(), 0644), 0);
  // The same texts again, but removed first: written afresh, so a change.
  const CertSyncResult both = apply(
      store(), kLocalServer, answer({cert("site", "chain"), cert("Other", "one"), cert("other", "two")}, {"site"}));
  EXPECT_TRUE(both.changed);
  EXPECT_FALSE(both.error.has_value());
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), "chain");
  EXPECT_FALSE(std::filesystem::exists(path("store/site/stray.txt")));
  EXPECT_EQ(testing::permissionsOf(path("store/site/privkey.pem")), 0600u);
  EXPECT_EQ(readFile(path("store/other/fullchain.pem")), "two");
  EXPECT_EQ(scriptRuns(), 2u);
}

// One certificate the store cannot take must not hold up the renewals of
// the others, nor their script.
TEST_F(ApplyCertSyncResponse, AFailingEntryIsSkippedAndTheOthersGoOn) {
  put("store/broken", "a file where a directory belongs");
  put("store/gone/fullchain.pem", "chain");
  ::testing::internal::CaptureStderr();
  const CertSyncResult write = apply(
      store(), kLocalServer, answer({cert("first", "chain"), cert("broken", "x"), cert("third", "x")}, {"gone"}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(write.changed);
  ASSERT_TRUE(write.error.has_value());
  EXPECT_EQ(write.error->message, "mkdir " + path("store/broken") + ": not a directory");
  EXPECT_EQ(log, "");
  EXPECT_EQ(readFile(path("store/first/fullchain.pem")), "chain");
  EXPECT_EQ(readFile(path("store/third/fullchain.pem")), "x");
  EXPECT_FALSE(std::filesystem::exists(path("store/gone")));
  EXPECT_EQ(scriptRuns(), 1u);

  // A store that is a file: every removal and write fails, each named.
  put("blocked", "a file where the store belongs");
  ::testing::internal::CaptureStderr();
  const CertSyncResult blocked =
      apply(path("blocked"), kLocalServer, answer({cert("site", "chain"), cert("web", "chain")}, {"old"}));
  const std::string blockedLog = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(blocked.changed);
  ASSERT_TRUE(blocked.error.has_value());
  EXPECT_EQ(blocked.error->message, "stat " + path("blocked/old") + ": not a directory; mkdir " +
                                        path("blocked") + ": not a directory; mkdir " + path("blocked") +
                                        ": not a directory");
  EXPECT_EQ(blockedLog, "");
  EXPECT_EQ(scriptRuns(), 1u);
}

// The due mark carries a script across cycles until it has had its run: a
// script that never started runs at the next cycle, with that cycle's
// script; one that ran, failed, was refused or is blank is not run again.
TEST_F(ApplyCertSyncResponse, ADueScriptRunsOnceItCanAndOnlyThen) {
  const std::string mark = path("store/.post-issue-script.tolv-due");
  const struct {
    std::string what;
    std::string path;  // the agent's PATH during the first cycle
    std::string firstScript;
    std::size_t runsAfterFirst;
    bool dueAfterFirst;
  } cases[] = {
      {"bash cannot be started", root_, "", 0, true},
      {"the script fails", "", "echo run >> \"$TOLV_SYNCED_CERTS_DIR/../script-runs\"; exit 3", 1, false},
      {"the script is blank", "", " ", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // qemu-user runs the clone that starts a program as a plain fork: a
    // program that cannot start shows as one that ran and exited with 127.
    if (!c.path.empty() && runningUnderEmulation()) continue;
    std::filesystem::remove_all(store());
    std::filesystem::remove(path("script-runs"));
    CertSyncResponse first = answer({cert("site", c.what)});
    if (!c.firstScript.empty()) first.PostIssueScript = c.firstScript;
    {
      const std::string saved = std::getenv("PATH");
      if (!c.path.empty()) ::setenv("PATH", c.path.c_str(), 1);
      const CertSyncResult result = apply(store(), kLocalServer, first);
      ::setenv("PATH", saved.c_str(), 1);
      EXPECT_TRUE(result.changed);
    }
    EXPECT_EQ(scriptRuns(), c.runsAfterFirst);
    EXPECT_EQ(std::filesystem::exists(mark), c.dueAfterFirst);

    // The next cycle changes nothing.
    CertSyncResponse quiet = answer({cert("site", c.what)});
    quiet.UpdatesAvailable = false;
    ::testing::internal::CaptureStderr();
    const CertSyncResult next = apply(store(), kLocalServer, quiet);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(next.changed || next.error.has_value());
    EXPECT_EQ(scriptRuns(), c.runsAfterFirst + (c.dueAfterFirst ? 1 : 0));
    EXPECT_EQ(log.find("still due from an earlier cycle") != std::string::npos, c.dueAfterFirst) << log;
    EXPECT_FALSE(std::filesystem::exists(mark));
    apply(store(), kLocalServer, quiet);
    EXPECT_EQ(scriptRuns(), c.runsAfterFirst + (c.dueAfterFirst ? 1 : 0));
  }
}

TEST_F(ApplyCertSyncResponse, MarkLeftByACrashRunsTheScriptAndAnUndoneUpdateLeavesNone) {
  put("store/.post-issue-script.tolv-due", "");
  CertSyncResponse quiet = answer({});
  quiet.UpdatesAvailable = false;
  EXPECT_FALSE(apply(store(), kLocalServer, quiet).changed);
  EXPECT_EQ(scriptRuns(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path("store/.post-issue-script.tolv-due")));

  // An update whose key cannot be replaced puts the old chain back again:
  // undone, so nothing awaits a script.
  put("store/site/fullchain.pem", "old");
  put("store/site/privkey.pem", "old", 0600);
  testing::ImmutableFlag immutable(path("store/site/privkey.pem"));
  if (!immutable.set) GTEST_SKIP() << "cannot mark files immutable here";
  const CertSyncResult failed = apply(store(), kLocalServer, answer({cert("site", "new")}));
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), "old");
  EXPECT_FALSE(failed.changed);
  EXPECT_TRUE(failed.error.has_value());
  EXPECT_FALSE(std::filesystem::exists(path("store/.post-issue-script.tolv-due")));
  EXPECT_EQ(scriptRuns(), 1u);
}

TEST_F(ApplyCertSyncResponse, ScriptFailureOrRefusalComesAfterTheChange) {
  CertSyncResponse failing = answer({cert("site", "chain")});
  failing.PostIssueScript = "exit 3";
  const CertSyncResult failed = apply(store(), kLocalServer, failing);
  EXPECT_TRUE(failed.changed);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->message, "certificate post-issue script failed: exit status 3");

  const CertSyncResult refused =
      apply(store(), ScriptOrigin::Untrusted, answer({cert("site", "new")}));
  EXPECT_TRUE(refused.changed);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message,
            "certificate post-issue script refused: server connection is not encrypted");
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), "new");
  EXPECT_EQ(scriptRuns(), 0u);

  const CertSyncResult overTls =
      apply(store(), ScriptOrigin::Trusted, answer({cert("site", "newer")}));
  EXPECT_TRUE(overTls.changed);
  EXPECT_FALSE(overTls.error.has_value());
  EXPECT_EQ(scriptRuns(), 1u);
}

TEST_F(ApplyCertSyncResponse, NamesTooLongForTheStoreAreSkippedWithOneLine) {
  const std::string tooLong(300, 'x');
  ::testing::internal::CaptureStderr();
  const CertSyncResult result = apply(
      store(), kLocalServer,
      answer({cert(tooLong, "chain"), cert("site", "chain"), cert(tooLong + "y", "chain")}, {tooLong}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.changed);
  EXPECT_FALSE(result.error.has_value()) << result.error->message;
  EXPECT_EQ(readFile(path("store/site/fullchain.pem")), "chain");
  EXPECT_EQ(scriptRuns(), 1u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" Certificate sync skipped names longer than 255 bytes, which the store cannot hold: " +
                     std::string(40, 'x') + "... (300 bytes) " + std::string(40, 'x') + "... (301 bytes)\n"),
            std::string::npos)
      << log;
}

TEST_F(ApplyCertSyncResponse, RepairThatChangedTheStoreRunsTheScript) {
  // A new certificate cut short with its chain in place: the repair puts the
  // key beside it, which a service reading the folder must hear of.
  put("store/site/fullchain.pem", "chain");
  put("store/site/.privkey.pem.tolv-new", "key", 0600);
  CertStore store = openCertStore(this->store());
  const CertSyncResult repair = repairCertStore(store);
  ASSERT_TRUE(repair.changed);
  CertSyncResponse noUpdates = answer({cert("site", "chain")});
  noUpdates.UpdatesAvailable = false;
  const CertSyncResult cycle = applyCertSyncResponse(store, noUpdates, kLocalServer, TimeLimits{}, repair);
  EXPECT_TRUE(cycle.changed);
  EXPECT_FALSE(cycle.error.has_value());
  EXPECT_EQ(readFile(path("store/site/privkey.pem")), "key");
  EXPECT_EQ(scriptRuns(), 1u);
}

// The repair's failure is the cycle's when nothing after it failed; a later
// failure is the one reported, as the repair is tried again next cycle.
TEST_F(ApplyCertSyncResponse, RepairErrorStandsUnlessALaterStepFailed) {
  const CertSyncResult failedRepair{false, Error{"rename " + path("store/site/.privkey.pem.tolv-new") + ": busy"}};
  CertSyncResponse quiet = answer({});
  quiet.UpdatesAvailable = false;
  CertStore store = openCertStore(this->store());
  const CertSyncResult alone = applyCertSyncResponse(store, quiet, kLocalServer, TimeLimits{}, failedRepair);
  EXPECT_FALSE(alone.changed);
  ASSERT_TRUE(alone.error.has_value());
  EXPECT_EQ(alone.error->message, failedRepair.error->message);
  EXPECT_EQ(scriptRuns(), 0u);

  CertSyncResponse failing = answer({cert("site", "chain")});
  failing.PostIssueScript = "exit 3";
  const CertSyncResult later = applyCertSyncResponse(store, failing, kLocalServer, TimeLimits{}, failedRepair);
  EXPECT_TRUE(later.changed);
  ASSERT_TRUE(later.error.has_value());
  EXPECT_EQ(later.error->message, "certificate post-issue script failed: exit status 3");
}

}  // namespace
}  // namespace tolv
