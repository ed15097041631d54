// postReport: one JSON POST of a record to the server, with the bearer key,
// through the HTTP client shared by the three loops.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/config.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// Built once in main (after curl_global_init) and shared by all loops.
std::shared_ptr<HttpClient> makeHttpClient();

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const HeartbeatPayload& record, HeartbeatResponse& answer);
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CurrentStatePayload& record);
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CertSyncRequest& record, CertSyncResponse& answer);

}  // namespace tolv
