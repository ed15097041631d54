// A file set against a real directory: every state a crash can leave an
// update in is repaired to a whole set, the hook runs before anything a
// reader sees, and a replacement keeps or resets what it was asked to.
#include "util/file_set.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace tolv {
namespace {

const std::string kChain = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
constexpr std::string_view kPair[] = {"fullchain.pem", "privkey.pem"};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class FileSetTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  std::string path(std::string_view relative) const { return scratch_.path(relative); }
  void put(std::string_view relative, std::string_view text, mode_t mode = 0644) const {
    scratch_.write(relative, text, mode);
  }
  OpenDirectory opened(std::string_view relative) const {
    auto dir = openDirectory(path(relative));
    EXPECT_TRUE(dir.has_value());
    return dir ? std::move(*dir) : OpenDirectory{};
  }

  // A hook that counts its calls and can be told to fail.
  BeforeVisibleChange counting() {
    return [this]() -> std::optional<Error> {
      ++hookCalls_;
      if (hookFails_) return Error{"hook refused"};
      return std::nullopt;
    };
  }

  ScratchDir scratch_{"file-set"};
  int hookCalls_ = 0;
  bool hookFails_ = false;

 private:
  mode_t oldMask_ = 0;
};

// What a crash can leave at each step of an update, built by hand: every
// existing file first gets its .tolv-old name (a hard link), then the new
// texts are written in full (.tolv-new), then the chain and then the key are
// renamed into place, then the .tolv-old names are removed. Beside them, what
// someone else may have done to those names meanwhile: an old file deleted as
// a "stale copy", a link, a FIFO or a directory put there. Only a regular
// file at a .tolv-old name is ever put back, and a file of the set itself is
// never deleted.
TEST_F(FileSetTest, EveryStepAnUpdateCanBeCutShortAtIsRepairedToAWholeSet) {
  enum Pair { Old, New, Absent };
  const struct {
    std::string step;
    bool oldPair;  // the files existed before the update
    std::vector<std::string> actions;
    Pair after;
    bool changed;  // a file a reader sees was put back or moved into place
  } cases[] = {
      {"chain kept", true, {"keep chain"}, Old, false},
      {"both kept", true, {"keep chain", "keep key"}, Old, false},
      {"new chain half written", true, {"keep chain", "keep key", "half chain"}, Old, false},
      {"new key half written", true, {"keep chain", "keep key", "new chain", "half key"}, Old, false},
      {"both new texts written", true, {"keep chain", "keep key", "new chain", "new key"}, Old, false},
      {"chain in place", true, {"keep chain", "keep key", "new chain", "new key", "place chain"}, Old, true},
      {"key in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "place key"}, New, false},
      {"one old name removed", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "place key", "drop old chain"}, New,
       false},
      // A power cut may keep a later rename and lose an earlier one.
      {"key in place before the chain", true,
       {"keep chain", "keep key", "new chain", "new key", "place key"}, Old, true},
      // An undo cut short: the old chain linked back to its .tolv-new name.
      {"undo half done", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "relink old chain"}, Old, true},
      {"new files, texts written", false, {"new chain", "new key"}, Absent, false},
      // Nothing proves the chain the update's own, so the update is finished.
      {"new files, chain in place", false, {"new chain", "new key", "place chain"}, New, true},
      {"key's old name deleted, new chain written", true, {"keep chain", "new chain"}, Old, false},
      {"key's old name deleted, both new texts written", true,
       {"keep chain", "keep key", "new chain", "new key", "drop old key"}, Old, false},
      {"key's old name deleted, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old key"}, Old, true},
      {"chain's old name deleted, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old chain"}, New, true},
      {"link at the chain's old name, chain in place", true,
       {"keep chain", "keep key", "new chain", "new key", "place chain", "drop old chain", "link old chain"}, New,
       true},
      {"link at the key's new name, chain in place", true,
       {"keep chain", "keep key", "new chain", "place chain", "link new key"}, Old, true},
      {"FIFO at the chain's new name", true, {"fifo new chain"}, Old, false},
      {"directory at the key's old name", true, {"keep chain", "dir old key"}, Old, false},
      {"directory at the chain's new name, key's old name deleted", true, {"dir new chain"}, Old, false},
  };
  const std::string dir = path("site");
  const auto at = [&](const std::string& name) { return dir + "/" + name; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put("site/operator.pem", "kept by the operator");
    put("outside/planted.pem", "not ours");
    if (c.oldPair) {
      put("site/fullchain.pem", "old chain");
      put("site/privkey.pem", "old key", 0600);
    }
    const auto link = [&](const char* from, const char* to) { return ::link(at(from).c_str(), at(to).c_str()); };
    const auto move = [&](const char* from, const char* to) { return ::rename(at(from).c_str(), at(to).c_str()); };
    for (const std::string& action : c.actions) {
      int failed = 0;
      if (action == "keep chain") failed = link("fullchain.pem", ".fullchain.pem.tolv-old");
      if (action == "keep key") failed = link("privkey.pem", ".privkey.pem.tolv-old");
      if (action == "half chain") put("site/.fullchain.pem.tolv-new", "new ch");
      if (action == "new chain") put("site/.fullchain.pem.tolv-new", kChain);
      if (action == "half key") put("site/.privkey.pem.tolv-new", "new", 0600);
      if (action == "new key") put("site/.privkey.pem.tolv-new", kKey, 0600);
      if (action == "place chain") failed = move(".fullchain.pem.tolv-new", "fullchain.pem");
      if (action == "place key") failed = move(".privkey.pem.tolv-new", "privkey.pem");
      if (action == "drop old chain") failed = ::unlink(at(".fullchain.pem.tolv-old").c_str());
      if (action == "relink old chain") failed = link(".fullchain.pem.tolv-old", ".fullchain.pem.tolv-new");
      if (action == "drop old key") failed = ::unlink(at(".privkey.pem.tolv-old").c_str());
      if (action == "link old chain") failed = ::symlink(path("outside/planted.pem").c_str(), at(".fullchain.pem.tolv-old").c_str());
      if (action == "link new key") failed = ::symlink(path("outside/planted.pem").c_str(), at(".privkey.pem.tolv-new").c_str());
      if (action == "fifo new chain") failed = ::mkfifo(at(".fullchain.pem.tolv-new").c_str(), 0644);
      if (action == "dir old key") put("site/.privkey.pem.tolv-old/inside", "x");
      if (action == "dir new chain") put("site/.fullchain.pem.tolv-new/inside", "x");
      ASSERT_EQ(failed, 0) << action;
    }
    const OpenDirectory folder = opened("site");
    EXPECT_TRUE(fileSetUpdateInterrupted(folder, kPair));

    hookCalls_ = 0;
    const FileSetChange repair = repairFileSet(folder, kPair, counting());
    EXPECT_FALSE(repair.error.has_value()) << repair.error->message;
    EXPECT_EQ(repair.changed, c.changed);
    EXPECT_EQ(hookCalls_ > 0, c.changed) << "the hook runs before a change a reader sees, and only then";
    EXPECT_FALSE(fileSetUpdateInterrupted(folder, kPair));
    EXPECT_EQ(readFile(path("outside/planted.pem")), "not ours");
    const std::vector<std::string> operatorOnly = {"operator.pem"};
    const std::vector<std::string> withPair = {"fullchain.pem", "operator.pem", "privkey.pem"};
    EXPECT_EQ(namesIn(dir), c.after == Absent ? operatorOnly : withPair);
    if (c.after != Absent) {
      EXPECT_EQ(readFile(at("fullchain.pem")), c.after == Old ? "old chain" : kChain);
      EXPECT_EQ(readFile(at("privkey.pem")), c.after == Old ? "old key" : kKey);
      EXPECT_EQ(permissionsOf(at("privkey.pem")), 0600u);
    }

    // The next update starts from the repaired folder.
    const NewFile pair[] = {{"fullchain.pem", "next chain", 0644}, {"privkey.pem", "next key", 0600}};
    const FileSetChange next = replaceFileSet(folder, pair, ReplaceMode::KeepAttributes, counting());
    EXPECT_FALSE(next.error.has_value());
    EXPECT_TRUE(next.changed);
    EXPECT_EQ(namesIn(dir), withPair);
    EXPECT_EQ(readFile(at("privkey.pem")), "next key");
  }
}

