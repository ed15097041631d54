// Running the post-issue script. The script is code from the network run with
// root's rights, so it only runs when the answer carrying it could not have
// been altered on the way: over TLS, or from a server on this host.
#include "certsync/post_issue_script.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "util/environment.h"
#include "util/files.h"
#include "util/log.h"
#include "util/run_tool.h"
#include "util/stop.h"
#include "util/text.h"

namespace tolv {
namespace {

constexpr std::string_view kCertDirVariable = "TOLV_SYNCED_CERTS_DIR";
constexpr std::string_view kDefaultAgentUnit = "tolv-agent.service";
constexpr std::string_view kScriptFileName = "post-issue-script";

// PID 1 ends the script's unit this long after the agent gave up on it: the
// agent's own bound fires first and names the time-out, and the unit cannot
// outlive it by more.
constexpr std::chrono::seconds kUnitTimeLimitMargin{5};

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

// text as one word for bash: in single quotes, a quote inside as '\''.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// PID 1 replaces $NAME and ${NAME} in a command line with its own variables;
// "$$" stands for one "$".
std::string dollarsEscapedForPid1(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    escaped += c;
    if (c == '$') escaped += '$';
  }
  return escaped;
}

std::string millisecondsText(std::chrono::milliseconds span) { return std::to_string(span.count()) + "ms"; }

// Saves script as the only file of the runner's folder, readable by root alone.
std::optional<Error> saveScript(const ScriptRunner& runner, std::string_view script) {
  if (runner.scriptFolder.empty()) {
    return Error{"TOLV_SCRIPT_RUNNER=systemd-run needs a runtime folder (RuntimeDirectory= in the unit)"};
  }
  auto folder = openDirectory(runner.scriptFolder);
  if (!folder) return folder.error();
  if (auto err = removeFileIn(*folder, kScriptFileName)) return err;
  return writeNewFileIn(*folder, kScriptFileName, script, 0600, std::nullopt, pathIn(*folder, kScriptFileName));
}

void removeSavedScript(const ScriptRunner& runner) {
  if (auto folder = openDirectory(runner.scriptFolder)) removeFileIn(*folder, kScriptFileName);
}

RunResult failedRun(Error error) {
  RunResult run;
  run.error = std::move(error);
  return run;
}

RunResult runInTransientUnit(const ScriptRunner& runner, std::string_view script, const std::string& certDir,
                             const RunOptions& options) {
  // bash -c would refuse it as an argument; the same refusal here, not a run of part of it.
  if (script.find('\0') != std::string_view::npos) {
    return failedRun(Error{"exec bash: invalid argument"});
  }
  if (auto err = saveScript(runner, script)) return failedRun(*err);
  const std::string scriptPath = runner.scriptFolder + "/" + std::string(kScriptFileName);
  // Once the agent's unit is stopping, a unit ordered before it would start
  // only after the agent has gone (systemd orders a stop before a start): a
  // script due then starts untied, bounded by the grace alone.
  const bool stopping = stopRequested();
  const std::chrono::milliseconds limit =
      stopping ? std::min(*options.timeLimit, *options.stopGrace) : *options.timeLimit;
  RunResult run = runTool(
      "systemd-run",
      transientUnitArgs(scriptPath, certDir, stopping ? "" : runner.agentUnit, limit + kUnitTimeLimitMargin),
      options);
  removeSavedScript(runner);
  return run;
}

}  // namespace

ScriptRunner scriptRunnerFromSettings(std::string_view runner, std::string_view agentUnit,
                                      std::string_view runtimeDirectory) {
  if (runner != "systemd-run") return {};
  return ScriptRunner{
      .transientUnit = true,
      .agentUnit = std::string(agentUnit.empty() ? kDefaultAgentUnit : agentUnit),
      .scriptFolder = std::string(runtimeDirectory.substr(0, runtimeDirectory.find(':'))),
  };
}

ScriptRunner scriptRunnerFromEnvironment() {
  return scriptRunnerFromSettings(environmentValue("TOLV_SCRIPT_RUNNER"), environmentValue("TOLV_AGENT_UNIT"),
                                  environmentValue("RUNTIME_DIRECTORY"));
}

std::vector<std::string> transientUnitArgs(const std::string& scriptPath, const std::string& certDir,
                                           const std::string& agentUnit,
                                           std::chrono::milliseconds unitTimeLimit) {
  std::vector<std::string> args = {
      "--wait",
      "--pipe",
      "--collect",
      "--quiet",
      "--service-type=exec",
      "--description=tolv-agent post-issue script",
      "--property=RuntimeMaxSec=" + millisecondsText(unitTimeLimit),
  };
  if (!agentUnit.empty()) {
    // A stop of the agent's unit stops the script's too, after the agent (and
    // its grace) has ended. Not BindsTo=: that would start the agent's unit
    // for a script started without it, and refuse a script that starts while
    // the agent's unit is stopping.
    args.push_back("--property=PartOf=" + agentUnit);
    args.push_back("--property=Before=" + agentUnit);
  }
  // bash -c with the text read from the file: the same parse-and-run as with
  // the text as an argument, which would show in the unit's world-readable
  // command line. The last "bash" is $0, and the name in bash's own messages,
  // as with the agent's "bash -c" (systemd-run would give the full path).
  const std::string command = "eval \"$(< " + shellQuoted(scriptPath) + ")\"";
  args.insert(args.end(), {"--setenv=" + std::string(kCertDirVariable) + "=" + certDir, "bash", "-c",
                           dollarsEscapedForPid1(command), "bash"});
  return args;
}

PostIssueScriptRun runPostIssueScript(std::string_view script, const std::string& certDir, ScriptOrigin origin,
                                      const TimeLimits& limits) {
  if (trimSpace(script).empty()) return {};
  if (origin != ScriptOrigin::Trusted) {
    return {Error{"certificate post-issue script refused: server connection is not encrypted"}};
  }
  // A setting: read once, as the others are at start-up.
  static const ScriptRunner runner = scriptRunnerFromEnvironment();
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = limits.script;
  options.keptOutput = kLoggedOutputLimit;
  options.stopGrace = limits.scriptStopGrace;
  RunResult run;
  if (runner.transientUnit) {
    run = runInTransientUnit(runner, script, certDir, options);
  } else {
    options.environmentOverrides = {std::string(kCertDirVariable) + "=" + certDir};
    run = runTool("bash", {"-c", std::string(script)}, options);
  }
  if (!run.output.empty()) logLine(scriptOutputLine(run));
  if (run.stopped) logLine("Certificate post-issue script ended: the agent is stopping");
  if (!run.error) return {};
  return {wrapError("certificate post-issue script failed", *run.error), !run.started || run.stopped};
}

}  // namespace tolv
