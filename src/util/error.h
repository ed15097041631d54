// The one error type: a message, wrapped with context on its way up. Returned
// as std::expected<T, Error> or std::optional<Error>; nothing here throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>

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

}  // namespace tolv
