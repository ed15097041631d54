// The server's post-issue script: shell code run with root's rights after a
// sync cycle changed the certificate store, either as the agent's own child
// or, in the packaged unit, as a transient service of PID 1 outside the
// agent's sandbox. A refusal, a failed start, a non-zero exit, a time-out or
// the end of its stop grace is an Error; called from the sync loop only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.h"
#include "util/error.h"

namespace tolv {

// What became of a run. stillDue: the script never started (bash could not
// be started) or was ended because the agent is stopping, so it has not had
// its run yet; a script that ran and failed, was refused or is blank has.
struct PostIssueScriptRun {
  std::optional<Error> error;
  bool stillDue = false;
};

// Whether the answer carrying a script could not have been altered on the
// way: it came over TLS or from this machine (the caller's decision from the
// server URL and the URL that answered, see scriptTransportAllowed).
enum class ScriptOrigin { Trusted, Untrusted };

// Runs script with "bash -c", TOLV_SYNCED_CERTS_DIR set to certDir, and logs
// its output. A blank script runs nothing; an Untrusted one is refused with an
// error and not run. The run is ended at limits.script; once the agent is
// asked to stop, the script (even one that starts only then) may go on for
// limits.scriptStopGrace, then its process group is ended and a line logged
// (limits.tool is not used). The route is the one scriptRunnerFromEnvironment
// gave at the first call.
PostIssueScriptRun runPostIssueScript(std::string_view script, const std::string& certDir, ScriptOrigin origin,
                                      const TimeLimits& limits);

// How the script is started: bash as the agent's child, or bash in a
// transient service of PID 1 through systemd-run. The unit route keeps full
// root outside the agent's sandbox; it differs from the child route in that
// the script gets PID 1's environment and TOLV_SYNCED_CERTS_DIR only (never
// the agent's, which holds the reporting key), a death by signal arrives as
// "exit status 1", and what the script left running ends with it.
struct ScriptRunner {
  bool transientUnit = false;
  std::string agentUnit;      // a stop of it stops the script's unit too, after it
  std::string scriptFolder;   // root-only folder for the script's text
};

// The runner the settings name: TOLV_SCRIPT_RUNNER "systemd-run" picks the
// unit route, tied to TOLV_AGENT_UNIT (default tolv-agent.service), with the
// script's text in the first folder of RUNTIME_DIRECTORY (systemd's
// RuntimeDirectory=). Any other value, or none, is the child route. Pure.
ScriptRunner scriptRunnerFromSettings(std::string_view runner, std::string_view agentUnit,
                                      std::string_view runtimeDirectory);

// The runner the process environment names (read there).
ScriptRunner scriptRunnerFromEnvironment();

// The systemd-run arguments that run the script saved at scriptPath as
// "bash -c" would run it: in a service of its own that is part of agentUnit
// and ordered before it (so that a stop of the agent's unit ends it only after
// the agent's grace; tied to nothing when agentUnit is empty), ended by PID 1
// once it has run for unitTimeLimit, with TOLV_SYNCED_CERTS_DIR=certDir,
// output on the caller's pipe. Pure.
std::vector<std::string> transientUnitArgs(const std::string& scriptPath, const std::string& certDir,
                                           const std::string& agentUnit,
                                           std::chrono::milliseconds unitTimeLimit);

}  // namespace tolv
