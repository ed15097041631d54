// The JSON pull reader. It never reads past the input, bounds its nesting
// depth, and copies strings in runs of plain bytes, so any body a server
// sends (cut off, binary, deeply nested, huge) ends in a value or an error.
#include "records/json_reader.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "util/numbers.h"
#include "util/text.h"
#include "util/utf8.h"

namespace tolv {
namespace {

// Deep enough for any document the agent reads, shallow enough that the
// recursion cannot exhaust a thread's stack.
constexpr int kMaxJsonDepth = 512;

// ASCII bytes that stand for themselves inside a string.
constexpr std::array<bool, 256> kPlainByte = [] {
  // All bytes start as not plain, so control bytes and everything from 0x80 up leave scanString's
  // fast path. 0x7F counts as plain, since JSON lets it stand unescaped.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = false;
  return plain;
}();

// Exactly the four whitespace characters of JSON. std::isspace would also accept vertical tab and
// form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(JsonReader& reader) {
  while (reader.pos < reader.input.size() && isSpace(reader.input[reader.pos])) ++reader.pos;
}

// Gives 'x' as character 'x' and a line feed as byte 0x0a. A space is shown in hex too, as it is
// hard to see between quotes. The parameter is unsigned because a negative char would print as a
// long sign-extended number.
std::string describeByte(unsigned char c) {
  char text[32];
  if (c > 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "character '%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02x", c);
  }
  return text;
}

// The byte at the reader's position is not what the grammar allows there.
bool failAt(JsonReader& reader, std::string_view want) {
  // A position at the end means the body was cut off, which is reported apart from a wrong byte;
  // it also guards the read below.
  if (reader.pos >= reader.input.size()) return failJson(reader, "json: unexpected end of input");
  const auto c = static_cast<unsigned char>(reader.input[reader.pos]);
  // Offsets count from 0. For {"a" 1} the missing colon is noticed at the digit: json: invalid
  // character '1' at offset 5 (want ':').
  return failJson(reader, "json: invalid " + describeByte(c) + " at offset " + std::to_string(reader.pos) +
                              " (want " + std::string(want) + ")");
}

// Skips space before the byte but not after it. On failure the position stays on the offending
// byte, which is what failAt describes.
bool expectByte(JsonReader& reader, char expected, std::string_view want) {
  skipSpace(reader);
  if (reader.pos >= reader.input.size() || reader.input[reader.pos] != expected) return failAt(reader, want);
  ++reader.pos;
  return true;
}

// Moves byte by byte so that an error points at the first byte that differs. What follows the
// literal is not looked at: in nullx the x is left for whoever reads next.
bool readLiteral(JsonReader& reader, std::string_view literal) {
  for (const char c : literal) {
    if (reader.pos >= reader.input.size() || reader.input[reader.pos] != c) return failAt(reader, literal);
    ++reader.pos;
  }
  return true;
}

std::optional<unsigned> hexDigit(char c) {
  if (isAsciiDigit(c)) return static_cast<unsigned>(c - '0');
  const char lower = asciiLower(c);
  if (lower >= 'a' && lower <= 'f') return static_cast<unsigned>(lower - 'a' + 10);
  return std::nullopt;
}

// The four hex digits at input[pos...], if they are there.
std::optional<char32_t> hexQuad(std::string_view input, std::size_t pos) {
  // Checked before the loop, so the four reads below cannot pass the end.
  if (pos + 4 > input.size()) return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const auto digit = hexDigit(input[i]);
    if (!digit) return std::nullopt;
    // Each digit moves the earlier ones up by four bits: 00e9 goes 0, 0, 0xe, 0xe9.
    unit = unit << 4 | *digit;
  }
  return unit;
}

