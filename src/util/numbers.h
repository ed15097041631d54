// Strict number parsing for kernel files, tool output and dates, and the one
// percentage rule. A field either is exactly the number or does not parse;
// callers decide what a miss means. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolv {

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (no sign, blank, separator or base prefix), within
// 0..2^64-1.
std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text);

// An optional "+" or "-" and decimal digits only, within the int64 range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);

// The whole text as a finite decimal floating-point number ("0.52", "-1e3",
// "+7").
// "inf", "nan", hex forms and values beyond the double range do not parse:
// the records cannot carry them.
std::optional<double> parseDouble(std::string_view text);

// text as a number written with minDigits to maxDigits decimal digits and
// nothing else, as in dates and clock times ("07", "2024"). maxDigits is at
// most 9, so every value fits.
std::optional<unsigned> parseDecimalDigits(std::string_view text, std::size_t minDigits,
                                           std::size_t maxDigits);

// used / total * 100 when total > 0, else 0.
double percent(double used, double total);

}  // namespace tolv
