// postReport's own decisions: the order of its errors (an encoding error
// comes before anything about the URL or the network). The exchanges
// themselves are tried against a server in the black-box tests.
#include "core/report_client.h"

#include <gtest/gtest.h>

#include "core/http_client.h"

#include <cmath>
#include <limits>

namespace tolv {
namespace {

TEST(PostReport, EncodingErrorComesFirst) {
  Config cfg;
  cfg.Server = parseServerUrl("not a url");
  cfg.ReportingKey = "bad\nkey";
  cfg.HTTPClient = makeHttpClient();
  HeartbeatPayload record;
  record.Metrics.Load1 = std::numeric_limits<double>::quiet_NaN();
  HeartbeatResponse answer;
  const auto err = postReport(cfg, kHeartbeatPath, record, answer);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->message.starts_with("parse")) << err->message;
  EXPECT_FALSE(err->message.starts_with("Post")) << err->message;
}

TEST(PostReport, UrlIsCheckedBeforeTheKey) {
  Config cfg;
  cfg.Server = parseServerUrl("http://a:secret@bad host/");
  cfg.ReportingKey = "bad\nkey";
  cfg.HTTPClient = makeHttpClient();
  const auto err = postReport(cfg, kCurrentStatePath, CurrentStatePayload{});
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "parse \"http://a:xxxxx@bad host/api/v1/agent/current\": Bad hostname");
}

}  // namespace
}  // namespace tolv
