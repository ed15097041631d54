// Runs real children through /bin/sh to check what the agent relies on: the
// whole output, the failure texts, descriptors that never leak across
// threads, and time bounds that return and leave no zombie behind.
#include "util/run_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tolv {
namespace {

std::string errorText(const RunResult& result) { return result.error ? result.error->message : "(none)"; }

// Every child of this process has been reaped.
bool noChildLeft() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

RunResult shell(const std::string& script, const RunOptions& options = {}) {
  return runTool("/bin/sh", {"-c", script}, options);
}

TEST(RunTool, CapturesOutputAndExitStatus) {
  const struct {
    std::string script;
    bool mergeStderr;
    std::string output, error;
  } cases[] = {
      {"echo one; echo two >&2; echo three", false, "one\nthree\n", "(none)"},
      {"echo one; echo two >&2; echo three", true, "one\ntwo\nthree\n", "(none)"},
      {"printf partial; exit 3", false, "partial", "exit status 3"},
      {"exit 255", false, "", "exit status 255"},
      {"echo before; kill -9 $$", false, "before\n", "signal: killed"},
      {"kill -TERM $$", false, "", "signal: terminated"},
      {"read line && echo \"got $line\" || echo eof", false, "eof\n", "(none)"},  // stdin is empty
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.mergeStderr = c.mergeStderr;
    const RunResult result = shell(c.script, options);
    EXPECT_EQ(result.output, c.output) << c.script;
    EXPECT_EQ(errorText(result), c.error) << c.script;
  }
  EXPECT_TRUE(noChildLeft());
}

TEST(RunTool, ReadsOutputLargerThanThePipeToItsEnd) {
  const RunResult result = runTool("head", {"-c", "1048576", "/dev/zero"});
  EXPECT_FALSE(result.error) << errorText(result);
  EXPECT_EQ(result.output, std::string(1048576, '\0'));
}

TEST(RunTool, ReportsProgramsThatCannotStart) {
  const struct {
    std::string program, error;
  } cases[] = {
      {"no-such-tool-tolv", "exec: \"no-such-tool-tolv\": executable file not found in $PATH"},
      {"/no/such/tool", "exec: \"/no/such/tool\": No such file or directory"},
      {"/tmp", "exec: \"/tmp\": Permission denied"},
  };
  for (const auto& c : cases) {
    const RunResult result = runTool(c.program, {});
    EXPECT_EQ(errorText(result), c.error);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_TRUE(noChildLeft());
}

TEST(RunTool, ExplicitEnvironmentKeepsTheLastEntryPerName) {
  RunOptions options;
  options.environment = std::vector<std::string>{"A=1", "B=x", "A=2", "EMPTY=", "B=y=z"};
  // env prints the list as the child got it; getenv in the child would take
  // the first of two entries.
  const RunResult result = runTool("env", {}, options);
  EXPECT_FALSE(result.error) << errorText(result);
  EXPECT_EQ(result.output, "A=2\nEMPTY=\nB=y=z\n");
}

TEST(RunTool, ChildGetsTheAgentEnvironmentByDefault) {
  const RunResult result = shell("printf %s \"$PATH\"");
  EXPECT_EQ(result.output, std::getenv("PATH"));
}

// The agent ignores SIGPIPE; its children must start with the default action.
TEST(RunTool, ChildDoesNotInheritIgnoredSigpipe) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const RunResult result = runTool("grep", {"^SigIgn:", "/proc/self/status"});
  ::sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_FALSE(result.error) << errorText(result);
  const auto mask = std::stoull(result.output.substr(result.output.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << result.output;
}

// A pipe end leaked into a child spawned by another thread at the same
// moment shows up among that child's descriptors (and in the agent keeps the
// other thread's read from ending while the child lives).
TEST(RunTool, ConcurrentRunsLeakNoDescriptorIntoChildren) {
  const RunResult alone = runTool("ls", {"/proc/self/fd"});
  ASSERT_FALSE(alone.error) << errorText(alone);

  RunOptions bounded;
  bounded.timeLimit = std::chrono::seconds(20);  // a hang fails instead of blocking the suite
  std::vector<std::string> differences[3];
  std::vector<std::thread> threads;
  for (auto& found : differences) {
    threads.emplace_back([&found, &alone, &bounded] {
      for (int i = 0; i < 60; ++i) {
        const RunResult result = runTool("ls", {"/proc/self/fd"}, bounded);
        if (result.error || result.output != alone.output) found.push_back(result.output + errorText(result));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& found : differences) EXPECT_TRUE(found.empty()) << found.front();
  EXPECT_TRUE(noChildLeft());
}

// A directory of fake programs, with PATH pointed at it for the test.
class RunToolLookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolv-lookpath-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    std::filesystem::create_directories(root + "/a");
    std::filesystem::create_directories(root + "/b/tool");  // a directory is no program
    writeFile(root + "/a/tool", 0644);                      // not executable
    writeFile(root + "/b/other", 0755);
    std::filesystem::create_directories(root + "/c-dir");
    writeFile(root + "/c-dir/tool", 0755);
    if (const char* path = std::getenv("PATH")) savedPath = path;
  }
  void TearDown() override {
    ::setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::remove_all(root);
  }
  static void writeFile(const std::string& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ::chmod(path.c_str(), mode);
  }

  std::string root;
  std::string savedPath;
};

TEST_F(RunToolLookPath, FindsTheFirstExecutableRegularFile) {
  // "@" stands for the fixture's directory.
  const struct {
    std::string path, program;
    std::optional<std::string> want;
  } cases[] = {
      {"@a:@b:@c-dir", "tool", "@c-dir/tool"},  // skips a non-executable file and a directory
      {"@a:@b", "tool", std::nullopt},
      {"@a:@b:@c-dir", "other", "@b/other"},
      {"@b:@c-dir", "missing", std::nullopt},
      {"@b", "", std::nullopt},
      {"", "@c-dir/tool", "@c-dir/tool"},  // a name with a slash ignores PATH
      {"@c-dir", "@a/tool", std::nullopt},
  };
  const auto expand = [this](const std::string& text) {
    std::string expanded;
    for (const char c : text) expanded += c == '@' ? root + "/" : std::string(1, c);
    return expanded;
  };
  for (const auto& c : cases) {
    ::setenv("PATH", expand(c.path).c_str(), 1);
    const auto want = c.want ? std::optional(expand(*c.want)) : std::nullopt;
    EXPECT_EQ(lookPath(expand(c.program)), want) << c.path << " " << c.program;
  }
}

TEST_F(RunToolLookPath, EmptyPathElementMeansTheCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root + "/c-dir");
  ::setenv("PATH", (root + "/a:").c_str(), 1);
  const auto found = lookPath("tool");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, "./tool");
}

}  // namespace
}  // namespace tolv
