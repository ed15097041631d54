// tolv-agent's entry point: the operator commands (version, help, print),
// then the settings, the shared HTTP client and sample cache, the start line,
// the three reporting loops, and the orderly stop on SIGTERM or SIGINT.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <curl/curl.h>

#include "certsync/cert_sync.h"
#include "commit.h"
#include "core/config.h"
#include "core/current_state.h"
#include "core/heartbeat.h"
#include "core/http_client.h"
#include "core/trust_store.h"
#include "metrics/disks.h"
#include "metrics/network.h"
#include "metrics/sample_cache.h"
#include "metrics/system_metrics.h"
#include "records/json_codec.h"
#include "records/records.h"
#include "util/host_name.h"
#include "util/log.h"
#include "util/stop.h"

namespace {

constexpr std::string_view kUsage = R"(Usage: tolv-agent [--print | --help | --version]

Reports this host to a management server. Three endless loops each post one
JSON record with the host's reporting key: the heartbeat (processor, memory,
load, disks with SMART health, network rates, kernel release, pending
restart), the current state (boot time, systemd units, boots and logins) and
the certificate sync (certificates issued by the server are kept in
CERT_SYNC_DIR, and the server's post-issue script runs after a change).
Logs go to standard error; the agent runs until SIGTERM or SIGINT, then ends
its tool runs, lets a running post-issue script finish (up to 60 seconds)
and exits with status 0.

Commands (first argument only; without one the agent runs):
  --print         collect one heartbeat (every disk and interface in detail,
                  rates over one second), one current-state record and one
                  certificate-sync request, and print them as three lines,
                  one JSON document each, exactly as they would be sent.
                  Sends nothing, writes nothing, runs no script, and needs
                  no TOLV_URL or REPORTING_KEY.
  -h, --help      print this text
  -v, --version   print the version and source revision

Environment (also read from /etc/tolv-agent/config.env; a non-empty variable
given to the process wins over the file):
  TOLV_URL                        server base URL (required)
  REPORTING_KEY                   this host's reporting key (required)
  HEARTBEAT_INTERVAL_SECONDS      pause after each heartbeat (5; 0 or less: none)
  CURRENT_STATE_INTERVAL_SECONDS  current-state period (10; at least 10)
  CERT_SYNC_INTERVAL_SECONDS      certificate sync period (30)
  CERT_SYNC_INTERVAL_HOURS        the period in hours, used when the seconds
                                  are not a positive number
  CERT_SYNC_DIR                   certificate store (/etc/tolv/synced-certs)
  SSL_CERT_FILE, SSL_CERT_DIR     CA certificates to trust for https instead of
                                  the host's own bundle

Files:
  /etc/tolv-agent/config.env      settings, KEY=value lines
  /etc/tolv/synced-certs          the certificate store (CERT_SYNC_DIR)

Exit status: 0 after a command; 1 when TOLV_URL or REPORTING_KEY is missing,
or when --print cannot write its records.
See tolv-agent(8).
)";

// "libcurl 7.88.1 with OpenSSL/3.0.19": the HTTP and TLS libraries this
// binary runs with, linked in or the system's.
std::string libraryVersions() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl ") + curl->version;
  if (curl->ssl_version != nullptr) text += std::string(" with ") + curl->ssl_version;
  return text;
}

// Writes text whole to standard output; false when it did not get there.
bool writeStdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

// Every entry of the inventory as a target: with no server to choose, the
// operator sees what any choice would report.
tolv::MonitoringTargets everyTarget(std::chrono::milliseconds toolLimit) {
  tolv::MonitoringTargets targets;
  targets.Disks.emplace();
  for (const tolv::DiskInventoryItem& disk : tolv::diskInventory(toolLimit)) {
    targets.Disks->push_back(disk.Name);
  }
  if (const auto interfaces = tolv::interfaceInventory()) {
    targets.Interfaces.emplace();
    for (const tolv::InterfaceInventoryItem& item : *interfaces) {
      targets.Interfaces->push_back(item.Name);
    }
  }
  return targets;
}

// The three records of a first cycle, one JSON line each, exactly as they
// would be posted. Reads only: no exchange, no store change, no script.
int printReports() {
  const std::chrono::milliseconds toolLimit = tolv::timeLimitsFromEnvironment().tool;
  tolv::SampleCache cache;
  const tolv::MonitoringTargets targets = everyTarget(toolLimit);
  // Rates need a previous sample, and one second apart they are real figures.
  tolv::cpuStats(cache);
  tolv::networkStats(targets.Interfaces, cache);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto heartbeat = tolv::encodeJson(tolv::collectHeartbeat(cache, 1, targets, toolLimit));
  const auto current = tolv::encodeJson(tolv::collectCurrentState(toolLimit));
  const auto certs = tolv::encodeJson(tolv::collectCertSyncRequest(tolv::certSyncDir()));
  std::string lines;
  for (const auto* record : {&heartbeat, &current, &certs}) {
    if (!*record) {
      tolv::logLine("Print failed: " + record->error().message);
      return 1;
    }
    lines += **record;
    lines += '\n';
  }
  if (!writeStdout(lines)) {
    tolv::logLine("Print failed: cannot write to standard output");
    return 1;
  }
  return 0;
}

