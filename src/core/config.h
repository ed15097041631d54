// The agent's settings: the environment file merged into the process
// environment once at start-up, then every variable read into one Config
// that each loop copies. loadEnvFile writes the environment and must run
// before any thread starts; the readers are safe once it has.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/server_url.h"
#include "util/environment.h"
#include "util/error.h"

namespace tolv {

struct HttpClient;  // core/http_client.h

struct Config {
  std::string TOLVURL;
  ServerUrl Server;  // TOLVURL as parsed once at start-up; the exchanges use this
  std::string ReportingKey;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds CurrentInterval{};
  std::chrono::nanoseconds CertSyncInterval{};
  std::string CertSyncDir;
  TimeLimits Limits;  // how long tools and the post-issue script may run
  std::shared_ptr<HttpClient> HTTPClient;
};

// Merges KEY=value lines of the file at path into the process environment; a
// variable that already holds a non-empty value wins. Only a regular file of
// at most 1 MiB is read; any other is skipped with one log line saying why.
// Silent when the file is absent or unreadable. Must run before any other
// thread exists (it writes the environment).
void loadEnvFile(const std::string& path);

// The environment variable read as [+-]digits fitting int64, or fallback
// when it is unset, empty or anything else. For tests and fuzzing: the
// grammar's int64 edges, which no setting's range lets through to a Config.
std::int64_t int64EnvOr(const std::string& key, std::int64_t fallback);

// CERT_SYNC_DIR, or /etc/tolv/synced-certs when it is unset or empty.
std::string certSyncDir();

// The whole Config with defaults and bounds applied and the server URL
// parsed (an unusable one is not an error here: every exchange then fails),
// or the error "TOLV_URL and REPORTING_KEY are required" when either is
// missing. It neither ends the process nor builds HTTPClient: the caller
// owns both, so this stays testable and free of side effects.
std::expected<Config, Error> loadConfig();

}  // namespace tolv
