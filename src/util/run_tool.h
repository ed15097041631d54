// The one way the agent runs an outside program: posix_spawnp, stdin from
// /dev/null, stdout captured up to a bound, stderr dropped or merged, no other
// descriptor of the agent, an optional time bound, ended early when the agent
// is asked to stop. Every failure is in the result's error; safe from several
// threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolv {

// The most output a run may capture: far beyond what any tool prints on a big
// host, small enough that a tool printing without end cannot swell the agent.
inline constexpr std::size_t kMaxToolOutput = std::size_t{16} << 20;

// How long the output is still read after the program itself has exited,
// while a process it started in the background keeps the pipe open. Long
// enough that a background job finishing its output within a second or so is
// captured whole. After it the agent closes its end of the pipe and leaves
// that process running, but its next write to the inherited output kills it
// with SIGPIPE (or fails with EPIPE where it ignores that signal): a program
// that starts a daemon must send the daemon's output elsewhere (a file,
// /dev/null, the journal).
inline constexpr std::chrono::milliseconds kOutputGrace{2000};

struct RunOptions {
  // Merge stderr into the captured output (smartctl, the post-issue script);
  // otherwise stderr goes to /dev/null.
  bool mergeStderr = false;
  // Kill the child's process group when it runs longer than this. Without a
  // bound the run lasts until the child has exited. Either way the output is
  // read at most kOutputGrace past the child's exit, and never past the bound.
  std::optional<std::chrono::milliseconds> timeLimit;
  // "NAME=value" entries laid over the agent's own environment: an entry
  // replaces every inherited one of its name, and of two entries for a name
  // the later one wins.
  std::vector<std::string> environmentOverrides;
  // When set, keep only the first keptOutput bytes of the output and read and
  // drop the rest (counted in droppedBytes), so the child never blocks on a
  // full pipe. Otherwise a run whose output passes kMaxToolOutput is ended
  // and fails.
  std::optional<std::size_t> keptOutput;
  // Once the agent is asked to stop (util/stop.h), a run in flight is ended
  // at once with its process group, as at its time bound, and no run starts.
  // With a stop grace the run may start after the request and goes on for up
  // to this long after the run saw it; then its group is ended.
  std::optional<std::chrono::milliseconds> stopGrace;
};

struct RunResult {
  std::string output;              // what the child wrote, also on failure
  std::optional<Error> error;      // none when the program ran and exited with 0
  std::uint64_t droppedBytes = 0;  // output read past keptOutput
  bool stopped = false;            // ended, or not started, because the agent is stopping
  // Ended at its time bound, or not started because an earlier run of the
  // same command outlived its bound and is still alive.
  bool timedOut = false;
  bool started = false;            // the program was started (it may have failed after)
};

// Runs program (looked up on PATH) with args. The child gets descriptors 0-2
// and nothing else, an empty signal mask, SIGPIPE at its default action (the
// agent ignores it; other ignored signals stay ignored, as exec leaves them)
// and a process group of its own. Safe to call from several threads at once.
// A run whose process group does not die when it is killed (stuck in the
// kernel on a dead mount or device) is left behind, logged once, and until
// it is gone no run of the same program with the same arguments starts:
// each fails at once instead, so stuck processes never pile up.
// error messages:
//   "exit status N"        non-zero exit
//   "signal: NAME"         ended by a signal, e.g. "signal: killed"
//   "exec prog: executable file not found in $PATH"
//   "exec prog: invalid argument"   an argument or override holds a NUL byte
//   "exec prog: <errno text>"       any other failure to start (errnoError)
//   "prog: timed out after N s" / "prog: still running from an earlier run"
//   "prog: output exceeded 16 MiB"  (the output is then dropped)
//   "prog: stopped"        ended or refused because the agent is stopping
//   "pipe prog: ..." / "poll prog: ..." / "wait prog: ..."   (errnoError)
RunResult runTool(std::string_view program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The full path of an executable program on PATH, or nothing. A name with a
// "/" is checked as is; an empty PATH element means the current directory
// ("./prog"); an unset PATH searches /bin:/usr/bin, as posix_spawnp does.
std::optional<std::string> lookPath(std::string_view program);

// The standard output of an inventory or state tool run for at most
// toolLimit, or why the run failed (its output is then of no use).
std::expected<std::string, Error> boundedToolOutput(std::string_view program, const std::vector<std::string>& args,
                                                    std::chrono::milliseconds toolLimit);

// A run whose process group did not die when it was killed. runTool keeps
// one process-wide list of them; the function below is its rule, apart so
// tests can drive it.
struct StuckRun {
  pid_t pid = 0;        // the child, also its process group
  std::string key;      // runKey of its program and arguments
  std::string command;  // as logged
};

// A process's state letter and process group, from the text of its
// /proc/PID/stat; nothing when the text does not hold them.
struct ProcessGroupState {
  char state = 0;
  pid_t group = 0;
};
std::optional<ProcessGroupState> parseProcessGroupState(std::string_view stat);

// What identifies a run for that rule: the program and its arguments.
std::string runKey(std::string_view program, const std::vector<std::string>& args);

struct Admission {
  std::optional<Error> refusal;       // "prog: still running from an earlier run"
  std::vector<StuckRun> ended;        // runs found gone, dropped from the list
};

// Drops the runs for which hasEnded(pid) says the group is gone (runTool
// reaps the child and asks the kernel for the group), then refuses the run
// when one with the same key is still there.
Admission admitRun(std::vector<StuckRun>& stuck, std::string_view program, std::string_view key,
                   const std::function<bool(pid_t)>& hasEnded);

}  // namespace tolv
