// The one UTF-8 rule: what is well-formed, and how ill-formed bytes are
// replaced.

#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Each case: the bytes and their lossy decoding; the bytes are valid exactly
// when decoding changes nothing.
TEST(Utf8, ValidAndLossyTable) {
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  const std::string R = kReplacement;
  const Case cases[] = {
      {"", ""},
      {"plain ascii {\"t\":1}", "plain ascii {\"t\":1}"},
      {"caf\xC3\xA9 \xE2\x80\x9C\xE2\x80\x9D \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x9C\xE2\x80\x9D \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF"},          // BOM is still UTF-8
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF", R},
      {"a\xFF" "b", "a" + R + "b"},
      {"\x80", R},                              // lone continuation byte
      {"\xC3", R},                              // truncated
      {"\xE2\x80", R},                          // truncated: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xC0\xAF", R + R},                      // overlong "/": each byte
      {"\xC1\xBF", R + R},
      {"\xE0\x9F\xBF", R + R + R},              // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", R + R + R + R},      // overlong four-byte form
      {"\xED\xA0\x80", R + R + R},              // surrogate U+D800
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF5\x80\x80\x80", R + R + R + R},
      {"ok\xC3\x28", "ok" + R + "("},           // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_EQ(valid_utf8(c.bytes), c.bytes == c.lossy);
    EXPECT_TRUE(valid_utf8(lossy_utf8(c.bytes)));
  }
}

}  // namespace
}  // namespace quarn
