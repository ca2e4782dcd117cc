#pragma once
// Errors are values: an operation that can fail returns its result or a text
// meant for the user, shown unchanged wherever it ends up.

#include <expected>
#include <string>

namespace quarn {

template <class T>
using Result = std::expected<T, std::string>;

// Success or a message for the user.
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace quarn
