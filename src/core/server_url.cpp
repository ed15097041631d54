// Reading URLs with libcurl's parser (curl_url), the same one the transfers
// use, so no hand-written reader can disagree with it about the host.
#include "core/server_url.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <expected>
#include <memory>

namespace tolv {
namespace {

struct UrlParts {
  std::string scheme, host;
  bool hasPassword = false;
};

// One part of a parsed URL; empty when the URL has none.
std::string urlPart(CURLU* parsed, CURLUPart part, bool& present) {
  char* text = nullptr;
  present = curl_url_get(parsed, part, &text, 0) == CURLUE_OK;
  std::string value = present ? text : "";
  curl_free(text);
  return value;
}

// The parts of url as libcurl reads it, or libcurl's reason why it cannot.
// No scheme is guessed: a URL without one is not a URL here.
std::expected<UrlParts, std::string> parseUrl(const std::string& url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // libcurl would read only the text before a NUL byte.
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  }
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  UrlParts parts;
  bool present = false;
  parts.scheme = urlPart(parsed.get(), CURLUPART_SCHEME, present);
  parts.host = urlPart(parsed.get(), CURLUPART_HOST, present);
  if (!present || parts.host.empty()) return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_HOST)));
  urlPart(parsed.get(), CURLUPART_PASSWORD, parts.hasPassword);
  return parts;
}

// libcurl has already turned every IPv4 form (127.1, 0x7f.1, 2130706433) into
// dotted decimal and shortened IPv6 addresses, so the host it gives is the
// address it connects to.
bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    const std::string inside = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inside.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

bool allowsScript(const UrlParts& parts) {
  return parts.scheme == "https" || (parts.scheme == "http" && isLoopbackHost(parts.host));
}

}  // namespace

ServerUrl parseServerUrl(std::string_view url) {
  ServerUrl server;
  while (url.ends_with('/')) url.remove_suffix(1);
  server.base = url;
  server.maskedBase = maskUrlPassword(url);
  // Every endpoint path begins with "/", so the base is read with one after
  // it: the host found here is the host of every request. Read alone, the
  // base "http:" (from "http://") fails, yet "http:/api/..." names host "api".
  const auto parts = parseUrl(server.base + "/");
  if (!parts) {
    server.parseError = parts.error();
    return server;
  }
  server.scheme = parts->scheme;
  server.host = parts->host;
  server.scriptAllowed = allowsScript(*parts);
  return server;
}

bool scriptTransportAllowed(std::string_view url) {
  const auto parts = parseUrl(std::string(url));
  return parts && allowsScript(*parts);
}

bool scriptTransportAllowed(const ServerUrl& server, std::string_view answerUrl) {
  return server.scriptAllowed && scriptTransportAllowed(answerUrl);
}

std::string maskUrlPassword(std::string_view url) {
  std::size_t from = std::string_view::npos;
  std::size_t to = std::string_view::npos;
  if (const auto parts = parseUrl(std::string(url))) {
    if (!parts->hasPassword) return std::string(url);
    // Parsed, the text is scheme ":" slashes user ":" password "@" host...,
    // and neither the user nor the password can hold a raw ":" before it or
    // an "@".
    from = url.find(':', url.find(':') + 1);
    to = url.find('@');
  } else {
    // Unparsed, a password may hold "/", "?", "#" or "@": mask the widest
    // span that could be one.
    const std::size_t separator = url.find("://");
    from = url.find(':', separator == std::string_view::npos ? 0 : separator + 3);
    to = url.rfind('@');
  }
  if (from == std::string_view::npos || to == std::string_view::npos || from >= to) return std::string(url);
  std::string masked(url.substr(0, from + 1));
  masked += "xxxxx";
  masked += url.substr(to);
  return masked;
}

}  // namespace tolv
