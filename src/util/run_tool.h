// The one way the agent runs an outside program: posix_spawnp, stdin from
// /dev/null, stdout captured whole, stderr dropped or merged, an optional
// time bound.
#pragma once

#include <chrono>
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
  // Kill the child's process group when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeLimit;
  // When set, the complete environment of the child ("NAME=value" entries);
  // otherwise the agent's own environment.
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

// Runs program (looked up on PATH) with args. error messages:
//   "exit status N"        non-zero exit
//   "signal: NAME"         ended by a signal
//   "exec: \"prog\": executable file not found in $PATH"
//   "prog: timed out after N s" / "prog: still running from an earlier run"
RunResult runTool(std::string_view program, const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The full path of an executable program on PATH, or nothing.
std::optional<std::string> lookPath(std::string_view program);

// The time bound for inventory and state tools (30 s; tests may shorten it
// with TOLV_TOOL_TIME_LIMIT_MS).
std::chrono::milliseconds toolTimeLimit();

}  // namespace tolv
