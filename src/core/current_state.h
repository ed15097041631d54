// The current-state loop: boot time, uptime, systemd units and boot/login
// history, posted every CurrentInterval without reading the answer. A failed
// report is an Error for the loop to log. One loop per process.
#pragma once

#include <chrono>
#include <optional>

#include "core/config.h"
#include "records/records.h"
#include "util/error.h"

namespace tolv {

// Reports until a stop is requested; a failed report is logged and the next
// one follows on time.
void runCurrentStateLoop(Config cfg);

// One report as it would be sent, each tool run for at most toolLimit. Never
// fails: what cannot be read travels as zero, empty or absent.
CurrentStatePayload collectCurrentState(std::chrono::milliseconds toolLimit);

}  // namespace tolv
