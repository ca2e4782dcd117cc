#pragma once
// Typed reads of one member of a JSON object, as the daemon's replies and
// events carry them. A member that is missing, of another type or out of
// range reads as absent. Pure: any thread.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quarn {

// `object`[key] as an unsigned integer that fits T. Integers only: a float
// such as 5.0 or 1e3 is not a port or a pid, and a negative number is absent.
template <class T>
std::optional<T> unsigned_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

// `object`[key] when it is a string; the pointer lives as long as `object`.
const std::string* string_field(const nlohmann::json& object, const char* key);

// `object`[key] when it is the boolean true.
bool true_field(const nlohmann::json& object, const char* key);

}  // namespace quarn
