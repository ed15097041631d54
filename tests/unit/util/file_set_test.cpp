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

#include "util/temp_dir.h"
#include "util/update_crash_states.h"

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

class FileSetTest : public testing::TempDir {
 protected:
  // A hook that counts its calls and can be told to fail.
  BeforeVisibleChange counting() {
    return [this]() -> std::optional<Error> {
      ++hookCalls_;
      if (hookFails_) return Error{"hook refused"};
      return std::nullopt;
    };
  }

  int hookCalls_ = 0;
  bool hookFails_ = false;
};

// Only a regular file at a .tolv-old name is ever put back, and a file of the
// set itself is never deleted.
TEST_F(FileSetTest, EveryStepAnUpdateCanBeCutShortAtIsRepairedToAWholeSet) {
  using enum testing::PairAfter;
  const std::string dir = path("site");
  const auto at = [&](const std::string& name) { return dir + "/" + name; };
  for (const testing::CrashState& c : testing::crashStates()) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(dir);
    put("site/operator.pem", "kept by the operator");
    put("outside/planted.pem", "not ours");
    ASSERT_TRUE(testing::leaveCrashState(dir, c, kChain, kKey, path("outside/planted.pem")));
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
      EXPECT_EQ(testing::permissionsOf(at("privkey.pem")), 0600u);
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
  EXPECT_EQ(testing::permissionsOf(path("site/fullchain.pem")), 0600u);
  EXPECT_EQ(testing::permissionsOf(path("site/privkey.pem")), 0640u);
  EXPECT_EQ(namesIn(path("site")), (std::vector<std::string>{"escape", "fullchain.pem", "notes", "privkey.pem"}));

  const FileSetChange afresh = replaceFileSet(dir, pair, ReplaceMode::Afresh, counting());
  EXPECT_TRUE(afresh.changed);
  EXPECT_FALSE(afresh.error.has_value());
  EXPECT_EQ(testing::permissionsOf(path("site/fullchain.pem")), 0644u);
  EXPECT_EQ(testing::permissionsOf(path("site/privkey.pem")), 0600u);
  EXPECT_EQ(namesIn(path("site")), (std::vector<std::string>{"fullchain.pem", "privkey.pem"}));
  EXPECT_EQ(readFile(path("outside/target.pem")), "not ours");
}

}  // namespace
}  // namespace tolv
