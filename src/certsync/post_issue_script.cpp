// Running the post-issue script. The script is code from the network run with
// the agent's rights, so it only runs when the answer carrying it could not
// have been altered on the way: over TLS, or from a server on this host.
#include "certsync/post_issue_script.h"

#include <cctype>
#include <chrono>

#include "core/log.h"
#include "util/numbers.h"
#include "util/run_tool.h"
#include "util/text.h"

namespace tolv {
namespace {

constexpr std::string_view kCertDirVariable = "TOLV_SYNCED_CERTS_DIR";

// Generous for any reload hook; a hung one costs a cycle, not every later
// renewal.
constexpr std::chrono::minutes kScriptTimeLimit{10};

// Enough for any useful hook output in the log; the rest is read and counted.
constexpr std::size_t kLoggedOutputLimit = 64 * 1024;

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

// The output as one log entry: trimmed, control bytes escaped except for the
// line feeds of multi-line output, and a note of what was cut off.
std::string scriptOutputLine(const RunResult& run) {
  std::string line = "Certificate post-issue script output: ";
  line += escapeControlBytes(trimSpace(run.output), /*keepLineFeeds=*/true);
  if (run.droppedBytes > 0) line += " (" + std::to_string(run.droppedBytes) + " more bytes dropped)";
  return line;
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
  RunOptions options;
  options.mergeStderr = true;
  options.timeLimit = timeLimitFromEnvironment("TOLV_SCRIPT_TIME_LIMIT_MS", kScriptTimeLimit);
  options.environmentOverrides = {std::string(kCertDirVariable) + "=" + certDir};
  options.keptOutput = kLoggedOutputLimit;
  const RunResult run = runTool("bash", {"-c", std::string(script)}, options);
  if (!run.output.empty()) logLine(scriptOutputLine(run));
  if (run.error) return wrapError("certificate post-issue script failed", *run.error);
  return std::nullopt;
}

}  // namespace tolv
