// postReport: one JSON POST of a record to the server with the bearer key,
// through the HTTP client shared by the three loops. Errors come back
// unchanged for the caller to log; nothing is retried here. Safe to call from
// several threads at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/endpoints.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// A certificate sync's decoded answer and the URL that sent it, after
// redirects: the URL decides whether the answer's script may run.
struct CertSyncAnswer {
  CertSyncResponse response;
  std::string url;
};

// One exchange each: the heartbeat and the certificate sync return the
// server's decoded JSON answer; the current-state answer is never read.
// cfg.Server says where to post (cfg.TOLVURL is not read).
std::expected<HeartbeatResponse, Error> postReport(const Config& cfg, std::string_view path,
                                                   const HeartbeatPayload& record);
std::optional<Error> postReport(const Config& cfg, std::string_view path, const CurrentStatePayload& record);
std::expected<CertSyncAnswer, Error> postReport(const Config& cfg, std::string_view path,
                                                const CertSyncRequest& record);

}  // namespace tolv
