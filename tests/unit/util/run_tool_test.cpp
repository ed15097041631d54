// Runs real children through /bin/sh to check what the agent relies on: the
// whole output within its bound, the failure texts, no descriptor of ours in
// a child, and time bounds that return and leave no zombie behind.
#include "util/run_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "util/stop.h"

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
      // A background job that ends within the grace is captured whole.
      {"(sleep 0.3; echo late) & echo early", false, "early\nlate\n", "(none)"},
      {"read line && echo \"got $line\" || echo eof", false, "eof\n", "(none)"},  // stdin is empty
      // The output ends well before the exit, whose status still counts.
      {"echo done; exec >&- 2>&-; sleep 0.2; exit 4", true, "done\n", "exit status 4"},
      {"echo done; exec >&-; exit 5", false, "done\n", "exit status 5"},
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

// The pipe gets other descriptor numbers when the caller holds more of them
// open; every run still writes to its own pipe, with stderr as asked.
TEST(RunTool, FollowsThePipeToWhateverDescriptorItGets) {
  std::vector<int> held;
  for (int round = 0; round < 6; ++round) {
    const bool merge = round >= 3;
    RunOptions options;
    options.mergeStderr = merge;
    const RunResult result = shell("echo out; echo err >&2", options);
    EXPECT_EQ(result.output, merge ? "out\nerr\n" : "out\n") << "round " << round;
    if (round % 3 == 1) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  for (const int fd : held) ::close(fd);
  EXPECT_EQ(shell("echo last").output, "last\n");
}

TEST(RunTool, BoundsTheCapturedOutput) {
  const struct {
    std::string script;
    std::optional<std::size_t> kept;
    std::size_t outputSize;
    std::uint64_t dropped;
    std::string error;
  } cases[] = {
      {"head -c 1048576 /dev/zero", std::nullopt, 1048576, 0, "(none)"},  // larger than the pipe
      {"head -c 16777216 /dev/zero", std::nullopt, kMaxToolOutput, 0, "(none)"},
      // Past the bound the run is ended and its output dropped.
      {"head -c 16777217 /dev/zero", std::nullopt, 0, 0, "/bin/sh: output exceeded 16 MiB"},
      {"exec yes", std::nullopt, 0, 0, "/bin/sh: output exceeded 16 MiB"},
      // With a kept size the rest is read to its end and counted.
      {"head -c 1000000 /dev/zero; exit 4", 1000, 1000, 999000, "exit status 4"},
      {"printf abc", 1000, 3, 0, "(none)"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.keptOutput = c.kept;
    const RunResult result = shell(c.script, options);
    EXPECT_EQ(result.output.size(), c.outputSize) << c.script;
    EXPECT_EQ(result.droppedBytes, c.dropped) << c.script;
    EXPECT_EQ(errorText(result), c.error) << c.script;
  }
  EXPECT_TRUE(noChildLeft());
}

TEST(RunTool, ReportsProgramsThatCannotStart) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "qemu-user runs glibc's CLONE_VM|CLONE_VFORK spawn as a plain fork, so the "
                    "child's exec error is lost and only exit status 127 arrives";
  }
  const struct {
    std::string program, error;
  } cases[] = {
      {"no-such-tool-tolv", "exec no-such-tool-tolv: executable file not found in $PATH"},
      {"/no/such/tool", "exec /no/such/tool: no such file or directory"},
      {"/tmp", "exec /tmp: permission denied"},
  };
  for (const auto& c : cases) {
    const RunResult result = runTool(c.program, {});
    EXPECT_EQ(errorText(result), c.error);
    EXPECT_EQ(result.output, "");
  }
  EXPECT_TRUE(noChildLeft());
}

