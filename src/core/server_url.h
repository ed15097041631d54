// The server's base URL, read once at start-up by libcurl's own URL parser, so
// that the requests, the masked text in errors and the decision whether an
// answer may carry code to run all read the URL the same way. Nothing here
// fails (a bad URL is kept with its reason); pure, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolv {

struct ServerUrl {
  std::string base;        // TOLV_URL without its trailing "/"s; endpoint paths are appended
  std::string maskedBase;  // base with any password shown as "xxxxx", for errors
  std::string scheme;      // lower case; empty when the URL does not parse
  std::string host;        // as libcurl will connect to it
  // libcurl's reason when the URL does not parse or names no host: every
  // exchange then fails with it and sends nothing.
  std::optional<std::string> parseError;
  bool scriptAllowed = false;  // see scriptTransportAllowed
};

// Never fails: a URL that cannot be used keeps its reason in parseError.
ServerUrl parseServerUrl(std::string_view url);

// Whether an answer from url may carry code to run: only when it came over
// TLS (https) or from this machine (localhost, 127.0.0.0/8, [::1]), as
// libcurl reads the URL. Anything that does not parse is refused.
bool scriptTransportAllowed(std::string_view url);

// The same decision for the answer that was decoded: the server as
// configured and the URL that finally answered, after redirects, must both
// allow it.
bool scriptTransportAllowed(const ServerUrl& server, std::string_view answerUrl);

// url with the password of its user information replaced by "xxxxx". For a
// URL that libcurl cannot parse, everything that may be a password is masked
// (from the first ":" after the scheme to the last "@").
std::string maskUrlPassword(std::string_view url);

}  // namespace tolv
