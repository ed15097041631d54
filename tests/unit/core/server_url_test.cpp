// The server URL as libcurl reads it: the base the endpoint paths follow, the
// host (none is a parse error), password masking, and which answers may carry
// a script.
#include "core/server_url.h"

#include <gtest/gtest.h>

#include "curl_wording.h"

namespace tolv {
namespace {

TEST(ParseServerUrl, BaseHostAndParseError) {
  const struct {
    std::string url, base, host;
    std::optional<std::string> error;
  } cases[] = {
      {"https://m.example", "https://m.example", "m.example", std::nullopt},
      {"https://m.example//", "https://m.example", "m.example", std::nullopt},
      {"http://127.0.0.1:8080/base///", "http://127.0.0.1:8080/base", "127.0.0.1", std::nullopt},
      {"https://m.example/x?q=1", "https://m.example/x?q=1", "m.example", std::nullopt},
      {"HTTP://M.example", "HTTP://M.example", "M.example", std::nullopt},
      // No host: the endpoint path must not become one ("http:/api/...").
      {"http://", "http:", "", "No host part in the URL"},
      {"http:///", "http:", "", "No host part in the URL"},
      {"http://u:pw@", "http://u:pw@", "", "No host part in the URL"},
      {"http://:8080", "http://:8080", "", "No host part in the URL"},
      {"http://bad host/", "http://bad host", "", curlUrlRefusal("http://bad host/")},
      {"example.com/api", "example.com/api", "", "Bad scheme"},
      {"/", "", "", "Bad scheme"},
  };
  for (const auto& c : cases) {
    const ServerUrl server = parseServerUrl(c.url);
    EXPECT_EQ(server.base, c.base) << c.url;
    EXPECT_EQ(server.host, c.host) << c.url;
    EXPECT_EQ(server.parseError, c.error) << c.url;
    EXPECT_FALSE(c.error && server.scriptAllowed) << c.url;
  }
  EXPECT_EQ(parseServerUrl("HTTPS://h").scheme, "https");
  EXPECT_EQ(parseServerUrl("https://u:secret@h/").maskedBase, "https://u:xxxxx@h");
}

TEST(MaskUrlPassword, HidesThePasswordWhetherOrNotTheUrlParses) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@h.example/api", "https://user:xxxxx@h.example/api"},
      {"http://user:@h", "http://user:xxxxx@h"},
      {"http://u:p:q@h:8080/x", "http://u:xxxxx@h:8080/x"},
      {"http://u:p@h/x?mail=a@b", "http://u:xxxxx@h/x?mail=a@b"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h:8080/a@b:c", "http://h:8080/a@b:c"},  // "@" in the path is not user information
      {"http://h/x?u=a:b@c", "http://h/x?u=a:b@c"},
      {"", ""},
      // libcurl ends the password at the first "@", and an IPv6 zone id may hold one.
      {"http://u:p@[::1%25eth0@x]/", "http://u:xxxxx@[::1%25eth0@x]/"},
      // Passwords libcurl cannot parse around: everything that may be one goes.
      {"http://u:p/ss@h/x", "http://u:xxxxx@h/x"},
      {"http://u:p?q@h/x", "http://u:xxxxx@h/x"},
      {"http://u:p#f@h/x", "http://u:xxxxx@h/x"},
      {"http://u:p@q@h/x", "http://u:xxxxx@h/x"},
      {"http://u:pw@exa mple.com/x", "http://u:xxxxx@exa mple.com/x"},
      {"user:secret@h/x", "user:xxxxx@h/x"},
      {"http://u:p@[::1/x", "http://u:xxxxx@[::1/x"},
      // libcurl reads the same user information after one or three slashes.
      {"http:/user:secret@h/x", "http:/user:xxxxx@h/x"},
      {"HTTP:///user:secret@h", "HTTP:///user:xxxxx@h"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlPassword(c.in), c.want) << c.in;
}

TEST(ScriptTransportAllowed, OnlyTlsOrALoopbackServer) {
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"https://mgmt.example.com/", true},
      {"HTTPS://host", true},
      {"http://localhost:8080/x", true},
      {"HTTP://LocalHost", true},
      {"http://localhost?x=1", true},
      {"http://127.1.2.3", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.1", true},  // libcurl connects to 127.0.0.1
      {"http://[::1]:9", true},
      {"http://[0:0::1]/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://evil.com\\@127.0.0.1/", true},  // libcurl's user is "evil.com\", its host 127.0.0.1
      {"http://example.com", false},
      {"http://10.0.0.1:8080", false},
      {"http://128.0.0.1", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://127.0.0.1@evil.com/", false},
      {"http://a@evil.com@127.0.0.1/", false},
      {"http://0127.0.0.1", false},  // octal: libcurl connects to 87.0.0.1
      {"http://127.0.0.256", false},
      {"http://127.0.0.1.", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1", false},
      {"http://localhost:80x", false},
      {"http://local host", false},
      {" http://localhost", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
      {"https", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptTransportAllowed(c.url), c.want) << c.url;
    EXPECT_EQ(parseServerUrl(c.url).scriptAllowed, c.want) << c.url;
  }
}

TEST(ScriptTransportAllowed, BothTheServerAndTheUrlThatAnsweredMustAllowIt) {
  const ServerUrl local = parseServerUrl("http://127.0.0.1:8080");
  EXPECT_TRUE(scriptTransportAllowed(local, "http://127.0.0.1:8080/api/v1/agent/certs"));
  EXPECT_TRUE(scriptTransportAllowed(local, "https://mgmt.example.com/certs"));
  EXPECT_FALSE(scriptTransportAllowed(local, "http://mgmt.example.com/certs"));  // redirected away
  EXPECT_FALSE(scriptTransportAllowed(local, ""));
  EXPECT_FALSE(scriptTransportAllowed(parseServerUrl("http://mgmt.example.com"),
                                      "http://127.0.0.1:8080/api/v1/agent/certs"));
}

}  // namespace
}  // namespace tolv
