// The exchange shared by the three loops: encode, POST, accept only 2xx, and
// decode the reply when the caller wants one.
#include "core/report_client.h"

#include "records/json_codec.h"

namespace tolv {
namespace {

// Sends the encoded record; on success the reply body when readBody is set.
std::expected<std::string, Error> exchange(const Config& cfg, std::string_view path,
                                           const std::expected<std::string, Error>& encoded,
                                           bool readBody) {
  if (!encoded) return std::unexpected(encoded.error());
  auto answer = postJson(*cfg.HTTPClient, reportUrl(cfg.TOLVURL, path), cfg.ReportingKey,
                         *encoded, readBody);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(Error{"unexpected status " + answer->statusText});
  }
  return std::move(answer->body);
}

template <typename Answer>
std::optional<Error> postAndDecode(const Config& cfg, std::string_view path,
                                   const std::expected<std::string, Error>& encoded,
                                   Answer& answer) {
  const auto body = exchange(cfg, path, encoded, true);
  if (!body) return body.error();
  return decodeJson(*body, answer);
}

}  // namespace

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const HeartbeatPayload& record, HeartbeatResponse& answer) {
  return postAndDecode(cfg, path, encodeJson(record), answer);
}

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CurrentStatePayload& record) {
  const auto body = exchange(cfg, path, encodeJson(record), false);
  if (!body) return body.error();
  return std::nullopt;
}

std::optional<Error> postReport(const Config& cfg, std::string_view path,
                                const CertSyncRequest& record, CertSyncResponse& answer) {
  return postAndDecode(cfg, path, encodeJson(record), answer);
}

std::string reportUrl(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

}  // namespace tolv
