// Strict number parsing for kernel files and tool output: a field either is
// exactly the number or does not parse; callers decide what a miss means.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolv {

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

}  // namespace tolv