TEST(RunTool, EnvironmentOverridesReplaceInheritedEntries) {
  const ScopedEnv env(EnvValues{{"TOLV_TEST_A", "inherited"}});
  RunOptions options;
  options.environmentOverrides = {"TOLV_TEST_A=1", "TOLV_TEST_B=x", "TOLV_TEST_A=2", "TOLV_TEST_EMPTY=",
                                  "TOLV_TEST_B=y=z"};
  // env prints the list as the child got it; getenv in the child would take
  // the first of two entries.
  const RunResult result = runTool("env", {}, options);
  EXPECT_FALSE(result.error) << errorText(result);
  EXPECT_TRUE(result.output.ends_with("\nTOLV_TEST_A=2\nTOLV_TEST_EMPTY=\nTOLV_TEST_B=y=z\n"))
      << result.output;
  EXPECT_EQ(result.output.find("TOLV_TEST_A=inherited"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("\nPATH="), std::string::npos) << result.output;
}

// exec would cut the text at the NUL: the child would run something else.
TEST(RunTool, RefusesATextHoldingANulByte) {
  const std::string cut("echo cut\0; exit 0", 17);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> overrides;
  } cases[] = {
      {{"-c", cut}, {}},
      {{"-c", "echo ran"}, {std::string("X=a\0b", 5)}},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.environmentOverrides = c.overrides;
    const RunResult result = runTool("sh", c.args, options);
    EXPECT_EQ(errorText(result), "exec sh: invalid argument");
    EXPECT_EQ(result.output, "");
  }
}

TEST(RunTool, ChildGetsTheAgentEnvironmentByDefault) {
  const RunResult result = shell("printf %s \"$PATH\"");
  EXPECT_EQ(result.output, std::getenv("PATH"));
}

// The signal mask and the dispositions the child starts with: nothing
// blocked even where the spawning thread blocks signals, SIGPIPE (which the
// agent ignores) back to the default action, other ignored signals left
// ignored, as exec leaves them.
TEST(RunTool, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {}, previousPipe {}, previousHup {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &previousHup), 0);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  const RunResult result = runTool("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  sigset_t afterRun;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &afterRun), 0);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::sigaction(SIGHUP, &previousHup, nullptr);

  ASSERT_FALSE(result.error) << errorText(result);
  const auto maskAfter = [&](std::string_view label) {
    const auto at = result.output.find(label);
    return at == std::string::npos ? ~0ULL : std::stoull(result.output.substr(at + label.size()), nullptr, 16);
  };
  const auto bit = [](int signal) { return 1ULL << (signal - 1); };
  EXPECT_EQ(maskAfter("SigBlk:"), 0u) << result.output;
  EXPECT_EQ(maskAfter("SigIgn:") & bit(SIGPIPE), 0u) << result.output;
  EXPECT_NE(maskAfter("SigIgn:") & bit(SIGHUP), 0u) << result.output;
  // The calling thread blocks everything while the child starts, then gets
  // its own mask back.
  EXPECT_EQ(sigismember(&afterRun, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&afterRun, SIGINT), sigismember(&previousMask, SIGINT));
}

