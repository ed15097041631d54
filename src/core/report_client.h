// postReport: one JSON POST of a record to the server with the bearer key,
// through the HTTP client shared by the three loops. Errors come back
// unchanged for the caller to log; nothing is retried here. Safe to call from
// several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/endpoints.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// The heartbeat and the certificate sync fill answer from the server's JSON
// reply; the current-state reply is never read. Safe to call from several
// threads at once. cfg.Server says where to post (cfg.TOLVURL is not read).
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const HeartbeatPayload& record, HeartbeatResponse& answer);
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CurrentStatePayload& record);
// answeredFrom receives the URL that sent the decoded answer, after
// redirects: it decides whether the answer's script may run.
std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CertSyncRequest& record, CertSyncResponse& answer,
                                std::string& answeredFrom);

}  // namespace tolv
