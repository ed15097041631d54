// The file layer against a real directory: what each read refuses, the
// errors' wording, and that nothing below an open directory goes through a
// link.
#include "util/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "util/fd_guard.h"
#include "util/temp_dir.h"

namespace tolv {
namespace {

bool isOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

using FilesTest = testing::TempDir;
using testing::permissionsOf;

TEST(FdGuard, ClosesOnceWhenItsLastOwnerEnds) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FdGuard writeEnd(ends[1]);
  {
    FdGuard readEnd(ends[0]);
    FdGuard moved(std::move(readEnd));
    EXPECT_EQ(readEnd.fd, -1);
    EXPECT_TRUE(isOpenDescriptor(ends[0]));
  }
  EXPECT_FALSE(isOpenDescriptor(ends[0]));
  EXPECT_EQ(writeEnd.closeNow(), 0);
  EXPECT_FALSE(isOpenDescriptor(ends[1]));
  EXPECT_EQ(writeEnd.closeNow(), 0) << "a second close must not reach another descriptor";
}

TEST_F(FilesTest, SmallRegularFileReadsTextAndTellsWhatElseStoodThere) {
  put("small", "0123456789");
  put("bound", std::string(16, 'x'));
  put("over", std::string(17, 'x'));
  put("empty", "");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);  // no writer: a blocking open would wait for ever
  std::filesystem::create_symlink(path("small"), path("link"));
  std::filesystem::create_symlink("/dev/zero", path("device"));
  std::filesystem::create_directory(path("folder"));
  const struct {
    const char* name;
    SmallFileKind kind;
    std::string text;
  } cases[] = {
      {"small", SmallFileKind::Text, "0123456789"},
      {"bound", SmallFileKind::Text, std::string(16, 'x')},
      {"empty", SmallFileKind::Text, ""},
      {"link", SmallFileKind::Text, "0123456789"},  // the path form follows links
      {"over", SmallFileKind::TooLarge, ""},
      {"fifo", SmallFileKind::NotRegular, ""},
      {"device", SmallFileKind::NotRegular, ""},
      {"folder", SmallFileKind::NotRegular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readSmallRegularFile(path(c.name), 16);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->text, c.text);
  }
  const auto missing = readSmallRegularFile(path("missing"), 16);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path("missing") + ": no such file or directory");

  // Inside an open directory a link is never followed.
  const OpenDirectory dir = opened("");
  const auto viaLink = readSmallRegularFileIn(dir, "link", 16);
  ASSERT_FALSE(viaLink.has_value());
  EXPECT_EQ(viaLink.error().message, "open " + path("link") + ": too many levels of symbolic links");
  const auto fifo = readSmallRegularFileIn(dir, "fifo", 16);
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->kind, SmallFileKind::NotRegular);
}

TEST_F(FilesTest, ListingGivesEachEntryWithItsStoredType) {
  put("dir/file", "x");
  std::filesystem::create_directory(path("dir/sub"));
  std::filesystem::create_directory_symlink(path("dir/sub"), path("dir/sub-link"));
  for (const bool viaOpenDirectory : {false, true}) {
    SCOPED_TRACE(viaOpenDirectory ? "listDirectoryIn" : "listDirectory");
    auto entries = viaOpenDirectory ? listDirectoryIn(opened("dir")) : listDirectory(path("dir"));
    ASSERT_TRUE(entries.has_value()) << entries.error().message;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].name, "file");
    EXPECT_FALSE((*entries)[0].isDirectory);
    EXPECT_EQ((*entries)[1].name, "sub");
    EXPECT_TRUE((*entries)[1].isDirectory);
    EXPECT_EQ((*entries)[2].name, "sub-link");
    EXPECT_FALSE((*entries)[2].isDirectory);
  }
  const auto missing = listDirectory(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + path("missing") + ": no such file or directory");
  const auto file = listDirectory(path("dir/file"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().message, "open " + path("dir/file") + ": not a directory");
}

TEST_F(FilesTest, StatusTellsKindsAndReportsMissingAsAValue) {
  put("dir/file", "12345", 0640);
  std::filesystem::create_directory(path("dir/sub"));
  std::filesystem::create_symlink(path("dir/file"), path("dir/link"));
  ASSERT_EQ(::mkfifo(path("dir/fifo").c_str(), 0600), 0);
  const OpenDirectory dir = opened("dir");
  const struct {
    const char* name;
    EntryKind kind;
  } cases[] = {
      {"file", EntryKind::RegularFile}, {"sub", EntryKind::Directory}, {"link", EntryKind::Link},
      {"fifo", EntryKind::Other},       {"missing", EntryKind::Missing},
  };
  for (const auto& c : cases) {
    const auto status = statIn(dir, c.name);
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->kind, c.kind) << c.name;
  }
  const auto file = statIn(dir, "file");
  EXPECT_EQ(file->mode, 0640u);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->uid, ::geteuid());
  const auto below = statIn(dir, "file/x");
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error().message, "stat " + path("dir/file/x") + ": not a directory");

  EXPECT_EQ(pathExists(path("dir/link")), true);
  EXPECT_EQ(pathExists(path("dir/missing")), false);
  const auto exists = pathExists(path("dir/file/x"));
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message, "stat " + path("dir/file/x") + ": not a directory");
}

