// The one JSON reader of the agent: a pull reader over a text in memory, used
// by the server's answers and by the lsblk device tree. Values are decoded
// straight into record fields; numbers stay text until a field parses them.
// The first fault stops the reader and is kept in it; nesting deeper than
// 512 levels is one. A reader belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolv {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonReader {
  std::string_view input;
  std::size_t pos = 0;
  int depth = 0;
  std::string key{};            // the member name read last
  std::optional<Error> error{};  // the first failure; every call fails after it
};

// All functions below return false once reader.error is set.

// The kind of the next value, after white space; nothing is consumed.
bool peekKind(JsonReader& reader, JsonKind& kind);
// Appends the decoded text: escapes resolved (a lone surrogate becomes
// U+FFFD) and every invalid UTF-8 byte replaced by U+FFFD.
bool readString(JsonReader& reader, std::string& text);
// Reads and checks one value of any kind, keeping nothing.
bool skipValue(JsonReader& reader);
// True when only white space is left.
bool atEnd(JsonReader& reader);
// Sets the error (unless one is set already) and returns false.
bool failJson(JsonReader& reader, std::string message);

// For forEachMember and forEachElement.
bool openContainer(JsonReader& reader, char open);
bool nextItem(JsonReader& reader, char close, bool first, bool& more);
bool readMemberKey(JsonReader& reader);

// Reads the container opened by open and closed by close at the reader's
// position, calling onItem(reader) to consume each value; in an object the
// member's decoded name is in reader.key first.
template <typename OnItem>
bool forEachItem(JsonReader& reader, char open, char close, OnItem&& onItem) {
  if (!openContainer(reader, open)) return false;
  for (bool first = true;; first = false) {
    bool more = false;
    if (!nextItem(reader, close, first, more)) return false;
    if (!more) return true;
    if ((open == '{' && !readMemberKey(reader)) || !onItem(reader)) return false;
  }
}

// Reads the object at the reader's position. For each member, reader.key
// holds its decoded name and onMember(reader) must consume its value.
template <typename OnMember>
bool forEachMember(JsonReader& reader, OnMember&& onMember) {
  return forEachItem(reader, '{', '}', onMember);
}

// Reads the array at the reader's position; onElement(reader) must consume
// each element.
template <typename OnElement>
bool forEachElement(JsonReader& reader, OnElement&& onElement) {
  return forEachItem(reader, '[', ']', onElement);
}

// Decoding into typed fields. A null value gives the field's zero value; a
// value of another kind than the field's is an error naming the field.

// present is false when a null was read (and consumed) instead.
bool expectKindOrNull(JsonReader& reader, std::string_view field, JsonKind want, bool& present);

bool decodeText(JsonReader& reader, std::string_view field, std::string& text);
bool decodeBool(JsonReader& reader, std::string_view field, bool& value);
// Plain decimal digits within 0..2^64-1: no sign, fraction or exponent.
bool decodeUint64(JsonReader& reader, std::string_view field, std::uint64_t& value);

// The index in keys of the name: exact match first, then a case-insensitive
// one (Unicode simple folding, which for ASCII keys also lets U+212A stand
// for k and U+017F for s); -1 when nothing matches.
int matchKey(std::string_view name, std::span<const std::string_view> keys);

// Calls onKey(index) for each member whose name matches keys[index], in
// member order, so a later duplicate wins; other members are skipped.
template <typename OnKey>
bool decodeObject(JsonReader& reader, std::string_view field, std::span<const std::string_view> keys,
                  OnKey&& onKey) {
  bool present = false;
  if (!expectKindOrNull(reader, field, JsonKind::Object, present)) return false;
  return !present || forEachMember(reader, [&](JsonReader& r) {
    const int index = matchKey(r.key, keys);
    return index < 0 ? skipValue(r) : onKey(static_cast<std::size_t>(index));
  });
}

// Replaces items with the array's elements, each filled by
// decodeElement(reader, element) from a zero value; null gives no items.
template <typename T, typename DecodeElement>
bool decodeList(JsonReader& reader, std::string_view field, std::vector<T>& items, DecodeElement&& decodeElement) {
  items.clear();
  bool present = false;
  if (!expectKindOrNull(reader, field, JsonKind::Array, present)) return false;
  return !present ||
         forEachElement(reader, [&](JsonReader& r) { return decodeElement(r, items.emplace_back()); });
}

// As above, with null giving an absent list.
template <typename T, typename DecodeElement>
bool decodeList(JsonReader& reader, std::string_view field, std::optional<std::vector<T>>& items,
                DecodeElement&& decodeElement) {
  items.reset();
  bool present = false;
  if (!expectKindOrNull(reader, field, JsonKind::Array, present)) return false;
  return !present || decodeList(reader, field, items.emplace(), decodeElement);
}

}  // namespace tolv
