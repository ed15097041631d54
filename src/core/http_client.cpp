// libcurl behind postJson. Every handle shares DNS answers and TLS sessions
// but keeps its own connection cache: libcurl does not support sharing
// connections between threads, and each loop only ever talks to one server.
#include "core/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

namespace tolv {

// One calling thread's handle, with the error buffer libcurl writes into.
struct HttpHandle {
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

struct HttpClient {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // A thread id is held by one live thread at a time, so no handle is ever
  // used by two threads at once.
  std::mutex handlesMu;
  std::map<std::thread::id, std::unique_ptr<HttpHandle>> handles;

  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    for (auto& [id, handle] : handles) {
      if (handle) curl_easy_cleanup(handle->easy);
    }
    curl_share_cleanup(share);
  }
};

namespace {

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* client) {
  static_cast<HttpClient*>(client)->locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* client) {
  static_cast<HttpClient*>(client)->locks[data].unlock();
}

// What one exchange collects from the callbacks.
struct Exchange {
  CURL* easy = nullptr;
  bool readBody = false;
  std::string statusText;
  std::string body;
  std::size_t received = 0;
  bool tooLarge = false;
  bool hasLocation = false;  // in the answer whose headers are arriving
  bool notFollowed = false;  // stopped at a 3xx that is not a redirect
  bool finalHeaders = false;  // the headers of the answer that decides are in
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Whether the body now arriving is one the caller reads.
bool keepsBody(const Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
  return ex.readBody && isSuccess(status);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Redirects and 1xx answers bring earlier status lines; the last one counts.
  if (auto text = statusTextOf(line)) {
    ex.statusText = *text;
    ex.hasLocation = false;
  } else if (startsWithNoCase(line, "location:")) {
    ex.hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // libcurl would follow a Location on any 3xx (300, 304, 305 ...), but
    // only the five redirect codes are redirects: stop here and let the
    // status decide.
    long status = 0;
    curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
    if (ex.hasLocation && status >= 300 && status <= 399 && !isRedirect(status)) {
      ex.notFollowed = true;
      return 0;  // aborts the transfer
    }
    ex.finalHeaders = status >= 200 && !(isRedirect(status) && ex.hasLocation);
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // A body nobody reads is still drained (up to the cap) so the connection
  // stays reusable.
  ex.received += n;
  if (ex.received > maxAnswerBytes) {
    ex.tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (keepsBody(ex)) ex.body.append(data, n);
  return n;
}

// A fresh handle with every setting that is the same for all exchanges.
std::unique_ptr<HttpHandle> newHandle(HttpClient& client) {
  auto handle = std::make_unique<HttpHandle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) return nullptr;
  CURL* h = handle->easy;
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_SHARE, client.share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, handle->errorBuffer);
  // The empty proxy also makes libcurl ignore the proxy variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_TIMEOUT_MS, 10000L);
  // Ten requests at most: the tenth redirect answer fails the exchange.
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 9L);
  // 307 and 308 repeat the POST with its body; 301, 302 and 303 become a GET.
  set(CURLOPT_POSTREDIR, 0L);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_WRITEFUNCTION, onBody);
  if (!ok) {
    curl_easy_cleanup(h);
    return nullptr;
  }
  return handle;
}

HttpHandle* handleForThisThread(HttpClient& client) {
  std::lock_guard lock(client.handlesMu);
  auto& slot = client.handles[std::this_thread::get_id()];
  if (!slot) slot = newHandle(client);
  return slot.get();
}

Error postError(std::string_view maskedUrl, std::string_view cause) {
  std::string message = "Post \"";
  message += maskedUrl;
  message += "\": ";
  message += cause;
  return Error{std::move(message)};
}

// Where the authority of url begins: after its first ":/" and every slash
// that follows, or at 0 when there is none or a "/", "?" or "#" comes first.
std::size_t authorityStart(std::string_view url) {
  const std::size_t colon = url.find(":/");
  if (colon == std::string_view::npos || url.find_first_of("/?#") < colon) return 0;
  return std::min(url.find_first_not_of('/', colon + 1), url.size());
}

