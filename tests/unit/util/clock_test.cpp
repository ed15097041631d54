#include "util/clock.h"

#include <gtest/gtest.h>

namespace tolv {
namespace {

TEST(DaysInMonth, FollowsTheGregorianLeapRule) {
  const struct {
    std::int64_t year;
    unsigned month, want;
  } cases[] = {
      {2023, 1, 31}, {2023, 2, 28}, {2024, 2, 29}, {1900, 2, 28}, {2000, 2, 29},
      {2023, 4, 30}, {2023, 12, 31}, {-4, 2, 29},  {0, 2, 29},
  };
  for (const auto& c : cases) EXPECT_EQ(daysInMonth(c.year, c.month), c.want) << c.year << "-" << c.month;
}

}  // namespace
}  // namespace tolv
