// The server URL as the agent handles it: the password masking of every
// message that names the URL, the gate that lets a post-issue script run,
// and the status line of an answer. The input is cut at NUL bytes into a
// user, a password and the rest of a URL, and is also used whole.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/http_client.h"
#include "core/server_url.h"
#include "fuzz_check.h"

namespace tolv {
namespace {

bool lowerEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool loopbackHost(std::string_view host) {
  if (lowerEquals(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The part of url that libcurl, the parser the requests go through, reads;
// "" when it does not parse or has no such part.
std::string curlPart(const std::string& url, CURLUPart which) {
  CURLU* handle = curl_url();
  fuzzCheck(handle != nullptr, "a URL handle can be made");
  std::string text;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, which, &part, 0) == CURLUE_OK) {
    text = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return text;
}

void checkScriptGate(std::string_view url) {
  if (!scriptTransportAllowed(url) || url.find('\0') != std::string_view::npos) return;
  const std::string text(url);
  if (!lowerEquals(curlPart(text, CURLUPART_SCHEME), "http")) return;
  const std::string host = curlPart(text, CURLUPART_HOST);
  fuzzCheck(host.empty() || loopbackHost(host), "a script over plain http only comes from loopback");
}

// The value read once at start-up: its masked text never holds the password,
// and a script is allowed only where the gate allows it.
void checkServerUrl(std::string_view url) {
  const ServerUrl server = parseServerUrl(url);
  if (server.parseError) fuzzCheck(!server.scriptAllowed, "an unusable URL never allows a script");
  if (url.find('\0') == std::string_view::npos &&
      !curlPart(server.base, CURLUPART_PASSWORD).empty()) {
    fuzzCheck(curlPart(server.maskedBase, CURLUPART_PASSWORD) == "xxxxx",
              "the masked server URL never holds the password libcurl reads from it");
  }
}

void checkMasking(std::string_view url, std::string_view user, std::string_view password,
                  std::string_view rest) {
  const std::string masked = maskUrlPassword(url);
  // A URL libcurl cannot read is masked over the widest span that could be a
  // password; masking that again may widen it further, which is harmless.
  if (url.find('\0') == std::string_view::npos && !curlPart(std::string(url), CURLUPART_HOST).empty()) {
    fuzzCheck(maskUrlPassword(masked) == masked, "masking twice changes nothing");
  }
  if (url.find('\0') == std::string_view::npos && !curlPart(std::string(url), CURLUPART_PASSWORD).empty()) {
    fuzzCheck(curlPart(masked, CURLUPART_PASSWORD) == "xxxxx",
              "a masked URL never holds the password libcurl reads from it");
  }

  // A URL built so that the password is known: it must be gone.
  if (user.find_first_of(":/?#@") != std::string_view::npos ||
      password.find_first_of("/?#") != std::string_view::npos ||
      rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) {
    return;
  }
  const std::string built = "https://" + std::string(user) + ":" + std::string(password) + "@" + std::string(rest);
  const std::string want = "https://" + std::string(user) + ":xxxxx@" + std::string(rest);
  const std::string maskedBuilt = maskUrlPassword(built);
  if (built.find('\0') == std::string::npos && !curlPart(built, CURLUPART_HOST).empty()) {
    // libcurl ends the password at its first "@" and may read the rest as a
    // host (an IPv6 zone id can hold "@"); the check above covers what it
    // reads as the password then.
    if (password.find('@') == std::string_view::npos) {
      fuzzCheck(maskedBuilt == want, "a masked URL never holds the password");
    }
    return;
  }
  // A URL libcurl cannot read is masked up to its last "@": more may go, never less.
  const std::string prefix = "https://" + std::string(user) + ":xxxxx@";
  fuzzCheck(maskedBuilt.starts_with(prefix) &&
                rest.ends_with(std::string_view(maskedBuilt).substr(prefix.size())),
            "a masked URL never holds the password");
}

}  // namespace
}  // namespace tolv

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tolv::fuzzText(data, size);
  const auto parts = tolv::fuzzParts(text, '\0', 3);
  tolv::checkMasking(text, parts[0], parts[1], parts[2]);
  tolv::checkScriptGate(text);
  tolv::checkServerUrl(text);
  tolv::checkScriptGate(parts[2]);
  if (const auto status = tolv::statusTextOf(text)) {
    tolv::fuzzCheck(text.starts_with("HTTP/"), "only a status line has a status text");
    tolv::fuzzCheck(!status->ends_with('\n') && !status->ends_with('\r'), "the line break is not part of it");
  }
  (void)tolv::validHeaderValue(text);
  return 0;
}
