// Setting many variables at once: the same end state as one setenv after
// another, and an environment that getenv, setenv and unsetenv go on using.
#include "util/environment.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tolv
