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

// The body decoded as an Answer; the body's memory is handed back either way.
template <typename Answer>
std::expected<Answer, Error> decodedAnswer(std::string& body) {
  Answer answer;
  std::optional<Error> err = decodeJson(body, answer);
  releaseAnswerBody(body);
  if (err) return std::unexpected(std::move(*err));
  return answer;
}

}  // namespace

std::expected<HeartbeatResponse, Error> postReport(const Config& cfg, std::string_view path,
                                                   const HeartbeatPayload& record) {
  auto reply = exchange(cfg, path, encodeJson(record), kHeartbeatAnswer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decodedAnswer<HeartbeatResponse>(reply->body);
}

std::optional<Error> postReport(const Config& cfg, std::string_view path, const CurrentStatePayload& record) {
  const auto reply = exchange(cfg, path, encodeJson(record), kCurrentStateAnswer);
  if (!reply) return reply.error();
  return std::nullopt;
}

std::expected<CertSyncAnswer, Error> postReport(const Config& cfg, std::string_view path,
                                                const CertSyncRequest& record) {
  auto reply = exchange(cfg, path, encodeJson(record), kCertSyncAnswer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::expected<CertSyncResponse, Error> response = decodedAnswer<CertSyncResponse>(reply->body);
  if (!response) return std::unexpected(std::move(response.error()));
  return CertSyncAnswer{std::move(*response), std::move(reply->url)};
}

}  // namespace tolv
