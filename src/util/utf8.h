// UTF-8 decoding shared by the text helpers, the JSON codec and name cleaning.
// Invalid bytes are reported, never an error. Pure, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolv {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar when the bytes are not valid UTF-8
  std::size_t length;  // bytes consumed, 1 for an invalid byte
  bool valid;
};

// Decodes the character starting at text[pos] (pos < text.size()). Overlong
// forms, surrogates and values above U+10FFFF are invalid; an invalid
// sequence consumes exactly one byte.
DecodedRune decodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of rune (surrogates and out-of-range values become
// U+FFFD).
void appendRune(std::string& out, char32_t rune);

}  // namespace tolv
