// The server's post-issue script: shell code run with the agent's rights after
// a sync cycle changed the certificate store. A refusal, a failed start, a
// non-zero exit, a time-out or the end of its stop grace is an Error; called
// from the sync loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolv {

// What became of a run. stillDue: the script never started (bash could not
// be started) or was ended because the agent is stopping, so it has not had
// its run yet; a script that ran and failed, was refused or is blank has.
struct PostIssueScriptRun {
  std::optional<Error> error;
  bool stillDue = false;
};

// Runs script with "bash -c", TOLV_SYNCED_CERTS_DIR set to certDir, and logs
// its output. A blank script runs nothing; a script whose answer did not come
// over TLS or from this machine (scriptAllowed false, the caller's decision
// from the server URL and the URL that answered) is refused with an error and
// not run. Once the agent is asked to stop, the script (even one that starts
// only then) may go on for 60 s (TOLV_SCRIPT_STOP_GRACE_MS, a test seam);
// then its process group is ended and a line logged.
PostIssueScriptRun runPostIssueScript(std::string_view script, const std::string& certDir, bool scriptAllowed);

}  // namespace tolv
