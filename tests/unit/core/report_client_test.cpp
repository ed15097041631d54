// postReport's own decisions: a record that cannot be encoded, or a server
// URL that cannot be read, fails with that error before anything is sent.
// The exchanges themselves are tried against a server in the black-box tests.
#include "core/report_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "core/http_client.h"
#include "records/json_codec.h"

namespace tolv {
namespace {

// A socket listening on 127.0.0.1 that never accepts by itself: a client
// that connected shows as a pending connection.
class IdleListener {
 public:
  IdleListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 8) == 0 &&
                    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(ok) << "cannot listen on 127.0.0.1";
    port_ = ntohs(address.sin_port);
  }
  ~IdleListener() { ::close(fd_); }
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Whether any client connected so far.
  bool connected() const {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PostReport, ARecordThatCannotBeEncodedFailsWithTheEncodersErrorAndSendsNothing) {
  const IdleListener server;
  Config cfg;
  cfg.Server = parseServerUrl(server.url());
  cfg.ReportingKey = "key";
  cfg.HTTPClient = makeHttpClient();
  HeartbeatPayload record;
  record.Metrics.Load1 = std::numeric_limits<double>::quiet_NaN();
  const auto encoded = encodeJson(record);
  ASSERT_FALSE(encoded.has_value());
  const auto answer = postReport(cfg, kHeartbeatPath, record);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, encoded.error().message);
  EXPECT_FALSE(server.connected());
}

TEST(PostReport, AnUnreadableUrlFailsWithTheParsersReasonAndTheMaskedUrl) {
  Config cfg;
  cfg.Server = parseServerUrl("http://a:secret@bad host/");
  cfg.ReportingKey = "bad\nkey";  // would fail too, but the URL is read first
  cfg.HTTPClient = makeHttpClient();
  ASSERT_TRUE(cfg.Server.parseError.has_value());
  const auto err = postReport(cfg, kCurrentStatePath, CurrentStatePayload{});
  ASSERT_TRUE(err.has_value());
  // The reason is libcurl's own wording, which differs between its releases.
  EXPECT_EQ(err->message, "parse \"http://a:xxxxx@bad host/api/v1/agent/current\": " + *cfg.Server.parseError);
}

}  // namespace
}  // namespace tolv
