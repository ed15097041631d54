// Drives postReport from the command line for the black-box tests. Settings
// come from the environment exactly as for the agent; every exchange prints
// one line, "ok ..." with the decoded answer or "error: ...".
//
//   post_report_probe heartbeat|current|certs [count [threads [known certs]]]
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/config.h"
#include "core/http_client.h"
#include "core/report_client.h"
#include "records/records.h"
#include "util/log.h"

namespace {

using namespace tolv;

std::string listText(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  std::string text = "[";
  for (std::size_t i = 0; i < list->size(); ++i) text += (i ? "," : "") + (*list)[i];
  return text + "]";
}

// One exchange of the given kind; the answer as one line of text.
std::string postOnce(const Config& cfg, std::string_view kind, std::uint64_t seq, int knownCerts) {
  std::optional<Error> err;
  std::string summary;
  if (kind == "heartbeat") {
    HeartbeatPayload record;
    record.Timestamp = wallClockNow();
    record.Hostname = "probe-host";
    record.Version = Version;
    record.HeartbeatSeq = seq;
    const std::expected<HeartbeatResponse, Error> answer = postReport(cfg, kHeartbeatPath, record);
    if (!answer) return "error: " + answer.error().message;
    summary = "status=" + answer->Status + " disks=" + listText(answer->Monitoring.Disks) +
              " interfaces=" + listText(answer->Monitoring.Interfaces);
  } else if (kind == "current") {
    CurrentStatePayload record;
    record.Timestamp = wallClockNow();
    record.Hostname = "probe-host";
    record.Version = Version;
    err = postReport(cfg, kCurrentStatePath, record);
  } else {
    CertSyncRequest record;
    record.KnownCerts.emplace();
    for (int i = 0; i < knownCerts; ++i) {
      record.KnownCerts->push_back({"cert-" + std::to_string(i) + ".example.org",
                                    std::string(64, static_cast<char>('a' + i % 6))});
    }
    const std::expected<CertSyncAnswer, Error> answer = postReport(cfg, kCertSyncPath, record);
    if (!answer) return "error: " + answer.error().message;
    const CertSyncResponse& response = answer->response;
    std::optional<std::vector<std::string>> names;
    if (response.Certs) {
      names.emplace();
      for (const auto& cert : *response.Certs) names->push_back(cert.Name);
    }
    summary = "certs=" + listText(names) + " remove=" + listText(response.RemoveCerts) +
              " updates=" + (response.UpdatesAvailable ? "true" : "false");
  }
  if (err) return "error: " + err->message;
  return summary.empty() ? "ok" : "ok " + summary;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc > 1 ? argv[1] : "";
  if (kind != "heartbeat" && kind != "current" && kind != "certs") {
    std::fprintf(stderr,
                 "usage: post_report_probe heartbeat|current|certs [count [threads [known certs]]]\n");
    return 2;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const int knownCerts = argc > 4 ? std::atoi(argv[4]) : 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::expected<Config, Error> loaded = loadConfig();
  if (!loaded) {
    logLine(loaded.error().message);
    return 1;
  }
  Config cfg = std::move(*loaded);
  cfg.HTTPClient = makeHttpClient();

  std::vector<int> failures(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        const std::string line = postOnce(cfg, kind, static_cast<std::uint64_t>(i + 1), knownCerts);
        std::printf("%s\n", line.c_str());  // one call per line: lines stay whole
        std::fflush(stdout);
        if (line.starts_with("error")) failures[static_cast<std::size_t>(t)]++;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const int f : failures) {
    if (f > 0) return 1;
  }
  return 0;
}
