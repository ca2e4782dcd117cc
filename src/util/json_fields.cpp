/*
 * Each read first checks for an object and for a member of the wanted type, so any mismatch gives
 * null or false instead of an exception.
 */
#include "util/json_fields.hpp"

namespace quarn {

const std::string* string_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool true_field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace quarn
