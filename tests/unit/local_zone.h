// A test fixture that runs each test under UTC or a TZ of its choosing; the
// process's own TZ comes back afterwards, read again by tzset.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "scoped_env.h"

namespace tolv {

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override { useZone("UTC0"); }
  void TearDown() override {
    env_.reset();  // TZ as it was, before tzset reads it again
    ::tzset();
  }
  void useZone(const char* tz) {
    env_->set("TZ", tz);
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_{std::in_place};
};

}  // namespace tolv
