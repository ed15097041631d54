// Running the post-issue script. The script is code from the network run with
// the agent's rights, so it only runs when the answer carrying it could not
// have been altered on the way: over TLS, or from a server on this host.
#include "certsync/post_issue_script.h"

#include <vector>

#include "core/log.h"
#include "util/run_tool.h"
#include "util/text.h"

extern char** environ;

namespace tolv {
namespace {

constexpr std::string_view kCertDirVariable = "TOLV_SYNCED_CERTS_DIR";

// The agent's environment with the certificate directory as the only
// TOLV_SYNCED_CERTS_DIR entry: getenv takes the first of duplicate entries, so
// appending alone would not override an inherited value.
std::vector<std::string> scriptEnvironment(const std::string& certDir) {
  std::vector<std::string> environment;
  const std::string prefix = std::string(kCertDirVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(prefix)) environment.emplace_back(text);
  }
  environment.push_back(prefix + certDir);
  return environment;
}

}  // namespace

std::optional<Error> runPostIssueScript(std::string_view script, const std::string& certDir,
                                        bool scriptAllowed) {
  if (trimSpace(script).empty()) return std::nullopt;
  if (!scriptAllowed) {
    return Error{"certificate post-issue script refused: server connection is not encrypted"};
  }
  // An argument ends at its first NUL byte, so bash would run only the part
  // before it: a different script from the one the server sent.
  if (script.find('\0') != std::string_view::npos) {
    return wrapError("certificate post-issue script failed",
                     Error{"exec: \"bash\": invalid argument"});
  }
  RunOptions options;
  options.mergeStderr = true;
  options.environment = scriptEnvironment(certDir);
  const RunResult run = runTool("bash", {"-c", std::string(script)}, options);
  if (!run.output.empty()) {
    std::string line = "Certificate post-issue script output: ";
    line += trimSpace(run.output);
    logLine(line);
  }
  if (run.error) return wrapError("certificate post-issue script failed", *run.error);
  return std::nullopt;
}

}  // namespace tolv