// Whatever the agent holds open without close-on-exec (libcurl's sockets, a
// library's files) stays out of the child: it sees 0-2, and ls its own
// directory descriptor 3.
TEST(RunTool, ChildSeesOnlyStandardDescriptors) {
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  for (const bool merge : {false, true}) {
    RunOptions options;
    options.mergeStderr = merge;
    const RunResult result = runTool("ls", {"/proc/self/fd"}, options);
    EXPECT_EQ(result.output, "0\n1\n2\n3\n") << errorText(result);
  }
  ::close(file);
  ::close(socket);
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

// A process that is gone or only waits to be reaped by its new parent.
bool hasDied(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

bool diesWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!hasDied(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The bounds are wide enough that a loaded machine has started the program
// and let it print well inside them; the checks on the run's length guard
// against a hang (an unended run lasts the 1000 s of its sleep).
TEST(RunTool, TimeLimitEndsTheRunAndReapsTheChild) {
  using std::chrono::milliseconds;
  const struct {
    std::string program;
    std::vector<std::string> args;
    milliseconds limit;
    std::string error;
    bool printsGrandchild;  // the first output line is the pid of a grandchild
  } cases[] = {
      {"sleep", {"1000"}, milliseconds(300), "sleep: timed out after 0.3 s", false},
      // The output ends, the child does not.
      {"/bin/sh", {"-c", "exec >&-; sleep 1000"}, milliseconds(300), "/bin/sh: timed out after 0.3 s", false},
      // The whole process group is killed, not only the child.
      {"/bin/sh", {"-c", "sleep 1000 & echo $!; wait"}, milliseconds(2000), "/bin/sh: timed out after 2 s", true},
      {"/bin/sh", {"-c", "printf ok; exit 2"}, milliseconds(30000), "exit status 2", false},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.timeLimit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = runTool(c.program, c.args, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << c.args.back();
    EXPECT_EQ(errorText(result), c.error) << c.args.back();
    EXPECT_TRUE(noChildLeft()) << c.args.back();
    if (c.printsGrandchild) {
      EXPECT_TRUE(diesWithin(std::stoi(result.output), std::chrono::seconds(60))) << result.output;
    }
  }
  RunOptions options;
  options.timeLimit = std::chrono::seconds(30);
  EXPECT_EQ(shell("printf ok; exit 2", options).output, "ok");
}

// A program that starts a service in the background and exits: the run ends
// a grace after the exit (or at the time bound, if sooner) with the program's
// own status, and the service, which still holds the output, keeps running.
TEST(RunTool, BackgroundProcessHoldingTheOutputIsLeftRunning) {
  const struct {
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::string error;
  } cases[] = {
      {"sleep 1000 & echo $!", std::nullopt, "(none)"},
      {"sleep 1000 & echo $!; exit 3", std::chrono::seconds(30), "exit status 3"},
      {"sleep 1000 & echo $!", std::chrono::milliseconds(1000), "(none)"},
      // Outside the process group as well.
      {"setsid sh -c 'echo $$; exec sleep 1000' &", std::chrono::seconds(30), "(none)"},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.timeLimit = c.limit;
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = shell(c.script, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(errorText(result), c.error) << c.script;
    EXPECT_LT(took, std::chrono::seconds(60)) << c.script;
    EXPECT_GE(took, std::min(c.limit.value_or(kOutputGrace), kOutputGrace)) << c.script;
    EXPECT_TRUE(noChildLeft()) << c.script;
    const pid_t background = std::stoi(result.output);
    EXPECT_FALSE(hasDied(background)) << c.script;
    ::kill(background, SIGKILL);
  }
}

// Once the grace is over nobody reads the output any more: a background
// process that writes to it later dies of SIGPIPE, or gets EPIPE where it
// ignores that signal.
TEST(RunTool, BackgroundProcessWritingAfterTheGraceGetsABrokenPipe) {
  const ScratchDir scratch{"tolv-broken-pipe"};
  const struct {
    std::string writer;  // runs 4 s after the program has exited, 2 s after the grace
    bool killed;
  } cases[] = {
      {"echo late; touch '@'", true},
      {"trap '' PIPE; echo late || touch '@'", false},
  };
  for (const auto& c : cases) {
    const std::string marker = scratch.path(c.killed ? "killed" : "ignored");
    std::string writer = c.writer;
    writer.replace(writer.find('@'), 1, marker);
    const RunResult result = shell("(sleep 4; " + writer + ") & echo $!");
    ASSERT_FALSE(result.error) << errorText(result);
    EXPECT_TRUE(diesWithin(std::stoi(result.output), std::chrono::seconds(60))) << c.writer;
    EXPECT_EQ(std::filesystem::exists(marker), !c.killed) << c.writer;
  }
}

// Makes one system call fail with err in this process and its children: ENOSYS
// as on a kernel from before it, EPERM as under a container's seccomp filter.
// Returns false when the filter could not be set.
bool withoutSystemCall(long number, int err = ENOSYS) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// pidfd_open came with Linux 5.3.
bool withoutPidfd() {
  return withoutSystemCall(SYS_pidfd_open) && ::syscall(SYS_pidfd_open, ::getpid(), 0) < 0 && errno == ENOSYS;
}

// Without pidfds the runner watches a child whose output has ended, or that
// runs past the moment it would make one, through naps: same outputs, same
// statuses, same time bound, no zombie. Exits 0 when every case held.
[[noreturn]] void runCasesWithoutPidfd() {
  if (!withoutPidfd()) {
    std::fputs("could not take pidfd_open away\n", stderr);
    std::_Exit(2);
  }
  const struct {
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::string output, error;
  } cases[] = {
      {"echo done; exec >&-; sleep 0.2; exit 4", std::nullopt, "done\n", "exit status 4"},
      {"sleep 0.1; echo late", std::nullopt, "late\n", "(none)"},
      {"echo early; exec >&-; sleep 1000", std::chrono::milliseconds(300), "early\n",
       "/bin/sh: timed out after 0.3 s"},
      // The exit is seen while a background process holds the output.
      {"sleep 3 & echo early", std::nullopt, "early\n", "(none)"},
  };
  bool allAsExpected = true;
  for (const auto& c : cases) {
    RunOptions options;
    options.timeLimit = c.limit;
    const RunResult result = shell(c.script, options);
    if (result.output != c.output || errorText(result) != c.error || !noChildLeft()) {
      std::fprintf(stderr, "%s: output \"%s\", error \"%s\"\n", c.script.c_str(), result.output.c_str(),
                   errorText(result).c_str());
      allAsExpected = false;
    }
  }
  std::_Exit(allAsExpected ? 0 : 1);
}

// In a forked copy of this process, which alone gets the filter.
TEST(RunTool, KeepsItsResultsWhereTheKernelHasNoPidfd) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "qemu-user refuses seccomp filters, with which this test takes pidfd_open away";
  }
  EXPECT_EXIT(runCasesWithoutPidfd(), ::testing::ExitedWithCode(0), "");
}

// close_range came with Linux 5.9; without it the child closes what it
// finds in /proc/self/fd. Exits 0 when the child saw only its standard
// descriptors.
[[noreturn]] void listDescriptorsWithoutCloseRange(int err) {
  if (!withoutSystemCall(SYS_close_range, err) || ::syscall(SYS_close_range, 1000, 1000, 0) == 0 || errno != err) {
    std::fputs("could not take close_range away\n", stderr);
    std::_Exit(2);
  }
  // Enough descriptors that the listing takes more than one read.
  for (int i = 0; i < 200; ++i) ::open("/dev/null", O_RDONLY);
  const RunResult result = runTool("ls", {"/proc/self/fd"});
  if (result.output != "0\n1\n2\n3\n") std::fprintf(stderr, "%s%s\n", result.output.c_str(), errorText(result).c_str());
  std::_Exit(result.output == "0\n1\n2\n3\n" ? 0 : 1);
}

TEST(RunTool, ClosesInheritedDescriptorsWhereCloseRangeFails) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "qemu-user refuses seccomp filters, with which this test takes close_range away";
  }
  for (const int err : {ENOSYS, EPERM}) {
    EXPECT_EXIT(listDescriptorsWithoutCloseRange(err), ::testing::ExitedWithCode(0), "") << err;
  }
}

// An agent started with some standard descriptors closed gets them back as
// pipe ends; the child's output still arrives, with stderr as asked. Exits 0
// when every case held.
[[noreturn]] void runWithStandardDescriptorsClosed(std::vector<int> closed) {
  for (const int fd : closed) ::close(fd);
  bool allAsExpected = true;
  for (const bool merge : {false, true}) {
    RunOptions options;
    options.mergeStderr = merge;
    const RunResult result = shell("echo out; echo err >&2", options);
    allAsExpected = allAsExpected && result.output == (merge ? "out\nerr\n" : "out\n") && !result.error;
  }
  std::_Exit(allAsExpected ? 0 : 1);
}

TEST(RunTool, WorksWithStandardDescriptorsClosed) {
  for (const auto& closed : std::vector<std::vector<int>>{{0, 1, 2}, {0, 2}, {0, 1}, {1}, {2}}) {
    EXPECT_EXIT(runWithStandardDescriptorsClosed(closed), ::testing::ExitedWithCode(0), "")
        << "closed: " << closed.size() << " starting at " << closed.front();
  }
}

// When the stop is asked for: before the run, while it runs (once the script
// has written its process id to STOP_HERE), or once it has exited (likewise,
// and its process is gone).
enum class StopAt { BeforeTheRun, DuringTheRun, AfterTheExit };

struct StopCase {
  std::string script;
  std::optional<std::chrono::milliseconds> stopGrace;
  StopAt stopAt;
  std::string output, error;
  bool stopped;
  std::chrono::milliseconds within;  // the run returns sooner than this
};

bool hasExited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t end = line.rfind(')');
  return end == std::string::npos || line.substr(end + 2, 1) == "Z";
}

