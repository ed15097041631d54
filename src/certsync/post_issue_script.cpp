// Running the post-issue script. The script is code from the network run with
// the agent's rights, so it only runs when the answer carrying it could not
// have been altered on the way: over TLS, or from a server on this host.
#include "certsync/post_issue_script.h"

#include <cctype>
#include <vector>

#include "core/log.h"
#include "util/numbers.h"
#include "util/run_tool.h"
#include "util/text.h"

extern char** environ;

namespace tolv {
namespace {

constexpr std::string_view kCertDirVariable = "TOLV_SYNCED_CERTS_DIR";

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Four plain decimal parts starting with 127. Leading zeros are refused:
// resolvers read them as octal, and 0127 is not 127.
bool isLoopbackIPv4(std::string_view host) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    const std::optional<std::uint64_t> value = parseUnsignedDecimal(part);
    if (!value || *value > 255 || (part.size() > 1 && part[0] == '0')) return false;
    if (parts == 0 && *value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// host[:port] naming this machine.
bool isLoopbackHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view rest;
  if (hostPort.starts_with('[')) {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    host = hostPort.substr(0, close + 1);
    rest = hostPort.substr(close + 1);
  } else if (const std::size_t colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    rest = hostPort.substr(colon);
  }
  if (!rest.empty() && (rest[0] != ':' || !parseUnsignedDecimal(rest.substr(1)))) return false;
  return host == "[::1]" || equalsIgnoreCase(host, "localhost") || isLoopbackIPv4(host);
}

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

bool scriptTransportAllowed(std::string_view serverUrl) {
  const std::size_t schemeEnd = serverUrl.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string_view scheme = serverUrl.substr(0, schemeEnd);
  if (equalsIgnoreCase(scheme, "https")) return true;
  if (!equalsIgnoreCase(scheme, "http")) return false;
  std::string_view authority = serverUrl.substr(schemeEnd + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  for (const char c : authority) {
    // Parsers disagree about these; a URL that needs them is not trusted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || c == '\\') return false;
  }
  // The first "@" ends the user part, as in the HTTP client; a host part
  // still holding an "@" is not a loopback name and is refused below.
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return isLoopbackHostPort(authority);
}

std::optional<Error> runPostIssueScript(std::string_view script, const std::string& certDir,
                                        std::string_view serverUrl) {
  if (trimSpace(script).empty()) return std::nullopt;
  if (!scriptTransportAllowed(serverUrl)) {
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
