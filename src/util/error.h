// The one error type: a message, wrapped with context on its way up. Returned
// as std::expected<T, Error> or std::optional<Error>; nothing here throws.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/text.h"

namespace tolv {

struct Error {
  std::string message;
};

// "context: cause", keeping the cause's message as the tail of the new one.
inline Error wrapError(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return Error{std::move(message)};
}

// A failed system call on something, worded one way for every OS call of
// the agent: "op subject: cause", the cause being the system's text for
// errno err started lower-case, so it reads as one sentence inside a log
// line ("open /etc/x: permission denied", "exec smartctl: no such file or
// directory").
inline Error errnoError(std::string_view op, std::string_view subject, int err) {
  std::string cause = std::generic_category().message(err);
  if (!cause.empty()) cause[0] = asciiLower(cause[0]);
  std::string message(op);
  message += ' ';
  message += subject;
  message += ": ";
  message += cause;
  return Error{std::move(message)};
}

}  // namespace tolv