// A supervisor can hand over closed standard descriptors: the first file or
// socket opened would then become "standard error" and receive log lines.
// Each closed one gets the null device, in order, so open() returns its number.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

// An ignored SIGCHLD makes the kernel reap children itself, so no run could
// learn how its tool ended; a blocked mask inherited from the parent would
// keep SIGTERM from ever arriving. The signals the agent waits for start at
// their defaults, so that the tools it runs inherit those.
void resetInheritedSignals() {
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    std::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

bool isStopSignal(int signal) { return signal == SIGTERM || signal == SIGINT; }

// The stop signals, and those an operator may send out of habit ("reload",
// "reopen the log"), whose default action would end the agent silently.
// The agent has nothing to reload: those are noted in the log and ignored.
sigset_t awaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, signal);
  return set;
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    default: return "a signal";
  }
}

// Runs the three loops until SIGTERM or SIGINT, then lets each finish what it
// is doing (tools are ended, a certificate write completes, a running script
// gets its grace) and returns. Each other awaited signal is logged the first
// time it comes, and changes nothing.
void runUntilStopped(const tolv::Config& cfg, tolv::SampleCache& cache) {
  // Blocked before any loop thread starts, so every thread inherits the block
  // and the signal is taken only by sigwait below. A child gets an empty mask
  // from the runner, so it still dies of these signals.
  const sigset_t signals = awaitedSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  tolv::stopDescriptor();

  // Each loop gets its own copy of the settings; they share only the HTTP client.
  std::thread heartbeat(tolv::runHeartbeatLoop, cfg, std::ref(cache));
  std::thread currentState(tolv::runCurrentStateLoop, cfg);
  std::thread certSync(tolv::runCertSyncLoop, cfg);
  // Named so that top -H and ps -L show operators which loop is busy.
  ::pthread_setname_np(heartbeat.native_handle(), "heartbeat");
  ::pthread_setname_np(currentState.native_handle(), "current-state");
  ::pthread_setname_np(certSync.native_handle(), "cert-sync");

  int received = 0;
  std::set<int> noted;
  while (::sigwait(&signals, &received) != 0 || !isStopSignal(received)) {
    if (received != 0 && noted.insert(received).second) {
      tolv::logLine("Ignoring " + std::string(signalName(received)) +
                    ": settings are read only at start; restart tolv-agent to apply them");
    }
    received = 0;
  }
  tolv::logLine("Stopping on " + std::string(signalName(received)));
  tolv::requestStop();
  heartbeat.join();
  currentState.join();
  certSync.join();
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument counts; every other one is ignored.
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--version" || command == "-v") {
    std::printf("tolv-agent %s (commit: %s)\n", tolv::Version, tolv::Commit);
    return 0;
  }
  if (command == "--help" || command == "-h") {
    return writeStdout(std::string(kUsage) + "HTTP and TLS: " + libraryVersions() + "\n") ? 0 : 1;
  }
  // Before anything else opens a descriptor or starts a child.
  openStandardDescriptors();
  resetInheritedSignals();
  // Three mostly idle threads: an arena each would keep each thread's peak.
  ::mallopt(M_ARENA_MAX, 1);
  // glibc raises its mmap threshold to the largest block freed so far (up to
  // 32 MiB): after one tool printing 16 MiB every later large buffer would stay
  // in the heap, and the resident size with it. Fixed thresholds hand every
  // block of 1 MiB or more back to the kernel when it is freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // A server that drops a connection must cost one failed exchange, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: once, before any thread.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  tolv::loadEnvFile("/etc/tolv-agent/config.env");
  // Read the time zone once, before any thread formats a log line, and only
  // after the file: a TZ set there must date the log like one given directly.
  ::tzset();
  if (command == "--print") return printReports();
  std::expected<tolv::Config, tolv::Error> loaded = tolv::loadConfig();
  if (!loaded) {
    tolv::logLine(loaded.error().message);
    return 1;
  }
  tolv::Config cfg = std::move(*loaded);
  cfg.HTTPClient = tolv::makeHttpClient();
  tolv::SampleCache cache;
  tolv::logLine(std::string("Starting tolv-agent v") + tolv::Version + " for " + tolv::hostName());
  tolv::logLine("Using " + libraryVersions() + ", " + tolv::trustStoreText(tolv::hostTrustStore()));
  runUntilStopped(cfg, cache);
  return 0;
}
