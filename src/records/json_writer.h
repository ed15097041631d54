// The JSON writer behind every record the agent sends: compact output appended
// to one string, with the exact text forms the server compares byte for byte.
// A value that cannot be written sets the writer's error and writing goes on;
// a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace tolv {

struct JsonWriter {
  std::string out;
  std::optional<Error> error;  // the first value that could not be written
};

// A JSON string: \" \\ \b \f \n \r \t, other controls and < > & U+2028 U+2029
// as \u00xx-style escapes, each invalid UTF-8 byte as \ufffd, the rest raw.
void writeString(JsonWriter& writer, std::string_view text);
void writeUint(JsonWriter& writer, std::uint64_t value);
void writeInt(JsonWriter& writer, std::int64_t value);
// Shortest round-trip digits; plain notation for 0 and magnitudes in
// [1e-6, 1e21), else d.ddde±x. NaN and infinities set the error.
void writeDouble(JsonWriter& writer, double value);
void writeBool(JsonWriter& writer, bool value);
// An RFC 3339 UTC string; a year outside 0..9999 sets the error.
void writeTime(JsonWriter& writer, UtcTime time);
// null when absent.
void writeTime(JsonWriter& writer, const std::optional<UtcTime>& time);

}  // namespace tolv
