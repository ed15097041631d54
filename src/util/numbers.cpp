// std::from_chars does the digit work: it takes no blanks, no "+" and no base
// prefix, so only the whole-field and sign rules are ours.
#include "util/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tolv {

namespace {

template <typename T>
std::optional<T> parseWhole(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
  return parseWhole<std::uint64_t>(text);
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
  // from_chars knows "-" but not "+"; "+-5" must still fail.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  return parseWhole<std::int64_t>(text);
}

std::optional<double> parseDouble(std::string_view text) {
  // A leading "+" is part of the usual decimal notation; from_chars takes
  // only "-".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  const std::optional<double> value = parseWhole<double>(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<unsigned> parseDecimalDigits(std::string_view text, std::size_t minDigits,
                                           std::size_t maxDigits) {
  if (text.size() < minDigits || text.size() > maxDigits) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!isAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

double percent(double used, double total) { return total > 0 ? used / total * 100 : 0; }

}  // namespace tolv
