// Typed reads of a member of a JSON object: wrong types and ranges read as
// absent.

#include "util/json_fields.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using nlohmann::json;

// Each JSON text is read once as a 16-bit number, once as a 32-bit number, once as a string and
// once as a flag, all from fixed member names.
TEST(JsonFields, Table) {
  // `port` and `pid` both read member "v", so one row shows a value that fits 32 bits but not 16,
  // such as 65536.
  struct Case {
    const char* object;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> name;
    bool ok;
  };
  // Only unsigned JSON integers inside the target range are read. -1, 5.0 and 1e3 are absent,
  // because the parser keeps 5.0 and 1e3 as floating-point numbers. Strings are never converted.
  // true_field answers true only for JSON true, and a root that is not an object gives absent for
  // every reader.
  const Case cases[] = {
      {R"({"v":8080,"name":"n","ok":true})", 8080, 8080u, "n", true},
      {R"({"v":0})", 0, 0u, std::nullopt, false},
      {R"({"v":65535})", 65535, 65535u, std::nullopt, false},
      {R"({"v":65536})", std::nullopt, 65536u, std::nullopt, false},
      {R"({"v":4294967295})", std::nullopt, 4294967295u, std::nullopt, false},
      {R"({"v":4294967296})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"v":-1})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"v":5.0})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"v":1e3})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"v":"80","name":"","ok":"true"})", std::nullopt, std::nullopt, "", false},
      {R"({"v":null,"name":null,"ok":1})", std::nullopt, std::nullopt, std::nullopt, false},
      {R"({"name":"x","ok":false})", std::nullopt, std::nullopt, "x", false},
      {R"([{"v":1,"name":"n","ok":true}])", std::nullopt, std::nullopt, std::nullopt, false},
      {R"("v")", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    json object = json::parse(c.object);
    EXPECT_EQ(unsigned_field<std::uint16_t>(object, "v"), c.port);
    EXPECT_EQ(unsigned_field<std::uint32_t>(object, "v"), c.pid);
    // string_field returns a pointer, which is null when the member is missing or not a string.
    // Converting it to an optional lets "" be told apart from absent.
    const std::string* name = string_field(object, "name");
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name);
    EXPECT_EQ(true_field(object, "ok"), c.ok);
  }
}

}  // namespace
}  // namespace quarn
