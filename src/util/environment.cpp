// The environment is the array that environ points at. Setting a few
// thousand variables with setenv costs a scan of that array per variable;
// here the new array is built once, with an index by name, and installed in
// one assignment that getenv, setenv and the spawned children all follow.
#include "util/environment.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <vector>

#include "util/numbers.h"

extern char** environ;

namespace tolv {
namespace {

// What environ points into after setEnvironmentVariables. getenv may have
// handed out any entry, so none is ever freed, and the whole is never
// destroyed: a static destructor or exit handler may still read a variable.
struct OwnedEnvironment {
  std::deque<std::string> entries;  // "name=value"; a deque never moves them
  std::vector<char*> pointers;      // the array environ points at, ending in nullptr
};

OwnedEnvironment& ownedEnvironment() {
  static OwnedEnvironment* const owned = new OwnedEnvironment;
  return *owned;
}

// The longest time bound a setting can give; a steady clock's now plus it
// never overflows.
constexpr std::chrono::milliseconds kLongestTimeLimit = std::chrono::hours(24);

std::chrono::milliseconds timeLimitOr(std::string_view text, std::chrono::milliseconds fallback) {
  const std::optional<std::uint64_t> value = parseUnsignedDecimal(text);
  if (!value || *value == 0) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(*value, static_cast<std::uint64_t>(kLongestTimeLimit.count()))));
}

bool settable(const EnvironmentVariable& variable) {
  return !variable.name.empty() &&
         variable.name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos &&
         variable.value.find('\0') == std::string_view::npos;
}

}  // namespace

std::string environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

TimeLimits timeLimitsFromSettings(std::string_view tool, std::string_view script,
                                  std::string_view scriptStopGrace) {
  const TimeLimits defaults;
  return TimeLimits{
      .tool = timeLimitOr(tool, defaults.tool),
      .script = timeLimitOr(script, defaults.script),
      .scriptStopGrace = timeLimitOr(scriptStopGrace, defaults.scriptStopGrace),
  };
}

TimeLimits timeLimitsFromEnvironment() {
  return timeLimitsFromSettings(environmentValue("TOLV_TOOL_TIME_LIMIT_MS"), environmentValue("TOLV_SCRIPT_TIME_LIMIT_MS"),
                                environmentValue("TOLV_SCRIPT_STOP_GRACE_MS"));
}

void setEnvironmentVariables(std::span<const EnvironmentVariable> variables) {
  if (variables.empty()) return;
  OwnedEnvironment& owned = ownedEnvironment();
  std::vector<char*> pointers;
  // The first entry of each name, as getenv and setenv find it.
  std::unordered_map<std::string_view, std::size_t> indexByName;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    indexByName.try_emplace(text.substr(0, text.find('=')), pointers.size());
    pointers.push_back(*entry);
  }
  for (const EnvironmentVariable& variable : variables) {
    if (!settable(variable)) continue;
    std::string& entry = owned.entries.emplace_back();
    entry.reserve(variable.name.size() + 1 + variable.value.size());
    entry += variable.name;
    entry += '=';
    entry += variable.value;
    const std::string_view name(entry.data(), variable.name.size());
    const auto [found, added] = indexByName.try_emplace(name, pointers.size());
    if (added) {
      pointers.push_back(entry.data());
    } else {
      pointers[found->second] = entry.data();
    }
  }
  pointers.push_back(nullptr);
  environ = pointers.data();
  owned.pointers = std::move(pointers);  // the buffer moves along; the old array is unused now
}

}  // namespace tolv
