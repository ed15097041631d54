// The parts of the HTTP client that decide without a server: password
// masking, the header value check, status lines, and the errors raised
// before anything is sent.
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

namespace tolv {
namespace {

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@h.example/api", "https://user:xxxxx@h.example/api"},
      {"http://user:@h", "http://user:xxxxx@h"},
      {"http://u:p:q@h:8080/x", "http://u:xxxxx@h:8080/x"},
      {"http://u:p@q@h/x", "http://u:xxxxx@h/x"},  // the last "@" ends the user information
      {"http://user@h/x", "http://user@h/x"},
      {"http://h:8080/a@b:c", "http://h:8080/a@b:c"},  // "@" in the path is not user information
      {"http://h/x?u=a:b@c", "http://h/x?u=a:b@c"},
      {"user:secret@h/x", "user:xxxxx@h/x"},
      // libcurl reads the same user information after one or three slashes.
      {"http:/user:secret@h/x", "http:/user:xxxxx@h/x"},
      {"HTTP:///user:secret@h", "HTTP:///user:xxxxx@h"},
      {"http://u:p@[::1/x", "http://u:xxxxx@[::1/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlPassword(c.in), c.want) << c.in;
}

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

class PostJsonTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::shared_ptr<HttpClient> client = makeHttpClient();
};

TEST_F(PostJsonTest, RefusesBeforeSending) {
  // Port 1 on the loopback has no listener; a request that went out would
  // fail with a connection error instead of these.
  const struct {
    std::string url, key, want;
  } cases[] = {
      {"http://u:pw@exa mple.com/x", "k", "parse \"http://u:xxxxx@exa mple.com/x\": Bad hostname"},
      {"example.com/api", "k", "parse \"example.com/api\": Bad scheme"},
      {"http://127.0.0.1:1/x", "line\nfeed",
       "Post \"http://127.0.0.1:1/x\": invalid header field value for \"Authorization\""},
      {"http://a:pw@127.0.0.1:1/x", "del\x7F",
       "Post \"http://a:xxxxx@127.0.0.1:1/x\": invalid header field value for \"Authorization\""},
  };
  for (const auto& c : cases) {
    const auto got = postJson(*client, c.url, c.key, "{}", true);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST_F(PostJsonTest, TransportFailureNamesUrlAndCause) {
  const auto got = postJson(*client, "http://u:pw@127.0.0.1:1/x", "k", "{}", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("Post \"http://u:xxxxx@127.0.0.1:1/x\": "))
      << got.error().message;
  EXPECT_GT(got.error().message.size(), std::string("Post \"http://u:xxxxx@127.0.0.1:1/x\": ").size());
  EXPECT_EQ(got.error().message.find("pw"), std::string::npos);
}

TEST_F(PostJsonTest, OnlyHttpAndHttpsAreSpoken) {
  const auto got = postJson(*client, "ftp://127.0.0.1:1/x", "k", "{}", true);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("Post \"ftp://127.0.0.1:1/x\": ")) << got.error().message;
}

}  // namespace
}  // namespace tolv
