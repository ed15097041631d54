#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolv {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},           // NBSP, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x8A", "x"},       // U+2028, U+200A
      {"x\xC2\x85", "x"},                        // NEL
      {"\xFFx\xFF", "\xFFx\xFF"},                // invalid bytes are not space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {"\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trimSpace(c.in)), c.want) << c.in;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {"  cpu  1 2\t3\r\n", {"cpu", "1", "2", "3"}},
      {"a\xC2\xA0" "b\xE2\x80\x83" "c", {"a", "b", "c"}},
      {"\xC3\xBC x", {"\xC3\xBC", "x"}},
      // Bytes that begin white space elsewhere: a sign, a zero-width space, a
      // kana, an ogham letter, and cut-off sequences.
      {"\xC2\xA9\xE2\x80\x8B\xE3\x81\x82\xE1\x9A\x81 x\xE1\x9A\x80y", {"\xC2\xA9\xE2\x80\x8B\xE3\x81\x82\xE1\x9A\x81", "x", "y"}},
      {"a\xC2 b\xE2\x80", {"a\xC2", "b\xE2\x80"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto f : fields(c.in)) got.emplace_back(f);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(NextField, TakesOneFieldAndLeavesTheRest) {
  std::string_view rest = "\xC2\xA0 cron.service  loaded\tJob  daemon \n";
  EXPECT_EQ(nextField(rest), "cron.service");
  EXPECT_EQ(nextField(rest), "loaded");
  EXPECT_EQ(rest, "\tJob  daemon \n");
  EXPECT_EQ(nextField(rest), "Job");
  EXPECT_EQ(nextField(rest), "daemon");
  EXPECT_EQ(nextField(rest), "");
  EXPECT_EQ(rest, "");
}

TEST(SplitLines, CutsAtEveryLineFeed) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\n", {"a", ""}},
      {"a\r\nb\n\nc", {"a\r", "b", "", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto l : splitLines(c.in)) got.emplace_back(l);
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(EscapeControlBytes, EscapesEverythingThatCouldForgeALineDriveATerminalOrReorderText) {
  const struct {
    std::string in;
    bool keepLineFeeds;
    std::string want;
  } cases[] = {
      {"200 OK", false, "200 OK"},
      {"a\tb", false, "a\tb"},
      {"\x1b[2Jx", false, "\\x1b[2Jx"},
      {"ok\rfake line", false, "ok\\rfake line"},
      {"one\ntwo", false, "one\\x0atwo"},
      {"one\ntwo\r\n", true, "one\ntwo\\r\n"},
      {std::string("a\0b\x7f", 4), false, "a\\x00b\\x7f"},
      // Other UTF-8 passes whole, the characters around the escaped ranges too.
      {"caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA \xF0\x9F\x98\x80", false,
       "caf\xC3\xA9 \xE2\x80\x94 \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAF \xE2\x81\xA5\xE2\x81\xAA \xF0\x9F\x98\x80"},
      // C1 controls as raw bytes are invalid UTF-8, like any stray byte.
      {"a\x9b" "2Jb\x85\xFF\xC3", false, "a\\x9b" "2Jb\\x85\\xff\\xc3"},
      // C1 controls as characters (CSI, NEL, the ends of the range).
      {"\xC2\x9B" "2J \xC2\x85 \xC2\x80\xC2\x9F", false, "\\u009b" "2J \\u0085 \\u0080\\u009f"},
      // Line and paragraph separators, bidi embeddings, overrides and isolates.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", true, "a\\u2028" "b\\u2029"},
      {"\xE2\x80\xAA\xE2\x80\xAE" "cba\xE2\x80\xAC", false, "\\u202a\\u202e" "cba\\u202c"},
      {"\xE2\x81\xA6\xE2\x81\xA9", false, "\\u2066\\u2069"},
      // The implicit marks (LRM, RLM, ALM) and the byte order mark, while their
      // neighbours (ZWJ, the hyphen, Arabic punctuation, U+FEFE) pass.
      {"x\xE2\x80\x8E" "y\xE2\x80\x8F" "z\xD8\x9C\xEF\xBB\xBF", false, "x\\u200e" "y\\u200f" "z\\u061c\\ufeff"},
      {"\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D\xEF\xBB\xBE", false, "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D\xEF\xBB\xBE"},
      // Overlong and surrogate forms are invalid: every byte on its own.
      {"\xC0\x8A \xED\xA0\x80", false, "\\xc0\\x8a \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlBytes(c.in, c.keepLineFeeds), c.want) << c.in;
  }
}

TEST(AsciiCase, FoldsOnlyAToZ) {
  const struct {
    std::string text, other;
    bool equal, startsWith;
  } cases[] = {
      {"Location: /x", "location:", false, true},
      {"LOCATION:", "location:", true, true},
      {"Locatio", "location:", false, false},
      {"Mon", "mon", true, true},
      {"[]", "{}", false, false},           // 0x5B..0x5D sit just past 'Z'; no fold
      {"@", "`", false, false},             // just before 'A' and 'a'
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é: only ASCII folds
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoreAsciiCase(c.text, c.other), c.equal) << c.text << " / " << c.other;
    EXPECT_EQ(startsWithIgnoreAsciiCase(c.text, c.other), c.startsWith) << c.text << " / " << c.other;
  }
}

TEST(AppendHexByte, WritesTwoLowerCaseDigits) {
  std::string out = "x";
  for (const unsigned char byte : {0x00, 0x0F, 0xA5, 0xFF}) appendHexByte(out, byte);
  EXPECT_EQ(out, "x000fa5ff");
}

TEST(AfterLastSlash, KeepsTheLastPathElement) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/dev/sda", "sda"}, {"sda", "sda"}, {"/dev/", ""}, {"", ""}, {"/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(afterLastSlash(c.path), c.want) << c.path;
}

TEST(FirstNonBlankLine, SkipsBlankLinesAndTrims) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"\n  Smartctl open device failed  \nmore", "Smartctl open device failed"},
      {"one\r\ntwo", "one"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstNonBlankLine(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tolv