// The URL's scheme in lower case, or the parser's reason why it is not a URL.
std::expected<std::string, std::string> parsedScheme(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  std::expected<std::string, std::string> result;
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc != CURLUE_OK) {
    result = std::unexpected(std::string(curl_url_strerror(rc)));
  } else if (const CURLUcode got = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
             got != CURLUE_OK) {
    result = std::unexpected(std::string(curl_url_strerror(got)));
  } else {
    result = scheme;
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return result;
}

}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() {
  auto client = std::make_shared<HttpClient>();
  client->share = curl_share_init();
  curl_share_setopt(client->share, CURLSHOPT_LOCKFUNC, lockShared);
  curl_share_setopt(client->share, CURLSHOPT_UNLOCKFUNC, unlockShared);
  curl_share_setopt(client->share, CURLSHOPT_USERDATA, client.get());
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return client;
}

std::expected<HttpAnswer, Error> postJson(HttpClient& client, const std::string& url,
                                          std::string_view key, std::string_view body,
                                          bool readBody) {
  const std::string masked = maskUrlPassword(url);
  const auto scheme = parsedScheme(url);
  if (!scheme) return std::unexpected(Error{"parse \"" + masked + "\": " + scheme.error()});
  // libcurl would put the rest of the value on a header line of its own.
  if (!validHeaderValue(key)) {
    return std::unexpected(
        postError(masked, "invalid header field value for \"Authorization\""));
  }
  HttpHandle* handle = handleForThisThread(client);
  if (handle == nullptr) return std::unexpected(postError(masked, "cannot set up an HTTP handle"));
  CURL* h = handle->easy;

  // Without "Accept:" and "Expect:" libcurl would add its own Accept and
  // Expect: 100-continue (which stalls a large body for a second).
  const std::string authorization = "Authorization: Bearer " + std::string(key);
  curl_slist* headers = nullptr;
  for (const char* line : {"Content-Type: application/json", authorization.c_str(), "Accept:",
                           "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers, line);
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      return std::unexpected(postError(masked, "out of memory"));
    }
    headers = grown;
  }

  Exchange ex;
  ex.easy = h;
  ex.readBody = readBody;
  handle->errorBuffer[0] = '\0';
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  // A redirect must never move the key or the answer from TLS to plain text.
  set(CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = ok ? curl_easy_perform(h) : CURLE_FAILED_INIT;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Once the deciding answer's headers are in, a body nobody reads is only
  // drained for the connection's sake: a drain that breaks off or runs out of
  // time must not turn that answer into a failed exchange.
  const bool answered = ex.finalHeaders && !(readBody && isSuccess(status));
  if (rc != CURLE_OK && !answered && !(rc == CURLE_WRITE_ERROR && (ex.tooLarge || ex.notFollowed))) {
    const char* cause = handle->errorBuffer[0] != '\0' ? handle->errorBuffer : curl_easy_strerror(rc);
    return std::unexpected(postError(masked, cause));
  }
  HttpAnswer answer;
  answer.status = status;
  if (ex.tooLarge && readBody && isSuccess(answer.status)) {
    return std::unexpected(postError(masked, "answer body larger than 64 MiB"));
  }
  answer.statusText = ex.statusText.empty() ? std::to_string(answer.status) : ex.statusText;
  answer.body = std::move(ex.body);
  return answer;
}

std::string maskUrlPassword(std::string_view url) {
  // The authority runs from after "scheme:" and its slashes (libcurl takes
  // "http:/h" and "http:///h" as "http://h") or from the start when there is
  // no scheme, to the first "/", "?" or "#"; its user information ends at
  // its last "@".
  const std::size_t start = authorityStart(url);
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, start + colon + 1));
  masked += "xxxxx";
  masked += url.substr(start + at);
  return masked;
}

bool validHeaderValue(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> statusTextOf(std::string_view headerLine) {
  if (!headerLine.starts_with("HTTP/")) return std::nullopt;
  while (!headerLine.empty() && (headerLine.back() == '\n' || headerLine.back() == '\r')) {
    headerLine.remove_suffix(1);
  }
  const std::size_t space = headerLine.find(' ');
  if (space == std::string_view::npos) return std::string();
  std::string_view text = headerLine.substr(space + 1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace tolv
