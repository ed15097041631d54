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

// text cut at every "\n"; pieces are not trimmed. "" gives one empty line,
// "a\n" gives "a" and "".
std::vector<std::string_view> splitLines(std::string_view text);

// parts joined with separator between each two.
std::string joinTexts(std::span<const std::string_view> parts, std::string_view separator);

}  // namespace tolv
