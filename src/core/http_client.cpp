// libcurl behind postJson. Every handle shares DNS answers and TLS sessions
// but keeps its own connection cache: libcurl does not support sharing
// connections between threads, and each loop only ever talks to one server.
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/trust_store.h"
#include "util/sockets.h"
#include "util/stop.h"
#include "util/text.h"

namespace tolv {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// One calling thread's handle, with the error buffer libcurl writes into and
// the header lines of its last exchange, kept while the key stays the same.
struct HttpHandle {
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string headersKey;
  HeaderList headers{nullptr, curl_slist_free_all};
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

// Close-on-exec from the start: the tools and the post-issue script run while
// connections are open, and no child may inherit one (a daemon a script
// starts would otherwise hold the authenticated connection open for ever).
curl_socket_t openCurlSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = openSocket(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// What one exchange collects from the callbacks.
struct Exchange {
  CURL* easy = nullptr;
  AnswerUse use;
  std::string_view upload;       // the request body
  std::size_t uploadOffset = 0;  // how much of it libcurl has taken
  bool sentSinceAnswer = false;  // body bytes went out after the last status line
  bool resendRefused = false;
  std::string statusText;
  std::string body;
  std::size_t received = 0;
  bool tooLarge = false;
  bool hasLocation = false;  // in the answer whose headers are arriving
  bool notFollowed = false;
  bool finalHeaders = false;
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

long responseCode(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  // Redirects and 1xx answers bring earlier status lines; the last one counts.
  if (auto text = statusTextOf(line)) {
    ex.statusText = *text;
    ex.hasLocation = false;
    ex.sentSinceAnswer = false;
  } else if (startsWithIgnoreAsciiCase(line, "location:")) {
    ex.hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // libcurl would follow a Location on any 3xx (300, 304, 305 ...), but
    // only the five redirect codes are redirects: stop here and let the
    // status decide.
    const long status = responseCode(ex.easy);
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
  // A body nobody reads is still drained (up to the limit) so the connection
  // stays reusable.
  ex.received += n;
  if (ex.received > ex.use.maxBodyBytes) {
    ex.tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (ex.use.readBody && isSuccess(responseCode(ex.easy))) ex.body.append(data, n);
  return n;
}

std::size_t onUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = std::min(size * count, ex.upload.size() - ex.uploadOffset);
  std::memcpy(buffer, ex.upload.data() + ex.uploadOffset, n);
  ex.uploadOffset += n;
  if (n > 0) ex.sentSinceAnswer = true;
  return n;
}

// libcurl rewinds the body to send it again after a 307 or 308, and also when
// a reused connection dies before any answer: then the server may already
// have acted on the request, and a second copy is refused.
int onRewind(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > ex.upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (ex.sentSinceAnswer) {
    ex.resendRefused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  ex.uploadOffset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Called about once a second and on every chunk: ends an exchange in flight
// when the agent is asked to stop, instead of holding the stop up to 10 s.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return stopRequested() ? 1 : 0; }

// Only HTTP and HTTPS, or HTTPS alone. libcurl 7.85 and newer name them in
// text; an older one (Ubuntu 22.04's 7.81, RHEL 9's 7.76) knows only the
// bitmask, which newer ones deprecate.
CURLcode allowProtocols(CURL* h, bool forRedirects, bool httpsOnly) {
#if LIBCURL_VERSION_NUM >= 0x075500
  const CURLcode rc = curl_easy_setopt(h, forRedirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR,
                                       httpsOnly ? "https" : "http,https");
  if (rc != CURLE_UNKNOWN_OPTION) return rc;
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const long mask = httpsOnly ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS;
  return curl_easy_setopt(h, forRedirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS, mask);
#pragma GCC diagnostic pop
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
  set(CURLOPT_OPENSOCKETFUNCTION, openCurlSocket);
  // The empty proxy also makes libcurl ignore the proxy variables.
  set(CURLOPT_PROXY, "");
  ok = ok && allowProtocols(h, false, false) == CURLE_OK;
  // The host's own trust store, whatever this libcurl was built to look for;
  // none found leaves nothing trusted.
  const TrustStore& trust = hostTrustStore();
  set(CURLOPT_CAINFO, trust.file.empty() ? nullptr : trust.file.c_str());
  set(CURLOPT_CAPATH, trust.directory.empty() ? nullptr : trust.directory.c_str());
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // libcurl sends no User-Agent unless told; some proxies and firewalls
  // refuse requests without one. The library names itself, as the first word
  // of curl_version() does ("libcurl/7.88.1"), and the agent adds nothing.
  const std::string userAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_TIMEOUT_MS, 10000L);
  // Ten requests at most: the tenth redirect answer fails the exchange.
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 9L);
  // 307 and 308 repeat the POST with its body; 301, 302 and 303 become a GET.
  set(CURLOPT_POSTREDIR, 0L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_READFUNCTION, onUpload);
  set(CURLOPT_SEEKFUNCTION, onRewind);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_NOPROGRESS, 0L);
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

// The request's header lines; null when memory ran out. Without "Accept:"
// and "Expect:" libcurl would add its own Accept and Expect: 100-continue
// (which stalls a large body for a second).
HeaderList requestHeaders(std::string_view key) {
  const std::string authorization = "Authorization: Bearer " + std::string(key);
  HeaderList headers(nullptr, curl_slist_free_all);
  for (const char* line : {"Content-Type: application/json", authorization.c_str(), "Accept:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) return HeaderList(nullptr, curl_slist_free_all);
    headers.release();
    headers.reset(grown);
  }
  return headers;
}

// Runs one transfer on the handle; what the callbacks saw lands in ex.
CURLcode transfer(CURL* h, const std::string& url, const ServerUrl& server, curl_slist* headers, Exchange& ex) {
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  // A redirect must never move the key or the answer from TLS to plain text.
  ok = ok && allowProtocols(h, true, server.scheme == "https") == CURLE_OK;
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.upload.size()));
  set(CURLOPT_READDATA, &ex);
  set(CURLOPT_SEEKDATA, &ex);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEDATA, &ex);
  const CURLcode rc = ok ? curl_easy_perform(h) : CURLE_FAILED_INIT;
  // Nothing of this exchange may outlive it inside the reused handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  for (const CURLoption option : {CURLOPT_READDATA, CURLOPT_SEEKDATA, CURLOPT_HEADERDATA, CURLOPT_WRITEDATA}) {
    curl_easy_setopt(h, option, nullptr);
  }
  return rc;
}

std::string sizeText(std::size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error postError(std::string_view maskedUrl, std::string_view cause) {
  std::string message = "Post \"";
  message += maskedUrl;
  message += "\": ";
  message += escapeControlBytes(cause);
  return Error{std::move(message)};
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

TransferOutcome classifyTransfer(const TransferFacts& facts) {
  const bool bodyWanted = facts.readBody && isSuccess(facts.status);
  // Once the deciding answer's headers are in, a body nobody reads is only
  // drained for the connection's sake: a drain that breaks off or runs out of
  // time must not turn that answer into a failed exchange.
  if (facts.finalHeaders && !bodyWanted) return TransferOutcome::Answered;
  if (facts.tooLarge) return TransferOutcome::AnswerTooLarge;
  if (facts.resendRefused) return TransferOutcome::NotResent;
  if (facts.completed || facts.notFollowed) return TransferOutcome::Answered;
  return TransferOutcome::Failed;
}

std::expected<HttpAnswer, Error> postJson(HttpClient& client, const ServerUrl& server,
                                          std::string_view path, std::string_view key,
                                          std::string_view body, AnswerUse use) {
  const std::string masked = server.maskedBase + std::string(path);
  if (server.parseError) return std::unexpected(Error{"parse \"" + masked + "\": " + *server.parseError});
  // libcurl would put the rest of the value on a header line of its own.
  if (!validHeaderValue(key)) {
    return std::unexpected(postError(masked, "invalid header field value for \"Authorization\""));
  }
  HttpHandle* handle = handleForThisThread(client);
  if (handle == nullptr) return std::unexpected(postError(masked, "cannot set up an HTTP handle"));
  if (!handle->headers || handle->headersKey != key) {
    handle->headers = requestHeaders(key);
    handle->headersKey = key;
  }
  if (!handle->headers) return std::unexpected(postError(masked, "out of memory"));

  Exchange ex;
  ex.easy = handle->easy;
  ex.use = use;
  ex.upload = body;
  handle->errorBuffer[0] = '\0';
  const CURLcode rc = transfer(handle->easy, server.base + std::string(path), server, handle->headers.get(), ex);

  const TransferFacts facts{.completed = rc == CURLE_OK,
                            .finalHeaders = ex.finalHeaders,
                            .status = responseCode(handle->easy),
                            .readBody = use.readBody,
                            .tooLarge = ex.tooLarge,
                            .notFollowed = ex.notFollowed,
                            .resendRefused = ex.resendRefused};
  const TransferOutcome outcome = classifyTransfer(facts);
  if (outcome != TransferOutcome::Answered) releaseAnswerBody(ex.body);
  switch (outcome) {
    case TransferOutcome::AnswerTooLarge:
      return std::unexpected(postError(masked, "answer body larger than " + sizeText(use.maxBodyBytes)));
    case TransferOutcome::NotResent:
      return std::unexpected(
          postError(masked, "connection closed after the request was sent, before any answer"));
    case TransferOutcome::Failed:
      return std::unexpected(
          postError(masked, handle->errorBuffer[0] != '\0' ? handle->errorBuffer : curl_easy_strerror(rc)));
    case TransferOutcome::Answered:
      break;
  }
  HttpAnswer answer;
  answer.status = facts.status;
  answer.statusText = ex.statusText.empty() ? std::to_string(answer.status) : ex.statusText;
  answer.body = std::move(ex.body);
  char* answeredBy = nullptr;
  if (curl_easy_getinfo(handle->easy, CURLINFO_EFFECTIVE_URL, &answeredBy) == CURLE_OK && answeredBy != nullptr) {
    answer.url = answeredBy;
  }
  return answer;
}

void releaseAnswerBody(std::string& body) { std::string().swap(body); }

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
