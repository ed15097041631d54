// Setting many variables at once: the same end state as one setenv after
// another, and an environment that getenv, setenv and unsetenv go on using.
// The time bounds: which texts count, and that they are read once.
#include "util/environment.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "emulation.h"
#include "scoped_env.h"

extern char** environ;

namespace tolv {
namespace {

// Where name's first entry stands in the environment, or -1.
long positionOf(const std::string& name) {
  long index = 0;
  for (char** entry = environ; *entry != nullptr; ++entry, ++index) {
    if (std::string_view(*entry).starts_with(name + "=")) return index;
  }
  return -1;
}

TEST(SetEnvironmentVariables, EndsAsSetenvOneAfterAnotherWould) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    EnvValues before;
    std::vector<EnvironmentVariable> variables;
    EnvValues want;  // afterwards; keys here are put back too
  } cases[] = {
      {"new and empty values", {{"T_A", std::nullopt}}, {{"T_A", "one"}, {"T_B", ""}}, {{"T_A", "one"}, {"T_B", ""}}},
      {"existing values are replaced", {{"T_A", "old"}, {"T_B", ""}}, {{"T_A", "new"}, {"T_B", "set"}},
       {{"T_A", "new"}, {"T_B", "set"}}},
      {"the later of one name wins", {}, {{"T_A", "first"}, {"T_A", ""}, {"T_A", "last"}}, {{"T_A", "last"}}},
      {"values keep every byte but NUL", {}, {{"T_A", " =x= \xE2\x80\xAE'\""}}, {{"T_A", " =x= \xE2\x80\xAE'\""}}},
      {"refused names and NUL bytes set nothing",
       {},
       {{"", "v"}, {"T_A=B", "v"}, {"T_C\0D"sv, "v"}, {"T_E", "a\0b"sv}, {"T_F", "ok"}},
       {{"T_A", std::nullopt}, {"T_A=B", std::nullopt}, {"T_C", std::nullopt}, {"T_E", std::nullopt},
        {"T_F", "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScopedEnv scope(c.before, c.want);
    setEnvironmentVariables(c.variables);
    for (const auto& [name, value] : c.want) EXPECT_EQ(envValue(name), value) << name;
  }
}

TEST(SetEnvironmentVariables, ReplacesAVariableWhereItStands) {
  const ScopedEnv scope(EnvValues{{"T_FIRST", "1"}, {"T_SECOND", "2"}}, EnvValues{{"T_THIRD", {}}});
  const long first = positionOf("T_FIRST");
  const long second = positionOf("T_SECOND");
  ASSERT_GE(first, 0);
  const EnvironmentVariable variables[] = {{"T_THIRD", "3"}, {"T_FIRST", "one"}};
  setEnvironmentVariables(variables);
  EXPECT_EQ(positionOf("T_FIRST"), first);
  EXPECT_EQ(positionOf("T_SECOND"), second);
  EXPECT_GT(positionOf("T_THIRD"), std::max(first, second));
  EXPECT_EQ(envValue("T_FIRST"), "one");
}

TEST(SetEnvironmentVariables, LeavesAnEnvironmentTheCLibraryGoesOnUsing) {
  const ScopedEnv scope(EnvValues{{"T_A", std::nullopt}, {"T_B", std::nullopt}, {"T_C", std::nullopt}});
  const EnvironmentVariable variables[] = {{"T_A", "a"}, {"T_B", "b"}};
  setEnvironmentVariables(variables);
  ASSERT_EQ(::setenv("T_C", "c", 1), 0);
  ASSERT_EQ(::setenv("T_A", "again", 1), 0);
  ASSERT_EQ(::unsetenv("T_B"), 0);
  EXPECT_EQ(envValue("T_A"), "again");
  EXPECT_EQ(envValue("T_B"), std::nullopt);
  EXPECT_EQ(envValue("T_C"), "c");
  setEnvironmentVariables(variables);  // over an array the C library made
  EXPECT_EQ(envValue("T_A"), "a");
  EXPECT_EQ(envValue("T_B"), "b");
  EXPECT_EQ(envValue("T_C"), "c");
}

TEST(EnvironmentValue, IsEmptyWhenUnset) {
  const ScopedEnv scope(EnvValues{{"T_SET", "value"}, {"T_EMPTY", ""}, {"T_UNSET", std::nullopt}});
  EXPECT_EQ(environmentValue("T_SET"), "value");
  EXPECT_EQ(environmentValue("T_EMPTY"), "");
  EXPECT_EQ(environmentValue("T_UNSET"), "");
}

TEST(TimeLimitsFromSettings, TakesPositiveMillisecondCountsEachInPlaceOfItsDefault) {
  using std::chrono::milliseconds;
  const TimeLimits defaults;
  EXPECT_EQ(defaults.tool, std::chrono::seconds(30));
  EXPECT_EQ(defaults.script, std::chrono::minutes(10));
  EXPECT_EQ(defaults.scriptStopGrace, std::chrono::seconds(60));
  const struct {
    std::string_view text;
    std::optional<milliseconds> want;  // nullopt: the default
  } cases[] = {
      {"", std::nullopt},          {"250", milliseconds(250)}, {"1", milliseconds(1)},
      {"0", std::nullopt},         {"-5", std::nullopt},       {"+5", std::nullopt},
      {"12x", std::nullopt},       {" 250", std::nullopt},     {"2.5", std::nullopt},
      // Clamped, so a huge value cannot overflow a deadline.
      {"86400000", std::chrono::hours(24)},
      {"86400001", std::chrono::hours(24)},
      {"18446744073709551615", std::chrono::hours(24)},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text in one place at a time: the other two keep their defaults.
    const TimeLimits tool = timeLimitsFromSettings(c.text, "", "");
    EXPECT_EQ(tool.tool, c.want.value_or(defaults.tool));
    EXPECT_EQ(tool.script, defaults.script);
    EXPECT_EQ(tool.scriptStopGrace, defaults.scriptStopGrace);
    const TimeLimits script = timeLimitsFromSettings("", c.text, "");
    EXPECT_EQ(script.tool, defaults.tool);
    EXPECT_EQ(script.script, c.want.value_or(defaults.script));
    EXPECT_EQ(script.scriptStopGrace, defaults.scriptStopGrace);
    const TimeLimits grace = timeLimitsFromSettings("", "", c.text);
    EXPECT_EQ(grace.tool, defaults.tool);
    EXPECT_EQ(grace.script, defaults.script);
    EXPECT_EQ(grace.scriptStopGrace, c.want.value_or(defaults.scriptStopGrace));
  }
}

}  // namespace
}  // namespace tolv