// The set's order is the order of its renames, however many files it has:
// with two of three placed and old files kept, the old set comes back.
TEST_F(FileSetTest, ALargerSetIsRepairedTheSameWay) {
  constexpr std::string_view kThree[] = {"a", "b", "c"};
  for (const char* name : {"a", "b", "c"}) {
    put(std::string("set/") + name, std::string("old ") + name);
    ASSERT_EQ(::link(path(std::string("set/") + name).c_str(), path(std::string("set/.") + name + ".tolv-old").c_str()),
              0);
  }
  for (const char* name : {"a", "b"}) put(std::string("set/") + name + ".placed", std::string("new ") + name);
  ASSERT_EQ(::rename(path("set/a.placed").c_str(), path("set/a").c_str()), 0);
  ASSERT_EQ(::rename(path("set/b.placed").c_str(), path("set/b").c_str()), 0);
  put("set/.c.tolv-new", "new c");

  const OpenDirectory dir = opened("set");
  EXPECT_TRUE(fileSetUpdateInterrupted(dir, kThree));
  const FileSetChange repair = repairFileSet(dir, kThree, counting());
  EXPECT_FALSE(repair.error.has_value());
  EXPECT_TRUE(repair.changed);
  EXPECT_EQ(namesIn(path("set")), (std::vector<std::string>{"a", "b", "c"}));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(readFile(path(std::string("set/") + name)), std::string("old ") + name);
}

