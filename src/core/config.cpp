// Reading the settings: the environment file, the strict integer grammar of
// the interval variables and the defaults and bounds of every field.
#include "core/config.h"

#include <cstdlib>
#include <optional>

#include "core/http_client.h"
#include "core/log.h"
#include "util/files.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tolv {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Beyond these a count of seconds or hours no longer fits int64 nanoseconds.
constexpr std::int64_t maxSeconds = 9223372036;
constexpr std::int64_t maxHours = 2562047;

constexpr std::string_view defaultCertSyncDir = "/etc/tolv/synced-certs";

// intEnv in whole seconds; a count too large for nanoseconds gives the fallback.
nanoseconds secondsEnv(const std::string& key, std::int64_t fallbackSeconds) {
  std::int64_t value = intEnv(key, fallbackSeconds);
  if (value > maxSeconds || value < -maxSeconds) value = fallbackSeconds;
  return seconds(value);
}

std::string_view stripQuotes(std::string_view value) {
  const auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

void loadEnvFile(const std::string& path) {
  const std::string content = readFile(path);
  for (const std::string_view rawLine : splitLines(content)) {
    const std::string_view line = trimSpace(rawLine);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(line.substr(0, eq));
    const std::string value(stripQuotes(line.substr(eq + 1)));
    // setenv would silently cut a name or value at a NUL byte and set
    // something else than the file says; such a line cannot be set at all.
    if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos) continue;
    const char* current = std::getenv(key.c_str());
    if (current != nullptr && *current != '\0') continue;
    ::setenv(key.c_str(), value.c_str(), 1);  // an empty key fails; ignored
  }
}

std::string env(const std::string& key, std::string_view fallback) {
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::int64_t intEnv(const std::string& key, std::int64_t fallback) {
  return parseSignedDecimal(env(key, "")).value_or(fallback);
}

nanoseconds certSyncInterval() {
  const std::int64_t secs = intEnv("CERT_SYNC_INTERVAL_SECONDS", 0);
  if (secs > 0 && secs <= maxSeconds) return seconds(secs);
  const std::int64_t hrs = intEnv("CERT_SYNC_INTERVAL_HOURS", 0);
  if (hrs > 0 && hrs <= maxHours) return hours(hrs);
  return seconds(30);
}

std::string certSyncDir() { return env("CERT_SYNC_DIR", defaultCertSyncDir); }

Config loadConfig() {
  Config cfg;
  cfg.TOLVURL = env("TOLV_URL", "");
  cfg.ReportingKey = env("REPORTING_KEY", "");
  cfg.HeartbeatInterval = secondsEnv("HEARTBEAT_INTERVAL_SECONDS", 5);
  cfg.CurrentInterval = secondsEnv("CURRENT_STATE_INTERVAL_SECONDS", 10);
  cfg.CertSyncInterval = certSyncInterval();  // never zero or negative
  cfg.CertSyncDir = certSyncDir();
  if (cfg.TOLVURL.empty() || cfg.ReportingKey.empty()) {
    logLine("TOLV_URL and REPORTING_KEY are required");
    std::exit(1);
  }
  if (cfg.CurrentInterval < seconds(10)) cfg.CurrentInterval = seconds(10);
  cfg.HTTPClient = makeHttpClient();
  return cfg;
}

}  // namespace tolv
