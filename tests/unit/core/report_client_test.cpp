// postReport's own decisions: the URL it forms and the order of its errors
// (an encoding error comes before anything about the URL or the network).
#include "core/report_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tolv {
namespace {

TEST(ReportUrl, RemovesEveryTrailingSlashThenAppends) {
  const struct {
    std::string base, want;
  } cases[] = {
      {"https://m.example", "https://m.example/api/v1/agent/heartbeat"},
      {"https://m.example/", "https://m.example/api/v1/agent/heartbeat"},
      {"https://m.example//", "https://m.example/api/v1/agent/heartbeat"},
      {"https://m.example/base///", "https://m.example/base/api/v1/agent/heartbeat"},
      {"https://m.example/x?q=1", "https://m.example/x?q=1/api/v1/agent/heartbeat"},
      {"/", "/api/v1/agent/heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(reportUrl(c.base, "/api/v1/agent/heartbeat"), c.want) << c.base;
}

TEST(PostReport, EncodingErrorComesFirst) {
  Config cfg;
  cfg.TOLVURL = "not a url";
  cfg.ReportingKey = "bad\nkey";
  cfg.HTTPClient = makeHttpClient();
  HeartbeatPayload record;
  record.Metrics.Load1 = std::numeric_limits<double>::quiet_NaN();
  HeartbeatResponse answer;
  const auto err = postReport(cfg, "/api/v1/agent/heartbeat", record, answer);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message.starts_with("parse")) << err->message;
  EXPECT_FALSE(err->message.starts_with("Post")) << err->message;
}

TEST(PostReport, UrlIsCheckedBeforeTheKey) {
  Config cfg;
  cfg.TOLVURL = "http://a:secret@bad host/";
  cfg.ReportingKey = "bad\nkey";
  cfg.HTTPClient = makeHttpClient();
  const auto err = postReport(cfg, "/api/v1/agent/current", CurrentStatePayload{});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "parse \"http://a:xxxxx@bad host/api/v1/agent/current\": Bad hostname");
}

}  // namespace
}  // namespace tolv
