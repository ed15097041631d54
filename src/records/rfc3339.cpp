// RFC 3339 text for points in time, with proleptic Gregorian arithmetic on
// day counts so that far years need no platform time functions.
#include "records/rfc3339.h"

#include <cstdint>

#include "util/numbers.h"

namespace tolv {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a date. Years are counted in 400-year eras that
// start on March 1, which puts the leap day at the end of each year.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  if (month <= 2) --year;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void appendDigits(std::string& out, std::uint64_t value, int width) {
  char digits[20];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// The width decimal digits at text[pos...], or nothing.
std::optional<unsigned> digitsAt(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos > text.size()) return std::nullopt;
  return parseDecimalDigits(text.substr(pos, width), width, width);
}

}  // namespace

bool appendRfc3339(std::string& out, UtcTime time) {
  if (time.nanoseconds > 999'999'999) return false;
  std::int64_t days = time.seconds / kSecondsPerDay;
  std::int64_t secondOfDay = time.seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  if (date.year < 0 || date.year > 9999) return false;

  appendDigits(out, static_cast<std::uint64_t>(date.year), 4);
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay / 3600), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay / 60 % 60), 2);
  out += ':';
  appendDigits(out, static_cast<std::uint64_t>(secondOfDay % 60), 2);
  if (time.nanoseconds != 0) {
    std::uint32_t fraction = time.nanoseconds;
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, fraction, width);
  }
  out += 'Z';
  return true;
}

std::optional<UtcTime> parseRfc3339(std::string_view text) {
  const auto year = digitsAt(text, 0, 4);
  const auto month = digitsAt(text, 5, 2);
  const auto day = digitsAt(text, 8, 2);
  const auto hour = digitsAt(text, 11, 2);
  const auto minute = digitsAt(text, 14, 2);
  const auto second = digitsAt(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is a leap second, which RFC 3339 allows; it reads as the first
  // second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::uint32_t nanoseconds = 0;
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    int scale = 9;
    for (; pos < text.size() && isAsciiDigit(text[pos]); ++pos) {
      if (scale > 0) {
        nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[pos] - '0');
        --scale;
      }
    }
    if (pos == start) return std::nullopt;
    for (; scale > 0; --scale) nanoseconds *= 10;
  }

  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto offsetHour = digitsAt(text, pos + 1, 2);
    const auto offsetMinute = digitsAt(text, pos + 4, 2);
    if (!offsetHour || !offsetMinute || text[pos + 3] != ':' || *offsetHour > 23 || *offsetMinute > 59) {
      return std::nullopt;
    }
    offset = (text[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(*offsetHour * 3600 + *offsetMinute * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t seconds = daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 +
                               *minute * 60 + *second - offset;
  return UtcTime{seconds, nanoseconds};
}

}  // namespace tolv
