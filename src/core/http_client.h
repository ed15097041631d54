// The HTTP client the three loops share: one libcurl share object (DNS cache,
// TLS sessions) and one easy handle per calling thread, kept from call to call
// so that each loop's connection stays open between its exchanges.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolv {

struct HttpClient;

// Built once in main after curl_global_init, before any loop starts.
std::shared_ptr<HttpClient> makeHttpClient();

// Answers larger than this are refused, so a broken server cannot exhaust memory.
inline constexpr std::size_t maxAnswerBytes = 64 << 20;

struct HttpAnswer {
  long status = 0;
  std::string statusText;  // "404 Not Found": the final status line after the version
  std::string body;        // filled only when asked for and the status is 2xx
};

// POSTs body as application/json with "Authorization: Bearer key" to url,
// following redirects, through the calling thread's own handle. Errors read
// `parse "URL": reason` or `Post "URL": cause`, any password in URL masked.
// A non-2xx status is not an error here.
std::expected<HttpAnswer, Error> postJson(HttpClient& client, const std::string& url,
                                          std::string_view key, std::string_view body,
                                          bool readBody);

// url with the password of its user information, if any, replaced by "xxxxx".
std::string maskUrlPassword(std::string_view url);

// False when value holds a byte that would break the header line: a control
// character other than tab, or DEL.
bool validHeaderValue(std::string_view value);

// For a status line ("HTTP/1.1 404 Not Found\r\n") the text after the version
// ("404 Not Found"); nullopt for any other header line.
std::optional<std::string> statusTextOf(std::string_view headerLine);

}  // namespace tolv
