// The JSON writer. Text is copied in whole runs of bytes that need no escape:
// SMART reports and PEM-sized texts dominate the heartbeat, and per-byte
// appends would be most of its cost.
#include "records/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "records/rfc3339.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tolv {
namespace {

// ASCII bytes that go out unchanged. < > & are escaped so that the text is
// safe to embed in HTML on the server side.
constexpr std::array<bool, 256> kRawByte = [] {
  std::array<bool, 256> raw{};
  for (int c = 0x20; c < 0x80; ++c) raw[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) raw[static_cast<unsigned char>(c)] = false;
  return raw;
}();

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  appendHexByte(out, static_cast<unsigned char>(code >> 8));
  appendHexByte(out, static_cast<unsigned char>(code & 0xFF));
}

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: appendUnicodeEscape(out, c);
  }
}

void setError(JsonWriter& writer, std::string message) {
  if (!writer.error) writer.error = Error{std::move(message)};
}

}  // namespace

void writeString(JsonWriter& writer, std::string_view text) {
  std::string& out = writer.out;
  out += '"';
  std::size_t runStart = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (kRawByte[c]) {
      ++pos;
      continue;
    }
    if (c < 0x80) {
      out.append(text, runStart, pos - runStart);
      appendAsciiEscape(out, c);
      runStart = ++pos;
      continue;
    }
    const DecodedRune rune = decodeRune(text, pos);
    // U+2028 and U+2029 end a line in JavaScript source, so they never go out raw.
    if (rune.valid && rune.rune != 0x2028 && rune.rune != 0x2029) {
      pos += rune.length;
      continue;
    }
    out.append(text, runStart, pos - runStart);
    appendUnicodeEscape(out, rune.rune);
    pos += rune.length;
    runStart = pos;
  }
  out.append(text, runStart, pos - runStart);
  out += '"';
}

void writeUint(JsonWriter& writer, std::uint64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  writer.out.append(digits, result.ptr);
}

void writeInt(JsonWriter& writer, std::int64_t value) {
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  writer.out.append(digits, result.ptr);
}

void writeDouble(JsonWriter& writer, double value) {
  std::string& out = writer.out;
  if (!std::isfinite(value)) {
    setError(writer, std::isnan(value) ? "json: unsupported value: NaN"
                     : value > 0       ? "json: unsupported value: +Inf"
                                       : "json: unsupported value: -Inf");
    return;
  }
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += '0';
    return;
  }

  // The scientific form gives the shortest round-trip digits and the decimal
  // exponent; both notations are laid out from those.
  char buffer[32];
  const double magnitude = std::fabs(value);
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  char digitBuffer[20];
  std::size_t count = 0;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digitBuffer[count++] = c;
  }
  const std::string_view digits(digitBuffer, count);
  int exponent = 0;
  const char* exponentText = scientific.data() + e + 1;
  if (*exponentText == '+') ++exponentText;
  std::from_chars(exponentText, result.ptr, exponent);
  const auto width = static_cast<int>(count);

  if (magnitude < 1e-6 || magnitude >= 1e21) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    writeInt(writer, std::abs(exponent));
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= width) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - width), '0');
  } else {
    const auto point = static_cast<std::size_t>(exponent + 1);
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
}

void writeBool(JsonWriter& writer, bool value) { writer.out += value ? "true" : "false"; }

void writeTime(JsonWriter& writer, UtcTime time) {
  writer.out += '"';
  if (!appendRfc3339(writer.out, time)) setError(writer, "json: time out of range (years 0..9999)");
  writer.out += '"';
}

void writeTime(JsonWriter& writer, const std::optional<UtcTime>& time) {
  if (time) {
    writeTime(writer, *time);
  } else {
    writer.out += "null";
  }
}

}  // namespace tolv
