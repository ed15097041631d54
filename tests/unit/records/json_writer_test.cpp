// The exact bytes of each kind of value the agent sends: the server compares
// them as text, so every escape and number form is pinned down here.
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tolv {
namespace {

using namespace std::string_view_literals;

TEST(JsonWriter, EscapesText) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"plain / text ~", R"("plain / text ~")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1b\x1f"sv, R"("\u0000\u0001\u001b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A, a neighbour, stays raw
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},             // cut-off sequence: one per byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},             // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"x\ty<z\xff", R"("x\ty\u003cz\ufffd")"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    writeString(writer, c.in);
    EXPECT_EQ(writer.out, c.want) << c.in;
    EXPECT_FALSE(writer.error);
  }
}

TEST(JsonWriter, WritesDoublesInShortestForm) {
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {25.0, "25"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {12.5, "12.5"},
      {33.333333333333336, "33.333333333333336"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1.2e-5, "0.000012"},
      {0.000123, "0.000123"},
      {9.99999e-7, "9.99999e-7"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.25e22, "1.25e+22"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    JsonWriter writer;
    writeDouble(writer, c.in);
    EXPECT_EQ(writer.out, c.want) << c.want;
    EXPECT_FALSE(writer.error);
  }
}

TEST(JsonWriter, RefusesNonFiniteDoubles) {
  for (const double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    JsonWriter writer;
    writeDouble(writer, value);
    ASSERT_TRUE(writer.error);
    EXPECT_TRUE(writer.error->message.starts_with("json: unsupported value")) << writer.error->message;
  }
}

TEST(JsonWriter, WritesIntegersInFull) {
  JsonWriter writer;
  writeUint(writer, std::numeric_limits<std::uint64_t>::max());
  writer.out += ',';
  writeUint(writer, 0);
  writer.out += ',';
  writeInt(writer, std::numeric_limits<std::int64_t>::min());
  writer.out += ',';
  writeInt(writer, -40);
  EXPECT_EQ(writer.out, "18446744073709551615,0,-9223372036854775808,-40");
}

TEST(JsonWriter, WritesTimesAsQuotedTextOrNull) {
  JsonWriter writer;
  writeTime(writer, UtcTime{1709622489, 120000000});
  writer.out += ',';
  writeTime(writer, std::optional<UtcTime>{});
  EXPECT_EQ(writer.out, R"("2024-03-05T07:08:09.12Z",null)");
  EXPECT_FALSE(writer.error);

  writeTime(writer, UtcTime{253402300800, 0});
  ASSERT_TRUE(writer.error);
  EXPECT_EQ(writer.error->message, "json: time out of range (years 0..9999)");
}

}  // namespace
}  // namespace tolv
