// postReport: one JSON POST of a record to the server with the bearer key,
// through the HTTP client shared by the three loops. Errors come back
// unchanged for the caller to log; nothing is retried here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/http_client.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// The heartbeat and the certificate sync fill answer from the server's JSON
// reply; the current-state reply is never read. Safe to call from several
// threads at once.
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const HeartbeatPayload& record, HeartbeatResponse& answer);
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CurrentStatePayload& record);
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CertSyncRequest& record, CertSyncResponse& answer);

// base without any trailing "/", then path as plain text.
std::string reportUrl(std::string_view base, std::string_view path);

}  // namespace tolv
