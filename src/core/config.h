// The agent's settings, read once from the environment at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolv {

struct HttpClient;  // core/report_client.h

struct Config {
  std::string TOLVURL;
  std::string ReportingKey;
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds CurrentInterval{};
  std::chrono::nanoseconds CertSyncInterval{};
  std::string CertSyncDir;
  std::shared_ptr<HttpClient> HTTPClient;
};

}  // namespace tolv
