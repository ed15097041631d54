// Text helpers used everywhere: Unicode white space, trimming, splitting.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolv {

// Unicode White_Space (in ASCII: blank, \t, \n, \v, \f, \r).
bool isSpaceRune(char32_t rune);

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

// text safe to put in a log line: every control byte (below 0x20, and 0x7F)
// other than tab is written as "\xNN", or "\r" for a carriage return, so text
// from outside can neither forge a line nor drive a terminal. Line feeds stay
// when keepLineFeeds is true (multi-line output logged as one entry).
std::string escapeControlBytes(std::string_view text, bool keepLineFeeds = false);

// parts joined with separator between each two.
std::string joinTexts(std::span<const std::string_view> parts, std::string_view separator);

}  // namespace tolv
