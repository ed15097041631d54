// The parts of the HTTP client that decide without a server: the header
// value check, status lines, the outcome of a transfer, and the errors raised
// before anything is sent; and, against a loopback server, the key each
// request on a reused handle carries.
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "curl_wording.h"
#include "emulation.h"
#include "util/stop.h"

namespace tolv {
namespace {

TEST(ValidHeaderValue, RefusesControlCharactersButTab) {
  EXPECT_TRUE(validHeaderValue("abc-DEF_123.~+/="));
  EXPECT_TRUE(validHeaderValue("with\ttab and blank"));
  EXPECT_TRUE(validHeaderValue("\xC3\xA9\x80\xFF"));  // bytes above 0x7F pass through
  for (const char* bad : {"a\nb", "a\rb", "a\x01", "\x1F", "a\x7F"}) {
    EXPECT_FALSE(validHeaderValue(bad)) << testing::PrintToString(std::string(bad));
  }
  EXPECT_FALSE(validHeaderValue(std::string("a\0b", 3)));
}

TEST(StatusTextOf, TakesTheTextAfterTheVersion) {
  const struct {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 503 Service  Unavailable \r\n", "503 Service  Unavailable "},
      {"HTTP/1.1 404\r\n", "404"},
      {"HTTP/1.0 200 OK\n", "200 OK"},
      {"HTTP/1.1 299 fine\r\n", "299 fine"},
      {"Content-Type: text/plain\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"X-Note: HTTP/1.1 500 no\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(statusTextOf(c.line), c.want) << c.line;
}

TEST(ClassifyTransfer, DecidesFromWhatTheTransferSaw) {
  using enum TransferOutcome;
  const struct {
    const char* name;
    TransferFacts facts;
    TransferOutcome want;
  } cases[] = {
      {"read answer complete", {.completed = true, .finalHeaders = true, .status = 200, .readBody = true}, Answered},
      {"read answer cut short", {.finalHeaders = true, .status = 200, .readBody = true}, Failed},
      {"read answer too large", {.finalHeaders = true, .status = 200, .readBody = true, .tooLarge = true},
       AnswerTooLarge},
      {"error status: its body is only drained",
       {.finalHeaders = true, .status = 503, .readBody = true, .tooLarge = true}, Answered},
      {"unread body cut short or too large", {.finalHeaders = true, .status = 200, .tooLarge = true}, Answered},
      {"redirect body too large", {.status = 307, .tooLarge = true}, AnswerTooLarge},
      {"3xx that is not a redirect", {.status = 300, .notFollowed = true}, Answered},
      {"dropped after the request was sent", {.status = 0, .readBody = true, .resendRefused = true}, NotResent},
      {"drop after a redirect answer", {.status = 307, .resendRefused = true}, NotResent},
      {"no answer at all", {}, Failed},
      {"headers of a redirect, then the connection failed", {.status = 302}, Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyTransfer(c.facts), c.want) << c.name;
}

TEST(TransferFailureCause, NamesWhatLibcurlsWordsWouldHide) {
  const struct {
    int socketErrno;
    bool stopping;
    std::string want;
  } cases[] = {
      {0, false, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"},
      {EMFILE, false, "open socket: too many open files"},
      {ENFILE, false, "open socket: too many open files in system"},
      {EAFNOSUPPORT, false, "open socket: address family not supported by protocol"},
      {0, true, "the agent is stopping"},
      {EMFILE, true, "the agent is stopping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferFailureCause("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
                                   c.socketErrno, c.stopping),
              c.want);
  }
}

class PostJsonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::shared_ptr<HttpClient> client = makeHttpClient();

  std::expected<HttpAnswer, Error> post(const std::string& url, const std::string& key) {
    return postJson(*client, parseServerUrl(url), "/x", key, "{}", {.readBody = true, .maxBodyBytes = 1024});
  }
};

// In a process of its own, as the stop cannot be undone: a server that takes
// the connection and never answers, and a stop asked for before the exchange.
TEST(PostJsonStop, AnExchangeTheStopAbortsSaysSo) {
  if (runningUnderEmulation()) {
    GTEST_SKIP() << "the death test starts this test program afresh, which this machine runs only "
                    "through qemu-user, not by itself";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto abortedByStop = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::_Exit(2);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    requestStop();
    auto client = makeHttpClient();
    const auto got = postJson(*client, parseServerUrl(url), "/x", "k", "{}", {.readBody = true, .maxBodyBytes = 1024});
    std::_Exit(!got && got.error().message == "Post \"" + url + "/x\": the agent is stopping" ? 0 : 1);
  };
  EXPECT_EXIT(abortedByStop(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PostJsonTest, RefusesBeforeSending) {
  // Port 1 on the loopback has no listener; a request that went out would
  // fail with a connection error instead of these.
  const struct {
    std::string url, key, want;
  } cases[] = {
      {"http://u:pw@exa mple.com", "k",
       "parse \"http://u:xxxxx@exa mple.com/x\": " + curlUrlRefusal("http://u:pw@exa mple.com/x")},
      {"example.com/api", "k", "parse \"example.com/api/x\": Bad scheme"},
      {"http://", "k", "parse \"http:/x\": No host part in the URL"},
      {"http://127.0.0.1:1", "line\nfeed",
       "Post \"http://127.0.0.1:1/x\": invalid header field value for \"Authorization\""},
      {"http://a:pw@127.0.0.1:1/", "del\x7F",
       "Post \"http://a:xxxxx@127.0.0.1:1/x\": invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    const auto got = post(c.url, c.key);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(PostJsonTest, TransportFailureNamesUrlAndCause) {
  for (const std::string password : {"pw", "p/w", "p?w", "p#w"}) {
    const auto got = post("http://u:" + password + "@127.0.0.1:1", "k");
    ASSERT_FALSE(got.has_value());
    const std::string& message = got.error().message;
    EXPECT_TRUE(message.starts_with("Post \"http://u:xxxxx@127.0.0.1:1/x\": ") ||
                message.starts_with("parse \"http://u:xxxxx@127.0.0.1:1/x\": "))
        << message;
    EXPECT_EQ(message.find(password), std::string::npos) << message;
  }
}

TEST_F(PostJsonTest, OnlyHttpAndHttpsAreSpoken) {
  const auto got = post("ftp://127.0.0.1:1", "k");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("Post \"ftp://127.0.0.1:1/x\": ")) << got.error().message;
}

// Answers `requests` POSTs with 200 and "{}", one per connection, keeping
// each request's Authorization line.
class LoopbackServer {
 public:
  explicit LoopbackServer(int requests) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, requests] {
      for (int i = 0; i < requests && serveOne(); ++i) {
      }
    });
  }
  ~LoopbackServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Valid once every request has been answered.
  std::vector<std::string> authorizations() {
    if (thread_.joinable()) thread_.join();
    return authorizations_;
  }

 private:
  bool serveOne() {
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return false;
    std::string request;
    for (;;) {
      const std::size_t headerEnd = request.find("\r\n\r\n");
      const std::size_t lengthAt = request.find("Content-Length: ");
      if (headerEnd != std::string::npos && lengthAt < headerEnd &&
          request.size() >= headerEnd + 4 + std::strtoul(request.c_str() + lengthAt + 16, nullptr, 10)) {
        const std::size_t at = request.find("Authorization: ");
        authorizations_.push_back(at < headerEnd ? request.substr(at, request.find("\r\n", at) - at) : "");
        break;
      }
      char buffer[4096];
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(connection);
        return false;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    const bool written = ::write(connection, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::close(connection);
    return written;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> authorizations_;
};

TEST_F(PostJsonTest, EveryRequestCarriesTheKeyItWasGiven) {
  // The handle keeps its header lines between exchanges; a new key must
  // still replace the old one at once.
  const std::vector<std::string> keys = {"first", "first", "second", "first"};
  LoopbackServer server(static_cast<int>(keys.size()));
  for (const std::string& key : keys) {
    const auto got = post(server.url(), key);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->status, 200);
  }
  const std::vector<std::string> seen = server.authorizations();
  ASSERT_EQ(seen.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(seen[i], "Authorization: Bearer " + keys[i]) << i;
}

}  // namespace
}  // namespace tolv
