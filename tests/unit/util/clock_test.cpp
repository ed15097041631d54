#include "util/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "local_zone.h"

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

using LocalClock = LocalZone;

TEST_F(LocalClock, EpochSecondsFollowTheZoneAndItsDaylightSavingRules) {
  constexpr const char* kUtc = "UTC0";
  constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  const struct {
    const char* zone;
    LocalDateTime local;
    std::optional<std::int64_t> want;
  } cases[] = {
      {kUtc, {1970, 1, 1, 0, 0, 0}, 0},
      {kUtc, {1969, 12, 31, 23, 59, 59}, -1},  // mktime's error value, yet a real second
      {kUtc, {2024, 2, 29, 12, 34, 56}, 1709210096},
      {kUtc, {2023, 12, 31, 23, 59, 60}, 1704067200},  // carries into the new year
      {kUtc, {0, 1, 1, 0, 0, 0}, -62167219200},
      {kBerlin, {2024, 1, 15, 12, 0, 0}, 1705316400},  // CET, one hour ahead
      {kBerlin, {2024, 7, 1, 12, 0, 0}, 1719828000},   // CEST, two hours ahead
      {kUtc, {INT_MAX, 12, INT_MAX, 0, 0, 0}, std::nullopt},  // the year it carries into does not fit
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    const LocalDateTime& l = c.local;
    EXPECT_EQ(epochSecondsFromLocalTime(l), c.want)
        << c.zone << " " << l.year << "-" << l.month << "-" << l.day << " " << l.hour << ":" << l.minute << ":"
        << l.second;
  }
}

TEST_F(LocalClock, NowOnTheLocalClockIsTheWallClockInTheZone) {
  for (const char* zone : {"UTC0", "XYZ-5:30", "ABC+11"}) {
    useZone(zone);
    const std::int64_t before = wallClockNow().seconds;
    const LocalDateTime now = localDateTimeNow();
    const std::int64_t after = wallClockNow().seconds;
    const std::optional<std::int64_t> seconds = epochSecondsFromLocalTime(now);
    ASSERT_TRUE(seconds.has_value()) << zone;
    EXPECT_GE(*seconds, before) << zone;
    EXPECT_LE(*seconds, after) << zone;
  }
}

}  // namespace
}  // namespace tolv