// The process id the script wrote to path, once it has; 0 when it never did.
pid_t scriptPid(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    pid_t pid = 0;
    if (file >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// Asks for the stop before or during one run and exits 0 when the run went as
// the case says. The stop waits for what the script has done, not for a clock.
[[noreturn]] void runAcrossAStop(const StopCase& c) {
  const ScratchDir dir("tolv-stop");
  const std::string marker = dir.path("pid");
  std::string script = c.script;
  if (const std::size_t at = script.find("STOP_HERE"); at != std::string::npos) {
    script.replace(at, 9, "'" + marker + "'");
  }
  std::atomic<std::int64_t> askedAt{0};
  const auto start = std::chrono::steady_clock::now();
  const auto askNow = [&] {
    askedAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    requestStop();
  };
  std::thread stopper;
  if (c.stopAt == StopAt::BeforeTheRun) {
    askNow();
  } else {
    stopper = std::thread([&] {
      const pid_t pid = scriptPid(marker);
      while (c.stopAt == StopAt::AfterTheExit && pid > 0 && !hasExited(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      askNow();
    });
  }
  RunOptions options;
  options.stopGrace = c.stopGrace;
  options.timeLimit = std::chrono::seconds(30);
  const RunResult result = shell(script, options);
  const auto took = std::chrono::steady_clock::now() - start;
  if (stopper.joinable()) stopper.join();
  const auto graceEnd = std::chrono::milliseconds(askedAt) + c.stopGrace.value_or(std::chrono::milliseconds(0));
  const bool asExpected = result.output == c.output && errorText(result) == c.error &&
                          result.stopped == c.stopped && noChildLeft() && took < c.within &&
                          (!c.stopped || took >= graceEnd);
  if (!asExpected) {
    std::fprintf(stderr, "%s: output \"%s\", error \"%s\", stopped %d, %lld ms\n", c.script.c_str(),
                 result.output.c_str(), errorText(result).c_str(), result.stopped,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  std::_Exit(asExpected ? 0 : 1);
}

TEST(RunToolStop, EndsRunsOnceTheAgentIsStoppingUnlessTheyHaveAGrace) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "the death test starts this test program afresh, which this machine runs only "
                    "through qemu-user, not by itself";
  }
  using std::chrono::milliseconds;
  using enum StopAt;
  // A process of its own for each case (the stop cannot be undone), started
  // afresh so that it does not share the stop descriptor with this one. The
  // bounds on the run's length guard against a hang: a run that is not ended
  // would last the 1000 s of its sleep.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StopCase cases[] = {
      // Ended at once, its group with it, as at a time bound.
      {"echo begun; echo $$ > STOP_HERE; sleep 1000", std::nullopt, DuringTheRun, "begun\n", "/bin/sh: stopped",
       true, milliseconds(60000)},
      // Not started at all.
      {"echo ran", std::nullopt, BeforeTheRun, "", "/bin/sh: stopped", true, milliseconds(60000)},
      // The program has exited: the output of what it left behind is given up,
      // not read for the output grace.
      {"sleep 3 & echo early; echo $$ > STOP_HERE", std::nullopt, AfterTheExit, "early\n", "(none)", false,
       kOutputGrace},
      // Within its grace a run goes on and ends as usual ...
      {"echo $$ > STOP_HERE; sleep 0.5; echo done", milliseconds(30000), DuringTheRun, "done\n", "(none)", false,
       milliseconds(60000)},
      {"echo ran; exit 3", milliseconds(30000), BeforeTheRun, "ran\n", "exit status 3", false, milliseconds(60000)},
      // ... and is ended when the grace is over.
      {"echo begun; echo $$ > STOP_HERE; sleep 1000", milliseconds(300), DuringTheRun, "begun\n",
       "/bin/sh: stopped", true, milliseconds(60000)},
      // Asked before the run, the grace counts from its start: long enough that
      // the echo has come.
      {"echo begun; sleep 1000", milliseconds(3000), BeforeTheRun, "begun\n", "/bin/sh: stopped", true,
       milliseconds(60000)},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(runAcrossAStop(c), ::testing::ExitedWithCode(0), "") << c.script;
  }
}

TEST(RunToolStuck, RefusesTheSameCommandWhileARunOfItIsStuck) {
  const std::string nfs = runKey("df", {"-PB1", "/mnt/nfs"});
  const std::string other = runKey("df", {"-PB1", "/mnt/other"});
  const std::vector<StuckRun> stuck{{101, nfs, "df -PB1 /mnt/nfs"}, {103, other, "df -PB1 /mnt/other"}};
  const struct {
    std::string key;
    std::set<pid_t> ended;
    std::string error;
    std::vector<pid_t> endedPids;
    std::size_t left;
  } cases[] = {
      {nfs, {}, "df: still running from an earlier run", {}, 2},
      {nfs, {103}, "df: still running from an earlier run", {103}, 1},
      {nfs, {101}, "(none)", {101}, 1},  // gone: the command runs again
      {runKey("df", {"-PB1", "/mnt"}), {}, "(none)", {}, 2},
      {runKey("df", {"-PB1 /mnt/nfs"}), {}, "(none)", {}, 2},  // one argument is not two
      {runKey("df", {}), {101, 103}, "(none)", {101, 103}, 0},
  };
  for (const auto& c : cases) {
    auto list = stuck;
    const Admission admission = admitRun(list, "df", c.key, [&c](pid_t pid) { return c.ended.contains(pid); });
    EXPECT_EQ(admission.refusal ? admission.refusal->message : "(none)", c.error) << c.key;
    std::vector<pid_t> endedPids;
    for (const StuckRun& run : admission.ended) endedPids.push_back(run.pid);
    std::ranges::sort(endedPids);
    EXPECT_EQ(endedPids, c.endedPids) << c.key;
    EXPECT_EQ(list.size(), c.left) << c.key;
  }
}

TEST(RunToolStuck, ReadsStateAndGroupFromProcStat) {
  const struct {
    std::string stat;
    std::optional<char> state;
    pid_t group;
  } cases[] = {
      {"4242 (cat) D 4200 4200 4200 0 -1 4194560 101 0", 'D', 4200},
      {"77 (sleep) Z 1 70 70 0 -1", 'Z', 70},
      // The command name may hold blanks and parentheses; the last ")" ends it.
      {"9 (a) b (c) S 1 9 9 0", 'S', 9},
      {"9 (x) ) R 2 31337 9", 'R', 31337},
      {"", std::nullopt, 0},
      {"9 (cat", std::nullopt, 0},
      {"9 (cat) D 1", std::nullopt, 0},
      {"9 (cat) D 1 -5 9", std::nullopt, 0},
      {"9 (cat) DD 1 9 9", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const std::optional<ProcessGroupState> got = parseProcessGroupState(c.stat);
    EXPECT_EQ(got ? std::optional<char>(got->state) : std::nullopt, c.state) << c.stat;
    if (got) {
      EXPECT_EQ(got->group, c.group) << c.stat;
    }
  }
}

// A directory of fake programs; PATH is put back after the test.
class RunToolLookPath : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch.write("a/tool", "#!/bin/sh\necho a\n", 0644);             // not executable
    std::filesystem::create_directories(scratch.path("b/tool"));  // a directory is no program
    scratch.write("b/other", "#!/bin/sh\necho b\n", 0755);
    scratch.write("c-dir/tool", "#!/bin/sh\necho c-dir\n", 0755);
    env.keep("PATH");
  }

  // The text with each "@" standing for the fixture's directory.
  std::string expand(const std::string& text) const {
    std::string expanded;
    for (const char c : text) expanded += c == '@' ? root + "/" : std::string(1, c);
    return expanded;
  }

  ScratchDir scratch{"tolv-lookpath"};
  ScopedEnv env;
  const std::string root = scratch.path();
};

TEST_F(RunToolLookPath, FindsTheFirstExecutableRegularFile) {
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
  for (const auto& c : cases) {
    env.set("PATH", expand(c.path));
    const auto want = c.want ? std::optional(expand(*c.want)) : std::nullopt;
    EXPECT_EQ(lookPath(expand(c.program)), want) << c.path << " " << c.program;
  }
}

TEST_F(RunToolLookPath, RunToolSearchesPathTheSameWay) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "qemu-user runs glibc's CLONE_VM|CLONE_VFORK spawn as a plain fork, so the "
                    "child's exec error is lost and only exit status 127 arrives";
  }
  const struct {
    std::optional<std::string> path;
    std::string program, output, error;
  } cases[] = {
      {"@a:@b:@c-dir", "tool", "c-dir\n", "(none)"},
      {"@a:@b:@c-dir", "other", "b\n", "(none)"},
      // Found but not executable, and a directory: refused, not missing.
      {"@a:@b", "tool", "", "exec tool: permission denied"},
      {"@a:@no-such-dir", "tool", "", "exec tool: permission denied"},
      {"@b:@c-dir", "missing", "", "exec missing: executable file not found in $PATH"},
      {"@b", "", "", "exec : executable file not found in $PATH"},
      {"@no-such-dir:@c-dir", "tool", "c-dir\n", "(none)"},
      {"@c-dir/tool:@b", "other", "b\n", "(none)"},  // an entry that is a file, not a directory
      {std::nullopt, "echo", "\n", "(none)"},        // unset: /bin and /usr/bin
  };
  for (const auto& c : cases) {
    const std::string path = expand(c.path.value_or(""));
    env.set("PATH", c.path ? std::optional(path) : std::nullopt);
    const RunResult result = runTool(c.program, {});
    EXPECT_EQ(result.output, c.output) << path << " " << c.program;
    EXPECT_EQ(errorText(result), c.error) << path << " " << c.program;
  }
  EXPECT_TRUE(noChildLeft());
}

TEST_F(RunToolLookPath, EmptyPathElementMeansTheCurrentDirectory) {
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(root + "/c-dir");
  env.set("PATH", root + "/a:");
  const auto found = lookPath("tool");
  const RunResult run = runTool("tool", {});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, "./tool");
  EXPECT_EQ(run.output, "c-dir\n") << errorText(run);
}

}  // namespace
}  // namespace tolv
