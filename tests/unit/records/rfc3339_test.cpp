// RFC 3339 text of points in time: the calendar arithmetic at its edges (leap
// days, years 0 and 9999, before 1970) and what the answer reader accepts.
#include "records/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tolv {
namespace {

std::string format(UtcTime time) {
  std::string out;
  EXPECT_TRUE(appendRfc3339(out, time)) << time.seconds;
  return out;
}

TEST(JsonTime, FormatsUtcWithTrimmedFraction) {
  const struct {
    UtcTime time;
    std::string want;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1709622489, 0}, "2024-03-05T07:08:09Z"},
      {{1709622489, 120000000}, "2024-03-05T07:08:09.12Z"},
      {{1709622489, 500000000}, "2024-03-05T07:08:09.5Z"},
      {{1709622489, 1}, "2024-03-05T07:08:09.000000001Z"},
      {{1709622489, 999999999}, "2024-03-05T07:08:09.999999999Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951825600, 0}, "2000-02-29T12:00:00Z"},
      {{-2203891200, 0}, "1900-03-01T00:00:00Z"},
      {{-11670998400, 0}, "1600-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.time), c.want);
    EXPECT_EQ(parseRfc3339(c.want), c.time) << c.want;
  }
}

TEST(JsonTime, RefusesYearsOutside0To9999) {
  const UtcTime cases[] = {
      {-62167219201, 0},  // 0000-01-01 minus one second: year -1
      {253402300800, 0},  // year 10000
      {std::numeric_limits<std::int64_t>::min(), 0},
      {std::numeric_limits<std::int64_t>::max(), 0},
      {0, 1000000000},  // not a sub-second part
  };
  for (const auto& time : cases) {
    std::string out = "x";
    EXPECT_FALSE(appendRfc3339(out, time)) << time.seconds;
    EXPECT_EQ(out, "x");
  }
}

TEST(JsonTime, ParsesOffsetsAndFractions) {
  const struct {
    std::string text;
    UtcTime want;
  } cases[] = {
      {"2024-03-05T07:08:09+02:00", {1709622489 - 7200, 0}},
      {"2024-03-05T07:08:09-00:30", {1709622489 + 1800, 0}},
      {"2024-03-05t07:08:09.1z", {1709622489, 100000000}},
      {"2024-03-05T07:08:09.1234567891234Z", {1709622489, 123456789}},
      {"2016-12-31T23:59:60Z", {1483228800, 0}},  // leap second
  };
  for (const auto& c : cases) EXPECT_EQ(parseRfc3339(c.text), c.want) << c.text;
}

TEST(JsonTime, RejectsTextThatIsNotADateTime) {
  const char* cases[] = {
      "",
      "2024-03-05",
      "2024-03-05T07:08Z",          // seconds are required
      "2024-03-05T07:08:09",        // so is the zone
      "2024-03-05 07:08:09Z",
      "2024-3-05T07:08:09Z",
      "2024-03-05T7:08:09Z",
      "2024-03-05T07:08:09.Z",
      "2024-03-05T07:08:09+0200",
      "2024-03-05T07:08:09+02",
      "2024-03-05T07:08:09+24:00",
      "2024-03-05T07:08:09ZZ",
      "2024-13-05T07:08:09Z",
      "2024-00-05T07:08:09Z",
      "2023-02-29T07:08:09Z",       // not a leap year
      "1900-02-29T07:08:09Z",
      "2024-04-31T07:08:09Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T07:60:09Z",
      "2024-03-05T07:08:61Z",
      "+2024-03-05T07:08:09Z",
      "2024-03-05T07:08:09Z ",
  };
  for (const char* text : cases) EXPECT_FALSE(parseRfc3339(text)) << text;
}

}  // namespace
}  // namespace tolv
