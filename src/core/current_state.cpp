// Cycles start every CurrentInterval on the steady clock, so a slow collector
// or exchange shortens the following sleep instead of drifting the schedule.
#include "core/current_state.h"

#include <chrono>
#include <string>

#include "core/endpoints.h"
#include "core/log.h"
#include "core/report_client.h"
#include "hoststate/history.h"
#include "hoststate/host_facts.h"
#include "hoststate/systemd_units.h"
#include "metrics/system_metrics.h"
#include "util/clock.h"
#include "util/host_name.h"

namespace tolv {

CurrentStatePayload collectCurrentState() {
  CurrentStatePayload payload;
  payload.Hostname = hostName();
  payload.Timestamp = wallClockNow();  // before the collectors, which may take seconds
  payload.Version = Version;
  payload.BootTime = bootTime();
  payload.UptimeSeconds = uptimeSeconds();
  payload.SystemdUnits = systemdUnits();
  payload.BootHistory = bootHistory();
  payload.LoginHistory = loginHistory();
  return payload;
}

std::optional<Error> sendCurrentState(const Config& cfg) {
  return postReport(cfg, kCurrentStatePath, collectCurrentState());
}

void runCurrentStateLoop(Config cfg) {
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    if (std::optional<Error> error = sendCurrentState(cfg)) {
      logLine("Current state update failed: " + error->message);
    }
    sleepRestOfInterval(started, cfg.CurrentInterval);
  }
}

}  // namespace tolv
