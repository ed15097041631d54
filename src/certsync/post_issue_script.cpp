// Running the post-issue script. The script is code from the network run with
// the agent's rights, so it only runs when the answer carrying it could not
// have been altered on the way: over TLS, or from a server on this host.
#include "certsync/post_issue_script.h"

#include <chrono>
#include <string>

#include "core/log.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {
namespace {

constexpr std::string_view kCertDirVariable = "TOLV_SYNCED_CERTS_DIR";

// Generous for any reload hook; a hung one costs a cycle, not every later
// renewal.
constexpr std::chrono::minutes kScriptTimeLimit{10};

// How long a running script may go on once the agent is asked to stop: a
// reload hook mostly needs seconds, and a service manager waits 90 s by
// default before it kills the whole service.
constexpr std::chrono::seconds kScriptStopGrace{60};

// Enough for any useful hook output in the log; the rest is read and counted.
constexpr std::size_t kLoggedOutputLimit = 64 * 1024;

// The output as one log entry: trimmed, control bytes escaped except for the
// line feeds of multi-line output, and a note of what was cut off.
std::string scriptOutputLine(const RunResult& run) {
  std::string line = "Certificate post-issue script output: ";
  line += escapeControlBytes(trimSpace(run.output), /*keepLineFeeds=*/true);
  if (run.droppedBytes > 0) line += " (" + std::to_string(run.droppedBytes) + " more bytes dropped)";
  return line;
}

}  // namespace

PostIssueScriptRun runPostIssueScript(std::string_view script, const std::string& certDir, bool scriptAllowed) {
  if (trimSpace(script).empty()) return {};
  if (!scriptAllowed) {
    return {Error{"certificate post-issue script refused: server connection is not encrypted"}};
  }
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = timeLimitFromEnvironment("TOLV_SCRIPT_TIME_LIMIT_MS", kScriptTimeLimit);
  options.environmentOverrides = {std::string(kCertDirVariable) + "=" + certDir};
  options.keptOutput = kLoggedOutputLimit;
  options.stopGrace = timeLimitFromEnvironment("TOLV_SCRIPT_STOP_GRACE_MS", kScriptStopGrace);
  const RunResult run = runTool("bash", {"-c", std::string(script)}, options);
  if (!run.output.empty()) logLine(scriptOutputLine(run));
  if (run.stopped) logLine("Certificate post-issue script ended: the agent is stopping");
  if (!run.error) return {};
  return {wrapError("certificate post-issue script failed", *run.error), !run.started || run.stopped};
}

}  // namespace tolv
