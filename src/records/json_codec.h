// The JSON form of the wire records: compact, exact to the byte on the way
// out; tolerant in the ways the server relies on on the way in. Failures are
// Errors naming the first fault. Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "util/error.h"

namespace tolv {

// Fails only for a non-finite double or a point in time outside years 0..9999.
std::expected<std::string, Error> encodeJson(const HeartbeatPayload& record);
std::expected<std::string, Error> encodeJson(const CurrentStatePayload& record);
std::expected<std::string, Error> encodeJson(const CertSyncRequest& record);

// Reads the first JSON value of body into record (which is reset to zero
// values first); whatever follows that value is ignored. Top-level null is
// success. On error the record's content is unspecified.
std::optional<Error> decodeJson(std::string_view body, HeartbeatResponse& record);
std::optional<Error> decodeJson(std::string_view body, CertSyncResponse& record);

}  // namespace tolv