// The character of a \u escape whose "\u" has been consumed; a high surrogate
// takes a following \u low surrogate with it.
bool readUnicodeEscape(JsonReader& reader, char32_t& rune) {
  const auto unit = hexQuad(reader.input, reader.pos);
  if (!unit) {
    while (reader.pos < reader.input.size() && hexDigit(reader.input[reader.pos])) ++reader.pos;
    return failAt(reader, "hex digit");
  }
  reader.pos += 4;
  rune = *unit;
  if (rune < 0xD800 || rune > 0xDFFF) return true;
  // A surrogate is taken as unpaired until its partner is found, so a lone one becomes the
  // replacement character and not an error.
  rune = kReplacementChar;
  const std::string_view rest = reader.input.substr(reader.pos);
  if (*unit < 0xDC00 && rest.starts_with("\\u")) {
    const auto low = hexQuad(reader.input, reader.pos + 2);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      rune = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      // Six bytes: the backslash, the u and the four digits of the low surrogate.
      reader.pos += 6;
    }
  }
  return true;
}

// Decodes the escape whose backslash is at input[pos], appending it to text
// when given; pos moves past it. False, the reader failed, for a bad or
// unfinished escape.
bool decodeEscape(JsonReader& reader, std::size_t& pos, std::string* text) {
  const std::string_view input = reader.input;
  if (++pos >= input.size()) {
    // Moved to the end so that failAt reports a cut-off input and not some earlier byte.
    reader.pos = input.size();
    return failAt(reader, "'\"'");
  }
  char decoded = 0;
  switch (input[pos]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      // readUnicodeEscape works on reader.pos, while scanString keeps its own pos. The position is
      // handed over here and taken back after the call.
      reader.pos = pos + 1;
      char32_t rune = 0;
      if (!readUnicodeEscape(reader, rune)) return false;
      if (text) appendRune(*text, rune);
      pos = reader.pos;
      return true;
    }
    default:
      reader.pos = pos;
      return failAt(reader, "escape character");
  }
  if (text) *text += decoded;
  ++pos;
  return true;
}

// Reads the string at the reader's position; text, when given, receives the
// decoded characters. Without it the string is only checked.
bool scanString(JsonReader& reader, std::string* text) {
  if (!expectByte(reader, '"', "'\"'")) return false;
  const std::string_view input = reader.input;
  std::size_t pos = reader.pos;
  // The bytes from runStart up to pos are accepted but not yet copied. Copying them as one run
  // avoids an append per character.
  std::size_t runStart = pos;
  const auto flush = [&] {
    // Does not move runStart, so after a flush the scan must either return or set runStart anew;
    // otherwise bytes would be copied twice.
    if (text) text->append(input, runStart, pos - runStart);
  };
  while (pos < input.size()) {
    const auto c = static_cast<unsigned char>(input[pos]);
    if (kPlainByte[c]) {
      ++pos;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune rune = decodeRune(input, pos);
      // Well-formed UTF-8 stays in the current run and is copied unchanged.
      if (rune.valid) {
        pos += rune.length;
        continue;
      }
      flush();
      if (text) appendRune(*text, kReplacementChar);
      // Only one byte is skipped, so each byte of a broken sequence gets a replacement character
      // and a quote right behind it still ends the string.
      runStart = ++pos;
      continue;
    }
    // Reached for a quote, a control character or a backslash. The pending run must be appended
    // now so that it precedes the decoded escape.
    flush();
    if (c == '"') {
      reader.pos = pos + 1;
      return true;
    }
    if (c < 0x20) {
      reader.pos = pos;
      return failJson(reader, "json: " + describeByte(c) + " inside a string at offset " + std::to_string(pos) +
                                  " (control characters must be escaped)");
    }
    // A backslash.
    if (!decodeEscape(reader, pos, text)) return false;
    // decodeEscape has moved pos behind the escape; a run starting earlier would copy its raw text
    // as well.
    runStart = pos;
  }
  reader.pos = input.size();
  return failAt(reader, "'\"'");
}

const char* kindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "value";
}

