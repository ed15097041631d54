/*
 * Checks the text-to-number parsers and the percentage helper against tables of inputs and exact
 * results. Each parser row pairs a text with the value it must yield, or with nullopt where the
 * whole text must be refused; a failing row prints its input. The tests share no state, so their
 * order is free.
 */
#include "util/numbers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolv {
namespace {

// Leading zeros stay decimal, so 0042 is 42. The largest accepted value is 2^64-1; one more must
// give nullopt, not wrap to 0.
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

// The range is lopsided: 9223372036854775808 is accepted only behind a minus sign, so negating a
// parsed positive int64 would lose the minimum.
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
  // Exact equality holds because parser and compiler must both round 0.52 to the same nearest
  // double.
  for (const auto& c : cases) EXPECT_EQ(parseDouble(c.in), c.want) << c.in;
}

TEST(ParseDecimalDigits, TakesOnlyDigitsWithinTheWidths) {
  const struct {
    std::string in;
    // Both widths are inclusive and count leading zeros: 007 fails at 2 to 2. With a minimum of 0,
    // empty text yields 0, not nullopt.
    std::size_t minDigits, maxDigits;
    std::optional<unsigned> want;
  } cases[] = {
      {"07", 2, 2, 7},
      {"7", 2, 2, std::nullopt},
      {"007", 2, 2, std::nullopt},
      {"7", 1, 2, 7},
      {"2024", 4, 4, 2024},
      {"999999999", 1, 9, 999999999},
      {"", 0, 2, 0},
      {"+7", 1, 2, std::nullopt},
      {"-7", 1, 2, std::nullopt},
      {"7 ", 1, 2, std::nullopt},
      {"1a", 1, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimalDigits(c.in, c.minDigits, c.maxDigits), c.want) << c.in;
  }
}

TEST(Percent, IsZeroWithoutATotal) {
  EXPECT_DOUBLE_EQ(percent(25, 100), 25);
  // Results above 100 are not clamped: 3 of 2 gives 150.
  EXPECT_DOUBLE_EQ(percent(3, 2), 150);
  EXPECT_DOUBLE_EQ(percent(5, 0), 0);
  EXPECT_DOUBLE_EQ(percent(5, -1), 0);
}

}  // namespace
}  // namespace tolv
