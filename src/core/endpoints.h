// The three paths below the server's base URL, one per report.
#pragma once

#include <string_view>

namespace tolv {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/agent/heartbeat";
inline constexpr std::string_view kCurrentStatePath = "/api/v1/agent/current";
inline constexpr std::string_view kCertSyncPath = "/api/v1/agent/certs";

}  // namespace tolv
