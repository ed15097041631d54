// The agent's one stop request. main asks for it when SIGTERM or SIGINT
// arrives; the loops stop starting cycles and the runner ends the tools in
// flight. Safe from any thread.
#pragma once

#include <chrono>

namespace tolv {

// Asks every loop and run to stop. Idempotent.
void requestStop();

bool stopRequested();

// A descriptor that turns readable, and stays so, once a stop was requested:
// for poll() beside a child's pipe. Never closed; close-on-exec.
int stopDescriptor();

// Sleeps for duration, or less: it returns at once when a stop is requested
// before or during the sleep.
void sleepUnlessStopped(std::chrono::nanoseconds duration);

}  // namespace tolv
