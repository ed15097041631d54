// Cycles start every CurrentInterval on the steady clock, so a slow collector
// or exchange shortens the following sleep instead of drifting the schedule.
#include "core/current_state.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/endpoints.h"
#include "core/report_client.h"
#include "hoststate/history.h"
#include "hoststate/host_facts.h"
#include "hoststate/systemd_units.h"
#include "metrics/system_metrics.h"
#include "util/clock.h"
#include "util/host_name.h"
#include "util/log.h"
#include "util/run_tool.h"
#include "util/stop.h"
#include "util/text.h"

namespace tolv {

namespace {

// A history that could not be read travels as null, and why is logged once
// per process for each of two reasons: last is not on the search path (on
// newer releases it comes from another package, wtmpdb), or last runs and
// fails (wtmpdb's last cannot open its database before the first boot after
// its install). The search path is asked only until both have been logged.
std::atomic<bool> lastMissingLogged{false};
std::atomic<bool> lastFailureLogged{false};

void logWhyHistoryIsNull(std::chrono::milliseconds toolLimit) {
  if (stopRequested() || (lastMissingLogged.load() && lastFailureLogged.load())) return;
  if (!lookPath("last")) {
    if (!lastMissingLogged.exchange(true)) {
      logLine("Boot and login history unavailable: last is not on the search path");
    }
    return;
  }
  if (lastFailureLogged.load()) return;
  const std::optional<std::string> failure = lastFailure(toolLimit);
  if (failure && !stopRequested() && !lastFailureLogged.exchange(true)) {
    logLine("Boot and login history unavailable: last failed: " + escapeControlBytes(*failure));
  }
}

template <typename Item>
std::optional<std::vector<Item>> historyOrNull(std::expected<std::vector<Item>, Error> history,
                                              std::chrono::milliseconds toolLimit) {
  if (history) return std::move(*history);
  logWhyHistoryIsNull(toolLimit);
  return std::nullopt;
}

}  // namespace

CurrentStatePayload collectCurrentState(std::chrono::milliseconds toolLimit) {
  CurrentStatePayload payload;
  payload.Hostname = hostName();
  payload.Timestamp = wallClockNow();  // before the collectors, which may take seconds
  payload.Version = Version;
  payload.BootTime = bootTime();
  payload.UptimeSeconds = uptimeSeconds();
  payload.SystemdUnits = systemdUnits(toolLimit);
  payload.BootHistory = historyOrNull(bootHistory(toolLimit), toolLimit);
  payload.LoginHistory = historyOrNull(loginHistory(toolLimit), toolLimit);
  return payload;
}

void runCurrentStateLoop(Config cfg) {
  while (!stopRequested()) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Error> error = postReport(cfg, kCurrentStatePath, collectCurrentState(cfg.Limits.tool));
    if (error && !stopRequested()) {  // a cycle cut short by the stop is no failure
      logLine("Current state update failed: " + error->message);
    }
    sleepUnlessStopped(started + cfg.CurrentInterval - std::chrono::steady_clock::now());
  }
}

}  // namespace tolv