TEST_F(FileSetTest, TheHookRunsOnceTheNewTextsAreWholeAndItsRefusalChangesNothing) {
  put("site/fullchain.pem", "old chain");
  put("site/privkey.pem", "old key", 0600);
  const OpenDirectory dir = opened("site");
  const NewFile pair[] = {{"fullchain.pem", kChain, 0644}, {"privkey.pem", kKey, 0600}};

  std::vector<std::string> seen;
  const FileSetChange done = replaceFileSet(dir, pair, ReplaceMode::KeepAttributes, [&]() -> std::optional<Error> {
    seen = namesIn(path("site"));
    EXPECT_EQ(readFile(path("site/fullchain.pem")), "old chain");
    EXPECT_EQ(readFile(path("site/.privkey.pem.tolv-new")), kKey);
    return std::nullopt;
  });
  EXPECT_TRUE(done.changed);
  EXPECT_FALSE(done.error.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{".fullchain.pem.tolv-new", ".fullchain.pem.tolv-old",
                                            ".privkey.pem.tolv-new", ".privkey.pem.tolv-old", "fullchain.pem",
                                            "privkey.pem"}));
  EXPECT_EQ(readFile(path("site/fullchain.pem")), kChain);

  hookFails_ = true;
  const NewFile other[] = {{"fullchain.pem", "other chain", 0644}, {"privkey.pem", "other key", 0600}};
  const FileSetChange refused = replaceFileSet(dir, other, ReplaceMode::KeepAttributes, counting());
  EXPECT_FALSE(refused.changed);
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->message, "hook refused");
  EXPECT_EQ(readFile(path("site/fullchain.pem")), kChain);
  EXPECT_EQ(readFile(path("site/privkey.pem")), kKey);
  EXPECT_EQ(namesIn(path("site")), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
}

TEST_F(FileSetTest, AfreshResetsModesAndRemovesEverythingElseButNothingOutside) {
  put("site/fullchain.pem", "old chain", 0600);
  put("site/privkey.pem", "old key", 0640);
  put("site/notes/inside.txt", "x");
  put("outside/target.pem", "not ours");
  std::filesystem::create_directory_symlink(path("outside"), path("site/escape"));
  const OpenDirectory dir = opened("site");
  const NewFile pair[] = {{"fullchain.pem", kChain, 0644}, {"privkey.pem", kKey, 0600}};

  const FileSetChange kept = replaceFileSet(dir, pair, ReplaceMode::KeepAttributes, counting());
  EXPECT_TRUE(kept.changed);
  EXPECT_EQ(permissionsOf(path("site/fullchain.pem")), 0600u);
  EXPECT_EQ(permissionsOf(path("site/privkey.pem")), 0640u);
  EXPECT_EQ(namesIn(path("site")), (std::vector<std::string>{"escape", "fullchain.pem", "notes", "privkey.pem"}));

  const FileSetChange afresh = replaceFileSet(dir, pair, ReplaceMode::Afresh, counting());
  EXPECT_TRUE(afresh.changed);
  EXPECT_FALSE(afresh.error.has_value());
  EXPECT_EQ(permissionsOf(path("site/fullchain.pem")), 0644u);
  EXPECT_EQ(permissionsOf(path("site/privkey.pem")), 0600u);
  EXPECT_EQ(namesIn(path("site")), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
  EXPECT_EQ(readFile(path("outside/target.pem")), "not ours");
}

}  // namespace
}  // namespace tolv
