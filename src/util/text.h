// Text helpers used everywhere: Unicode white space, trimming, splitting,
// ASCII case folding, log-safe escaping. Pure functions that never fail; safe
// from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

// text without leading and trailing Unicode white space; the inside is kept.
std::string_view trimSpace(std::string_view text);

// The runs of non-white-space in text; never empty fields.
std::vector<std::string_view> fields(std::string_view text);

// The first field of text (as fields would give it), or "" when there is
// none; text is advanced past it. For parsers that need a few fields of a
// line and no vector.
std::string_view nextField(std::string_view& text);

// text cut at every "\n"; pieces are not trimmed. "" gives one empty line,
// "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text);

// text safe to put in a log line, so text from outside can neither forge a
// line nor drive a terminal nor reorder what a reader sees. Written as "\xNN":
// every control byte (below 0x20, and 0x7F) other than tab, with "\r" for a
// carriage return, and every byte that is not part of valid UTF-8. Written
// as "\uNNNN": the C1 controls U+0080..U+009F, the separators U+2028 and
// U+2029, the bidirectional controls U+061C, U+200E, U+200F, U+202A..U+202E
// and U+2066..U+2069, and the byte order mark U+FEFF.
// Line feeds stay when keepLineFeeds is true (multi-line output logged as
// one entry).
std::string escapeControlBytes(std::string_view text, bool keepLineFeeds = false);

// parts joined with separator between each two.
std::string joinTexts(std::span<const std::string_view> parts, std::string_view separator);

// c with A-Z folded to a-z; every other byte, UTF-8 ones included, unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same once A-Z are folded to a-z. Bytes from 0x80 on
// must match exactly: the names compared this way are ASCII by definition.
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Whether text starts with prefix, A-Z and a-z counting as the same.
bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

// Appends byte as two lower-case hex digits.
void appendHexByte(std::string& out, unsigned char byte);

// The text after the last "/" of path (all of it when there is none).
std::string_view afterLastSlash(std::string_view path);

// The first line of text that is not blank, trimmed; "" when there is none.
std::string firstNonBlankLine(std::string_view text);

}  // namespace tolv
