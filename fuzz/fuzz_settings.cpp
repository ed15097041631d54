// The settings read from outside: the environment file (through a memory
// file, the way loadEnvFile reads any path), the integer reader, and the
// intervals loadConfig builds from their variables. The input holds six texts
// cut at NUL bytes: the file, a number, the two certificate-sync intervals,
// and the heartbeat and current-state intervals.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "core/config.h"
#include "fuzz_check.h"

extern char** environ;

namespace tolv {
namespace {

std::map<std::string, std::string> environmentNow() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    variables.emplace(std::string(text.substr(0, eq)),
                      eq == std::string_view::npos ? "" : std::string(text.substr(eq + 1)));
  }
  return variables;
}

void checkEnvFile(std::string_view content) {
  const int fd = ::memfd_create("env", MFD_CLOEXEC);
  fuzzCheck(fd >= 0, "a memory file can be made");
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    fuzzCheck(n > 0, "the memory file takes the input");
    done += static_cast<std::size_t>(n);
  }
  const auto before = environmentNow();
  loadEnvFile("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  const auto after = environmentNow();

  for (const auto& [name, value] : before) {
    if (value.empty()) continue;
    const auto now = after.find(name);
    fuzzCheck(now != after.end() && now->second == value, "a variable already set wins over the file");
  }
  for (const auto& [name, value] : after) {
    const auto old = before.find(name);
    if (old != before.end() && old->second == value) continue;
    fuzzCheck(!name.empty() && name.find('=') == std::string::npos, "a key never holds '='");
    fuzzCheck(content.find(name + "=") != std::string_view::npos, "a key is the text before '=' of a line");
    ::unsetenv(name.c_str());
  }
}

// The integer grammar of the settings, written out the plain way.
std::optional<std::int64_t> referenceInteger(const std::string& text) {
  std::size_t digits = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

void checkNumber(const std::string& text) {
  constexpr std::int64_t kFallback = -424242;
  ::setenv("TOLV_FUZZ_NUMBER", text.c_str(), 1);
  const std::int64_t got = int64EnvOr("TOLV_FUZZ_NUMBER", kFallback);
  fuzzCheck(got == referenceInteger(text).value_or(kFallback), "int64EnvOr reads exactly [+-]digits within int64");
  ::unsetenv("TOLV_FUZZ_NUMBER");
}

void checkCertSyncInterval(const std::string& secondsText, const std::string& hoursText) {
  ::setenv("TOLV_URL", "http://127.0.0.1:9/", 1);
  ::setenv("REPORTING_KEY", "key", 1);
  ::setenv("CERT_SYNC_INTERVAL_SECONDS", secondsText.c_str(), 1);
  ::setenv("CERT_SYNC_INTERVAL_HOURS", hoursText.c_str(), 1);
  const std::chrono::nanoseconds interval = loadConfig()->CertSyncInterval;  // URL and key are set
  fuzzCheck(interval > std::chrono::nanoseconds::zero(), "the certificate interval is positive");
  const auto seconds = referenceInteger(secondsText);
  if (seconds && *seconds > 0 && *seconds <= 9223372036) {
    fuzzCheck(interval == std::chrono::seconds(*seconds), "a valid seconds value wins");
  }
  for (const char* name : {"TOLV_URL", "REPORTING_KEY", "CERT_SYNC_INTERVAL_SECONDS", "CERT_SYNC_INTERVAL_HOURS"}) {
    ::unsetenv(name);
  }
}

void checkIntervals(const std::string& heartbeatText, const std::string& currentText) {
  ::setenv("TOLV_URL", "http://127.0.0.1:9/", 1);
  ::setenv("REPORTING_KEY", "key", 1);
  ::setenv("HEARTBEAT_INTERVAL_SECONDS", heartbeatText.c_str(), 1);
  ::setenv("CURRENT_STATE_INTERVAL_SECONDS", currentText.c_str(), 1);
  const Config config = *loadConfig();  // URL and key are set
  fuzzCheck(config.CurrentInterval >= std::chrono::seconds(10), "the current-state interval is 10 s or more");
  fuzzCheck(config.CertSyncInterval > std::chrono::nanoseconds::zero(), "the certificate interval is positive");
  const auto heartbeat = referenceInteger(heartbeatText);
  if (heartbeat && *heartbeat >= -9223372036 && *heartbeat <= 9223372036) {
    fuzzCheck(config.HeartbeatInterval == std::chrono::seconds(*heartbeat), "a heartbeat interval in range is taken");
  } else {
    fuzzCheck(config.HeartbeatInterval == std::chrono::seconds(5), "any other heartbeat interval is the default");
  }
  for (const char* name : {"TOLV_URL", "REPORTING_KEY", "HEARTBEAT_INTERVAL_SECONDS", "CURRENT_STATE_INTERVAL_SECONDS"}) {
    ::unsetenv(name);
  }
}

// setenv stops a value at a NUL byte; the readers never see one.
std::string upToNul(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

}  // namespace
}  // namespace tolv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tolv::fuzzParts(tolv::fuzzText(data, size), '\0', 6);
  tolv::checkEnvFile(parts[0]);
  tolv::checkNumber(tolv::upToNul(parts[1]));
  tolv::checkCertSyncInterval(tolv::upToNul(parts[2]), tolv::upToNul(parts[3]));
  tolv::checkIntervals(tolv::upToNul(parts[4]), tolv::upToNul(parts[5]));
  return 0;
}
