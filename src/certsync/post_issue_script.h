// The server's post-issue script: shell code run with the agent's rights after
// a sync cycle changed the certificate store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolv {

// Whether an answer from the server at serverUrl may carry code to run: only
// when it came over TLS (https) or from a loopback host (localhost,
// 127.0.0.0/8, [::1]). Anything that does not parse plainly is refused.
bool scriptTransportAllowed(std::string_view serverUrl);

// Runs script with "bash -c", TOLV_SYNCED_CERTS_DIR set to certDir, and logs
// its output. A blank script runs nothing; a script from a server reached
// without encryption is refused with an error and not run.
std::optional<Error> runPostIssueScript(std::string_view script, const std::string& certDir,
                                        std::string_view serverUrl);

}  // namespace tolv
