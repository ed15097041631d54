#include "util/numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolv {
namespace {

TEST(ParseUnsignedDecimal, TakesDigitsOnlyWithinRange) {
  const struct {
    std::string in;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUnsignedDecimal(c.in), c.want) << c.in;
}

TEST(ParseSignedDecimal, TakesOneOptionalSign) {
  const struct {
    std::string in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"+42", 42},
      {"-5", -5},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSignedDecimal(c.in), c.want) << c.in;
}

TEST(ParseDouble, TakesTheWholeFieldAsAFiniteNumber) {
  const struct {
    std::string in;
    std::optional<double> want;
  } cases[] = {
      {"0.52", 0.52},
      {"12345.99", 12345.99},
      {"-1e3", -1000},
      {"7", 7},
      {"+0.52", 0.52},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"0.52x", std::nullopt},
      {" 0.52", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"0x1p3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDouble(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tolv
