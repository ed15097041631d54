#include "util/text.h"

#include <array>

#include "util/utf8.h"

namespace tolv {

namespace {

// The sixteen lower-case hex digits, indexed by their value.
constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

// Unicode White_Space (in ASCII: blank, \t, \n, \v, \f, \r).
bool isSpaceRune(char32_t rune) {
  switch (rune) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

std::size_t multiByteSpaceLengthAt(std::string_view text, std::size_t pos) {
  const DecodedRune r = decodeRune(text, pos);
  return r.valid && isSpaceRune(r.rune) ? r.length : 0;
}

// Bytes that neither are nor start a white-space character: every byte but
// the six ASCII ones and the four that begin the others.
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> word{};
  word.fill(true);
  for (const unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r', '\xC2', '\xE1', '\xE2', '\xE3'}) word[c] = false;
  return word;
}();

// Length of the white-space character at text[pos], or 0 when there is none.
// Kept small so that the per-byte loops of the splitters inline the ASCII test.
inline std::size_t spaceLengthAt(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  return multiByteSpaceLengthAt(text, pos);
}

// Length of the white-space character that ends at text[end - 1], or 0.
std::size_t spaceLengthBefore(std::string_view text, std::size_t end) {
  const auto last = static_cast<unsigned char>(text[end - 1]);
  if (last < 0x80) return spaceLengthAt(text, end - 1);
  // Multi-byte white space is 2 or 3 bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const DecodedRune r = decodeRune(text, start);
    if (r.valid && r.length == len) return isSpaceRune(r.rune) ? len : 0;
  }
  return 0;
}

// C1 controls, the line and paragraph separators, and the bidirectional
// controls, which reorder the text shown around them: the embeddings,
// overrides and isolates, the implicit marks (LRM, RLM, ALM), and the byte
// order mark, an invisible character that hides inside a word.
bool isEscapedRune(char32_t rune) {
  return (rune >= 0x80 && rune <= 0x9F) || rune == 0x061C || rune == 0x200E || rune == 0x200F ||
         (rune >= 0x2028 && rune <= 0x202E) || (rune >= 0x2066 && rune <= 0x2069) || rune == 0xFEFF;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = spaceLengthAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = spaceLengthBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view nextField(std::string_view& text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = spaceLengthAt(text, pos);
    if (n == 0) break;
    pos += n;
  }
  const std::size_t start = pos;
  while (pos < text.size() && (kWordByte[static_cast<unsigned char>(text[pos])] || spaceLengthAt(text, pos) == 0)) {
    ++pos;
  }
  const std::string_view field = text.substr(start, pos - start);
  text.remove_prefix(pos);
  return field;
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view field = nextField(text); !field.empty(); field = nextField(text)) out.push_back(field);
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  // The vector grows as it goes: counting the line feeds first reads every
  // byte once more, which costs more than the growth on long listings.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinTexts(std::span<const std::string_view> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string escapeControlBytes(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      ++pos;
      const bool control = byte < 0x20 || byte == 0x7F;
      if (!control || c == '\t' || (c == '\n' && keepLineFeeds)) {
        out += c;
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += "\\x";
        appendHexByte(out, byte);
      }
      continue;
    }
    const DecodedRune r = decodeRune(text, pos);
    if (!r.valid) {
      out += "\\x";
      appendHexByte(out, byte);
    } else if (isEscapedRune(r.rune)) {
      out += "\\u";
      appendHexByte(out, static_cast<unsigned char>(r.rune >> 8));
      appendHexByte(out, static_cast<unsigned char>(r.rune & 0xFF));
    } else {
      out += text.substr(pos, r.length);
    }
    pos += r.length;
  }
  return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoreAsciiCase(a, b);
}

bool startsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char byte) {
  out += kLowerHexDigits[byte >> 4];
  out += kLowerHexDigits[byte & 0xF];
}

std::string_view afterLastSlash(std::string_view path) {
  return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
}

std::string firstNonBlankLine(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    if (const std::string_view trimmed = trimSpace(line); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

}  // namespace tolv
