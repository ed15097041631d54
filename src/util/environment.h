// The process environment: reading one variable, and setting many at once
// during start-up. Reading is safe from any thread once start-up has stopped
// writing; setEnvironmentVariables must run before any other thread exists.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolv {

// The variable's value; "" when it is unset, which the settings treat alike.
std::string environmentValue(const std::string& name);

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
