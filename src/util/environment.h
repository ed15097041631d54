// The process environment: reading one variable, the time bounds tests
// shorten through it, and setting many variables at once during start-up.
// Reading is safe from any thread once start-up has stopped writing;
// setEnvironmentVariables must run before any other thread exists.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolv {

// The variable's value; "" when it is unset, which the settings treat alike.
std::string environmentValue(const std::string& name);

// How long the agent lets a child run. Tests shorten each through a variable
// holding a positive whole number of milliseconds.
struct TimeLimits {
  // An inventory or state tool (TOLV_TOOL_TIME_LIMIT_MS): what mature agents
  // settled on for slow disks.
  std::chrono::milliseconds tool = std::chrono::seconds(30);
  // The post-issue script (TOLV_SCRIPT_TIME_LIMIT_MS): generous for any
  // reload hook; a hung one costs a cycle, not every later renewal.
  std::chrono::milliseconds script = std::chrono::minutes(10);
  // How long a running script may go on once the agent is asked to stop
  // (TOLV_SCRIPT_STOP_GRACE_MS): a reload hook mostly needs seconds, and a
  // service manager waits 90 s by default before it kills the whole service.
  std::chrono::milliseconds scriptStopGrace = std::chrono::seconds(60);
};

// The limits the three texts give, each in place of its default; a text that
// is not a positive whole number (empty, as for an unset variable) keeps the
// default, and one above 24 hours gives 24 hours, so that no deadline
// overflows. Pure.
TimeLimits timeLimitsFromSettings(std::string_view tool, std::string_view script,
                                  std::string_view scriptStopGrace);

// The limits the process environment gives (TOLV_TOOL_TIME_LIMIT_MS,
// TOLV_SCRIPT_TIME_LIMIT_MS, TOLV_SCRIPT_STOP_GRACE_MS), read at start-up
// into the settings.
TimeLimits timeLimitsFromEnvironment();

struct EnvironmentVariable {
  std::string_view name;
  std::string_view value;
};

// Sets every variable of variables in order, as setenv(name, value, 1) would
// one after another: a later one for the same name wins, and an existing
// variable is replaced where it stands. A name setenv refuses (empty, or
// holding "=") and a name or value with a NUL byte are skipped. One pass over
// the environment and the list, where setenv walks the whole environment for
// every variable it sets.
void setEnvironmentVariables(std::span<const EnvironmentVariable> variables);

}  // namespace tolv
