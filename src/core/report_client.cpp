// The exchange shared by the three loops: encode, POST, accept only 2xx, and
// decode the reply when the caller wants one.
#include "core/report_client.h"

#include "core/http_client.h"
#include "records/json_codec.h"
#include "util/text.h"

namespace tolv {
namespace {

// Fitted to real answers: a heartbeat answer names some of the host's disks
// and interfaces. A certificate answer may carry the store's whole limit of
// 4,096 certificates at once (a fresh host of a big fleet): about 9 KB each
// for an RSA-4096 key and a two-certificate chain, 16 KB each within 64 MiB.
// The answer and its decoded certificates are held together for a moment, so
// this bound sets the agent's peak memory (see the unit's MemoryMax=). The
// current-state answer is never read, only drained for the connection's sake.
constexpr AnswerUse kHeartbeatAnswer{.readBody = true, .maxBodyBytes = 1 << 20};
constexpr AnswerUse kCertSyncAnswer{.readBody = true, .maxBodyBytes = 64 << 20};
constexpr AnswerUse kCurrentStateAnswer{.readBody = false, .maxBodyBytes = 64 << 10};

// Sends the encoded record; the answer when its status is 2xx.
std::expected<HttpAnswer, Error> exchange(const Config& cfg, std::string_view path,
                                          const std::expected<std::string, Error>& encoded,
                                          AnswerUse use) {
  if (!encoded) return std::unexpected(encoded.error());
  auto answer = postJson(*cfg.HTTPClient, cfg.Server, path, cfg.ReportingKey, *encoded, use);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    // The status text is the server's: it must not drive a terminal or start a line.
    return std::unexpected(Error{"unexpected status " + escapeControlBytes(answer->statusText)});
  }
  return answer;
}

template <typename Answer>
std::optional<Error> postAndDecode(const Config& cfg, std::string_view path,
                                   const std::expected<std::string, Error>& encoded, AnswerUse use,
                                   Answer& answer, std::string* answeredFrom) {
  auto reply = exchange(cfg, path, encoded, use);
  if (!reply) return reply.error();
  std::optional<Error> err = decodeJson(reply->body, answer);
  if (answeredFrom != nullptr) *answeredFrom = std::move(reply->url);
  releaseAnswerBody(reply->body);
  return err;
}

}  // namespace

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const HeartbeatPayload& record, HeartbeatResponse& answer) {
  return postAndDecode(cfg, path, encodeJson(record), kHeartbeatAnswer, answer, nullptr);
}

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CurrentStatePayload& record) {
  const auto reply = exchange(cfg, path, encodeJson(record), kCurrentStateAnswer);
  if (!reply) return reply.error();
  return std::nullopt;
}

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CertSyncRequest& record, CertSyncResponse& answer,
                                std::string& answeredFrom) {
  return postAndDecode(cfg, path, encodeJson(record), kCertSyncAnswer, answer, &answeredFrom);
}

}  // namespace tolv