TEST_F(FilesTest, DirectoriesAreMadeWithTheirModeAndNeverThroughALink) {
  const auto made = makeDirectories(path("a/b/c"), 0750);
  ASSERT_TRUE(made.has_value()) << made.error().message;
  EXPECT_TRUE(made->isOpen());
  EXPECT_EQ(made->path, path("a/b/c"));
  EXPECT_EQ(permissionsOf(path("a/b")), 0750u);
  EXPECT_EQ(permissionsOf(path("a/b/c")), 0750u);
  EXPECT_TRUE(makeDirectories(path("a/b/c"), 0700).has_value()) << "an existing directory is opened";

  put("file", "x");
  const auto blocked = makeDirectories(path("file/sub"), 0755);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "mkdir " + path("file") + ": not a directory");

  std::filesystem::create_directory(path("outside"));
  std::filesystem::create_directory_symlink(path("outside"), path("a/linked"));
  put("a/plain", "x");
  const OpenDirectory a = opened("a");
  for (const char* name : {"linked", "plain"}) {
    const auto sub = makeSubdirectory(a, name, 0755);
    ASSERT_FALSE(sub.has_value()) << name;
    EXPECT_EQ(sub.error().message, "mkdir " + path(std::string("a/") + name) + ": not a directory");
    const auto opened = openSubdirectory(a, name);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error().message, "open " + path(std::string("a/") + name) + ": not a directory");
  }
  const auto created = makeSubdirectory(a, "new", 0700);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->path, path("a/new"));
  EXPECT_EQ(permissionsOf(path("a/new")), 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(path("outside")));
}

TEST_F(FilesTest, NewFileIsWrittenWholeWithTheModeAskedOrItsOwnersOrNotAtAll) {
  std::filesystem::create_directory(path("dir"));
  const OpenDirectory dir = opened("dir");
  EXPECT_FALSE(writeNewFileIn(dir, "plain", "text", 0640, std::nullopt, "the plain file").has_value());
  EXPECT_EQ(permissionsOf(path("dir/plain")), 0640u);

  const FileOwner owner{::geteuid(), ::getegid(), 0604};
  EXPECT_FALSE(writeNewFileIn(dir, "owned", "text", 0600, owner, "the owned file").has_value());
  EXPECT_EQ(permissionsOf(path("dir/owned")), 0604u);

  // It must not exist: an existing file is neither truncated nor replaced.
  const auto again = writeNewFileIn(dir, "plain", "other", 0600, std::nullopt, "the plain file");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->message, "open the plain file: file exists");
  EXPECT_EQ(readFile(path("dir/plain")), "text");

  std::filesystem::create_symlink(path("elsewhere"), path("dir/link"));
  const auto viaLink = writeNewFileIn(dir, "link", "text", 0600, std::nullopt, "the link");
  ASSERT_TRUE(viaLink.has_value());
  EXPECT_EQ(viaLink->message, "open the link: file exists");
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere")));
}

TEST_F(FilesTest, EmptyFileAndRemovalsTouchOnlyTheirName) {
  put("dir/kept", "already there");
  put("dir/tree/a/b", "x");
  std::filesystem::create_directory(path("outside"));
  put("outside/target", "not ours");
  std::filesystem::create_directory_symlink(path("outside"), path("dir/tree/a/escape"));
  const OpenDirectory dir = opened("dir");

  EXPECT_FALSE(createFlushedEmptyFileIn(dir, "mark").has_value());
  EXPECT_EQ(readFile(path("dir/mark")), "");
  EXPECT_EQ(permissionsOf(path("dir/mark")), 0600u);
  EXPECT_FALSE(createFlushedEmptyFileIn(dir, "kept").has_value());
  EXPECT_EQ(readFile(path("dir/kept")), "already there");

  EXPECT_FALSE(removeFileIn(dir, "missing").has_value());
  const auto directory = removeFileIn(dir, "tree");
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ(directory->message, "remove " + path("dir/tree") + ": is a directory");

  EXPECT_EQ(removeTreeIn(dir, "tree"), true);
  EXPECT_FALSE(std::filesystem::exists(path("dir/tree")));
  EXPECT_EQ(readFile(path("outside/target")), "not ours");
  EXPECT_EQ(removeTreeIn(dir, "tree"), false);
  EXPECT_FALSE(syncDirectory(dir).has_value());
}

TEST(WriteAll, WritesEverythingOrNamesTheSubject) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FdGuard readEnd(ends[0]);
  FdGuard writeEnd(ends[1]);
  EXPECT_FALSE(writeAll(writeEnd.fd, std::string(1000, 'x'), "the pipe").has_value());
  char buffer[2000];
  EXPECT_EQ(::read(readEnd.fd, buffer, sizeof buffer), 1000);

  const auto wrongEnd = writeAll(readEnd.fd, "x", "the pipe");
  ASSERT_TRUE(wrongEnd.has_value());
  EXPECT_EQ(wrongEnd->message, "write the pipe: bad file descriptor");
}

}  // namespace
}  // namespace tolv
