// Reading the settings: the environment file, the strict integer grammar of
// the interval variables and the defaults and bounds of every field.
#include "core/config.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/environment.h"
#include "util/files.h"
#include "util/log.h"
#include "util/numbers.h"
#include "util/text.h"

namespace tolv {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Beyond these a count of seconds or hours no longer fits int64 nanoseconds.
constexpr std::int64_t kMaxSeconds = 9223372036;
constexpr std::int64_t kMaxHours = 2562047;

constexpr std::string_view kDefaultCertSyncDir = "/etc/tolv/synced-certs";

// Far beyond any real settings file, and small enough to read at once.
constexpr std::size_t kMaxEnvFileBytes = 1 << 20;

// int64EnvOr in whole seconds; a count too large for nanoseconds gives the fallback.
nanoseconds secondsEnvOr(const std::string& key, std::int64_t fallbackSeconds) {
  std::int64_t value = int64EnvOr(key, fallbackSeconds);
  if (value > kMaxSeconds || value < -kMaxSeconds) value = fallbackSeconds;
  return seconds(value);
}

std::string_view stripQuotes(std::string_view value) {
  const auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  return value;
}

// The environment variable's value, or fallback when it is unset or empty.
std::string envOr(const std::string& key, std::string_view fallback) {
  std::string value = environmentValue(key);
  return value.empty() ? std::string(fallback) : value;
}

// CERT_SYNC_INTERVAL_SECONDS when positive, else CERT_SYNC_INTERVAL_HOURS when
// positive, else 30 s. A value whose nanosecond count would overflow counts
// as not valid.
nanoseconds certSyncInterval() {
  const std::int64_t secs = int64EnvOr("CERT_SYNC_INTERVAL_SECONDS", 0);
  if (secs > 0 && secs <= kMaxSeconds) return seconds(secs);
  const std::int64_t hrs = int64EnvOr("CERT_SYNC_INTERVAL_HOURS", 0);
  if (hrs > 0 && hrs <= kMaxHours) return hours(hrs);
  return seconds(30);
}

}  // namespace

void loadEnvFile(const std::string& path) {
  // A file that cannot be read (as a rule there is none) sets nothing.
  const auto file = readSmallRegularFile(path, kMaxEnvFileBytes);
  if (!file) return;
  if (file->kind == SmallFileKind::NotRegular) {
    logLine("Skipping environment file " + path + ": not a regular file");
    return;
  }
  if (file->kind == SmallFileKind::TooLarge) {
    logLine("Skipping environment file " + path + ": larger than 1 MiB");
    return;
  }
  // Gathered first and set in one go: setting line by line costs a walk over
  // the whole environment per line: tens of seconds for a file of 95,000 lines.
  std::vector<EnvironmentVariable> settings;
  std::unordered_map<std::string_view, std::size_t> settingOf;
  std::string_view rest = file->text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = trimSpace(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = stripQuotes(line.substr(eq + 1));
    // The environment would cut a name or value at a NUL byte and set
    // something else than the file says; such a line cannot be set at all.
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    if (const auto earlier = settingOf.find(key); earlier != settingOf.end()) {
      // Only an empty value, from the file or not, gives way to a later line.
      std::string_view& set = settings[earlier->second].value;
      if (set.empty()) set = value;
      continue;
    }
    if (!environmentValue(std::string(key)).empty()) continue;
    settingOf.emplace(key, settings.size());
    settings.push_back({key, value});
  }
  setEnvironmentVariables(settings);  // an empty key is refused there; ignored
}

std::int64_t int64EnvOr(const std::string& key, std::int64_t fallback) {
  return parseSignedDecimal(envOr(key, "")).value_or(fallback);
}

std::string certSyncDir() { return envOr("CERT_SYNC_DIR", kDefaultCertSyncDir); }

std::expected<Config, Error> loadConfig() {
  Config cfg;
  cfg.TOLVURL = envOr("TOLV_URL", "");
  cfg.Server = parseServerUrl(cfg.TOLVURL);
  cfg.ReportingKey = envOr("REPORTING_KEY", "");
  cfg.HeartbeatInterval = secondsEnvOr("HEARTBEAT_INTERVAL_SECONDS", 5);
  cfg.CurrentInterval = secondsEnvOr("CURRENT_STATE_INTERVAL_SECONDS", 10);
  cfg.CertSyncInterval = certSyncInterval();  // never zero or negative
  cfg.CertSyncDir = certSyncDir();
  cfg.Limits = timeLimitsFromEnvironment();
  if (cfg.TOLVURL.empty() || cfg.ReportingKey.empty()) {
    return std::unexpected(Error{"TOLV_URL and REPORTING_KEY are required"});
  }
  if (cfg.CurrentInterval < seconds(10)) cfg.CurrentInterval = seconds(10);
  return cfg;
}

}  // namespace tolv
