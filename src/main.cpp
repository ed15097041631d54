// tolv-agent's entry point: the version query, then the settings, the shared
// HTTP client and sample cache, the start line, and the hand-over to the
// three endless reporting loops.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "certsync/cert_sync.h"
#include "commit.h"
#include "core/config.h"
#include "core/current_state.h"
#include "core/heartbeat.h"
#include "core/log.h"
#include "metrics/sample_cache.h"
#include "records/records.h"
#include "util/host_name.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::printf("tolv-agent %s (commit: %s)\n", tolv::Version, tolv::Commit);
    return 0;
  }
  // A server that drops a connection must cost one failed exchange, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: once, before any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  tolv::loadEnvFile("/etc/tolv-agent/config.env");
  // Read the time zone once, before any thread formats a log line, and only
  // after the file: a TZ set there must date the log like one given directly.
  ::tzset();
  const tolv::Config cfg = tolv::loadConfig();
  tolv::SampleCache cache;
  tolv::logLine(std::string("Starting tolv-agent v") + tolv::Version + " for " + tolv::hostName());

  // Each loop gets its own copy of the settings; they share only the HTTP client.
  std::thread(tolv::runCurrentStateLoop, cfg).detach();
  std::thread(tolv::runCertSyncLoop, cfg).detach();
  tolv::runHeartbeatLoop(cfg, cache);
}