// name and key are equal under simple case folding; key is ASCII.
bool equalFold(std::string_view name, std::string_view key) {
  // The two texts are walked separately because one key letter can match a character of two or
  // three bytes in name.
  std::size_t i = 0;
  for (const char k : key) {
    if (i >= name.size()) return false;
    char folded = asciiLower(name[i]);
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      ++i;
    } else {
      const DecodedRune rune = decodeRune(name, i);
      // This and the long s are the only characters beyond ASCII whose simple folding is an ASCII
      // letter, so any other one cannot match.
      if (rune.rune == 0x212A) {  // KELVIN SIGN
        folded = 'k';
      } else if (rune.rune == 0x017F) {  // LATIN SMALL LETTER LONG S
        folded = 's';
      } else {
        return false;
      }
      i += rune.length;
    }
    if (folded != asciiLower(k)) return false;
  }
  // Bytes left over mean that name is longer than key, as with disksx against disks.
  return i == name.size();
}

// "json: cannot decode <kind> into <field> (want <want>)".
bool failKind(JsonReader& reader, JsonKind got, std::string_view field, std::string_view want) {
  return failJson(reader, "json: cannot decode " + std::string(kindName(got)) + " into " + std::string(field) +
                              " (want " + std::string(want) + ")");
}

bool readNull(JsonReader& reader) { return !reader.error && readLiteral(reader, "null"); }

bool readBool(JsonReader& reader, bool& value) {
  if (reader.error) return false;
  // The first letter chooses the literal to check, so any other byte is reported as a faulty
  // false. value is set even when the check fails and must not be used then.
  value = reader.pos < reader.input.size() && reader.input[reader.pos] == 't';
  return readLiteral(reader, value ? "true" : "false");
}

// The number's text, checked against the JSON grammar.
bool readNumber(JsonReader& reader, std::string_view& text) {
  if (reader.error) return false;
  const std::string_view input = reader.input;
  const std::size_t start = reader.pos;
  const auto digits = [&] {
    // At least one digit is required here, which rejects a bare minus, 1. and 1e.
    if (reader.pos >= input.size() || !isAsciiDigit(input[reader.pos])) return failAt(reader, "digit");
    while (reader.pos < input.size() && isAsciiDigit(input[reader.pos])) ++reader.pos;
    return true;
  };
  const auto next = [&](char c) { return reader.pos < input.size() && input[reader.pos] == c; };

  if (next('-')) ++reader.pos;
  // A leading zero must stand alone. Of 012 only the 0 is read, and the 1 is left to fail where a
  // comma or closing bracket is expected.
  if (next('0')) {
    ++reader.pos;
  } else if (!digits()) {
    return false;
  }
  if (next('.')) {
    ++reader.pos;
    if (!digits()) return false;
  }
  if (next('e') || next('E')) {
    ++reader.pos;
    if (next('+') || next('-')) ++reader.pos;
    if (!digits()) return false;
  }
  // A view into the input, not a copy, so it is valid only as long as the input is.
  text = input.substr(start, reader.pos - start);
  return true;
}

}  // namespace

bool failJson(JsonReader& reader, std::string message) {
  // The first error wins: callers unwinding from a fault may fail again, and the later message
  // would hide the cause. The constant false lets them return this call directly.
  if (!reader.error) reader.error = Error{std::move(message)};
  return false;
}

// Skips space but consumes nothing of the value. The first byte alone decides the kind, so the
// matching read function must still check the rest.
bool peekKind(JsonReader& reader, JsonKind& kind) {
  if (reader.error) return false;
  skipSpace(reader);
  if (reader.pos >= reader.input.size()) return failAt(reader, "value");
  switch (reader.input[reader.pos]) {
    case '{': kind = JsonKind::Object; return true;
    case '[': kind = JsonKind::Array; return true;
    case '"': kind = JsonKind::String; return true;
    case 't':
    case 'f': kind = JsonKind::Bool; return true;
    case 'n': kind = JsonKind::Null; return true;
    default:
      if (reader.input[reader.pos] == '-' || isAsciiDigit(reader.input[reader.pos])) {
        kind = JsonKind::Number;
        return true;
      }
      return failAt(reader, "value");
  }
}

bool readString(JsonReader& reader, std::string& text) { return !reader.error && scanString(reader, &text); }

