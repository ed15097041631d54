// The agent's own price of one tool run: start, read, wait. The CPU column is
// the calling thread's CPU alone (the child's is its own), so it is the figure
// bench/scale.py calls own CPU per tool run, without the rest of a heartbeat.
// The real-time column also holds the child's start-up and is mostly the
// kernel's fork and exec.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/environment.h"
#include "util/run_tool.h"

extern char** environ;

namespace tolv {
namespace {

// The floor under a run: the child started exactly as runTool starts it (and
// as bench/heartbeat_floor.cpp starts its tools), then a blocking read to the
// end and a blocking wait. No pidfd, no poll, no time or output bound.
void BM_BareSpawnTrue(benchmark::State& state) {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  for (auto _ : state) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char buffer[16384];
    while (::read(ends[0], buffer, sizeof buffer) > 0) {
    }
    ::close(ends[0]);
    if (err == 0) ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue);

// A program that prints nothing, as uname or df print little: plain, under
// the time bound the inventory and state tools run with, and with an
// environment override, as the post-issue script gets.
void BM_RunTrue(benchmark::State& state, const RunOptions& options) {
  for (auto _ : state) {
    RunResult run = runTool("true", {}, options);
    benchmark::DoNotOptimize(run);
  }
}
RunOptions boundedOptions() {
  RunOptions options;
  options.timeLimit = TimeLimits{}.tool;
  return options;
}

RunOptions overriddenOptions() {
  RunOptions options;
  options.environmentOverrides = {"TOLV_BENCH_DIR=/tmp"};
  return options;
}

BENCHMARK_CAPTURE(BM_RunTrue, plain, RunOptions());
BENCHMARK_CAPTURE(BM_RunTrue, bounded, boundedOptions());
BENCHMARK_CAPTURE(BM_RunTrue, overridden, overriddenOptions());

// smartctl's way: stderr merged, the time bound, and a report of some KiB.
void BM_BoundedRunWithOutput(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0));
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = TimeLimits{}.tool;
  for (auto _ : state) {
    RunResult run = runTool("head", {"-c", bytes, "/dev/zero"}, options);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_BoundedRunWithOutput)->Arg(8 << 10)->Arg(256 << 10);

// A program not on PATH: what a host without smartctl pays per try.
void BM_RunMissing(benchmark::State& state) {
  for (auto _ : state) {
    RunResult run = runTool("tolv-bench-no-such-tool", {});
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_RunMissing);

}  // namespace
}  // namespace tolv
