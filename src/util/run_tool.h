// The one way the agent runs an outside program: posix_spawnp, stdin from
// /dev/null, stdout captured whole, stderr dropped or merged, an optional
// time bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolv {

struct RunOptions {
  // Merge stderr into the captured output (smartctl, the post-issue script);
  // otherwise stderr goes to /dev/null.
  bool mergeStderr = false;
  // Kill the child's process group when it runs longer than this. Without a
  // bound the run lasts until the child has exited and its output has ended
  // (also when a grandchild keeps the output open).
  std::optional<std::chrono::milliseconds> timeLimit;
  // When set, the complete environment of the child ("NAME=value" entries);
  // for a name given more than once the last entry wins. Otherwise the
  // agent's own environment.
  std::optional<std::vector<std::string>> environment;
  // When not empty: while an earlier run with the same key is still alive
  // (it timed out and could not be reaped), do not start another one and
  // fail at once instead. Used per df mount point.
  std::string exclusiveKey;
};

struct RunResult {
  std::string output;           // what the child wrote, also on failure
  std::optional<Error> error;   // none when the program ran and exited with 0
};

// Runs program (looked up on PATH) with args. Safe to call from several
// threads at once. error messages:
//   "exit status N"        non-zero exit
//   "signal: NAME"         ended by a signal, e.g. "signal: killed"
//   "exec: \"prog\": executable file not found in $PATH"
//   "exec: \"prog\": <strerror text>"   any other failure to start
//   "prog: timed out after N s" / "prog: still running from an earlier run"
RunResult runTool(std::string_view program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The full path of an executable program on PATH, or nothing. A name with a
// "/" is checked as is; an empty PATH element means the current directory
// ("./prog"); an unset PATH searches /bin:/usr/bin, as posix_spawnp does.
std::optional<std::string> lookPath(std::string_view program);

// The time bound for inventory and state tools: 30 s, or the positive whole
// number of milliseconds in TOLV_TOOL_TIME_LIMIT_MS (a test seam; read at
// every call).
std::chrono::milliseconds toolTimeLimit();

// The standard output of an inventory or state tool run under toolTimeLimit(),
// or nothing when the run failed (its output is then of no use).
std::optional<std::string> boundedToolOutput(std::string_view program,
                                             const std::vector<std::string>& args);

// A child that outlived its time bound and did not die after SIGKILL (stuck
// in the kernel on a dead mount). runTool keeps one process-wide list of
// them; the functions below are its rules, apart so tests can drive them.
struct LingeringChild {
  pid_t pid = 0;
  std::string exclusiveKey;
};

// Drops the entries for which hasEnded(pid) says the process is gone (runTool
// passes a waitpid WNOHANG reap), then refuses the run when an entry with the
// same non-empty key is still there: "prog: still running from an earlier run".
std::optional<Error> admitRun(std::vector<LingeringChild>& lingering, std::string_view program,
                              std::string_view exclusiveKey,
                              const std::function<bool(pid_t)>& hasEnded);

}  // namespace tolv