// Skipped values are checked as strictly as decoded ones, so a fault inside an unknown member
// still fails the document. Arrays and objects recurse through this function, with openContainer
// bounding the depth.
bool skipValue(JsonReader& reader) {
  JsonKind kind;
  if (!peekKind(reader, kind)) return false;
  switch (kind) {
    case JsonKind::Null: return readNull(reader);
    case JsonKind::Bool: {
      bool value;
      return readBool(reader, value);
    }
    case JsonKind::Number: {
      std::string_view text;
      return readNumber(reader, text);
    }
    // Without a target the string is validated and nothing is stored, however long it is.
    case JsonKind::String: return scanString(reader, nullptr);
    case JsonKind::Array: return forEachElement(reader, skipValue);
    case JsonKind::Object: return forEachMember(reader, skipValue);
  }
  return false;
}

bool atEnd(JsonReader& reader) {
  skipSpace(reader);
  return reader.pos == reader.input.size();
}

bool openContainer(JsonReader& reader, char open) {
  if (!expectByte(reader, open, open == '{' ? "'{'" : "'['")) return false;
  // 512 open containers are allowed and the 513th fails. nextItem lowers the count when it meets
  // the closing bracket, so siblings do not add up.
  if (++reader.depth > kMaxJsonDepth) {
    return failJson(reader, "json: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  return true;
}

bool nextItem(JsonReader& reader, char close, bool first, bool& more) {
  if (reader.error) return false;
  skipSpace(reader);
  // The closing bracket is tried before the comma. In [1,] the comma is consumed first, so the ']'
  // then stands where an element must begin and fails there as a missing value.
  if (reader.pos < reader.input.size() && reader.input[reader.pos] == close) {
    ++reader.pos;
    --reader.depth;
    more = false;
    return true;
  }
  more = true;
  // No comma may precede the first item, so nothing is consumed for it; a stray one, as in [,1],
  // fails when the item itself is read.
  return first || expectByte(reader, ',', close == '}' ? "',' or '}'" : "',' or ']'");
}

bool readMemberKey(JsonReader& reader) {
  // One buffer serves all levels: a nested object overwrites the key, so it has to be matched
  // before the member's value is read.
  reader.key.clear();
  return scanString(reader, &reader.key) && expectByte(reader, ':', "':'");
}

bool expectKindOrNull(JsonReader& reader, std::string_view field, JsonKind want, bool& present) {
  JsonKind kind;
  if (!peekKind(reader, kind)) return false;
  present = kind != JsonKind::Null;
  // A null is consumed here, whereas a value of the wanted kind is left untouched for the caller
  // to read. That is why the callers stop when present is false.
  if (!present) return readNull(reader);
  // For {"status":5} this gives: json: cannot decode number into status (want string).
  return kind == want || failKind(reader, kind, field, kindName(want));
}

bool decodeText(JsonReader& reader, std::string_view field, std::string& text) {
  // Cleared before anything is read, so null yields an empty string and not the caller's old text.
  text.clear();
  bool present = false;
  return expectKindOrNull(reader, field, JsonKind::String, present) && (!present || readString(reader, text));
}

bool decodeBool(JsonReader& reader, std::string_view field, bool& value) {
  value = false;
  bool present = false;
  return expectKindOrNull(reader, field, JsonKind::Bool, present) && (!present || readBool(reader, value));
}

bool decodeUint64(JsonReader& reader, std::string_view field, std::uint64_t& value) {
  value = 0;
  bool present = false;
  std::string_view text;
  if (!expectKindOrNull(reader, field, JsonKind::Number, present)) return false;
  if (!present) return true;
  if (!readNumber(reader, text)) return false;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The JSON grammar allows more than an integer. -1 and 18446744073709551616 set ec, while 1.5
  // and 1e3 stop at the point or the e and are caught by ptr.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    return failJson(reader, "json: " + std::string(field) + " is not an unsigned 64-bit integer");
  }
  return true;
}

// The exact pass covers all keys before any folding, so an exact match wins over an earlier key
// differing only in case: with keys Name and name, name gives 1. An unknown name gives -1.
int matchKey(std::string_view name, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (equalFold(name, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tolv
