// Environment variables changed for the life of one object: every variable
// it sets or unsets, or is told to keep, is put back as it was (set, empty or
// unset) when the object goes away, whatever the test did in between.
// Tests run one at a time in one process; the environment is not thread-safe.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolv {

// Variable name to value; nullopt stands for "unset".
using EnvValues = std::map<std::string, std::optional<std::string>>;

// The variable's value, or nullopt when it is unset.
inline std::optional<std::string> envValue(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

class ScopedEnv {
 public:
  ScopedEnv() = default;

  // Sets (or, for nullopt, unsets) every variable of values. Those of
  // alsoKept stay as they are but are put back too: variables the code under
  // test may set itself.
  explicit ScopedEnv(const EnvValues& values, const EnvValues& alsoKept = {}) {
    for (const auto& [name, value] : alsoKept) keep(name);
    for (const auto& [name, value] : values) set(name, value);
  }

  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets name to value (unsets it for nullopt) until this object goes away.
  void set(const std::string& name, const std::optional<std::string>& value) {
    keep(name);
    apply(name, value);
  }

  void unset(const std::string& name) { set(name, std::nullopt); }

  // Puts name back as it is now when this object goes away.
  void keep(const std::string& name) { saved_.emplace_back(name, envValue(name)); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // In the order touched, restored newest first, so a variable touched twice
  // ends as it was before the first touch.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tolv
