// The one trim: Unicode white space around UTF-8 text, and words between it.

#include "util/text.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

// One input row drives all three functions: trim_space strips white space from both ends,
// trim_space_start only from the front, and split_words returns the runs between white space. The
// rows show \v and \f count as white space but \x1C does not, and bytes that are not well-formed
// UTF-8 never count as space.
TEST(Text, TrimAndWordsTable) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string trimmed_start;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", "", "", {}},
      {"   ", "", "", {}},
      {" \t\n x y \r\n", "x y", "x y \r\n", {"x", "y"}},
      {"b7\n", "b7", "b7\n", {"b7"}},
      {"\v\fb7\x1C", "b7\x1C", "b7\x1C", {"b7\x1C"}},            // only White_Space counts
      {"\xE3\x80\x80x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", {"x"}},  // U+3000, U+2028
      {"\xC2\xA0" "a\xC2\x85" "b\xC2\xA0", "a\xC2\x85" "b", "a\xC2\x85" "b\xC2\xA0", {"a", "b"}},
      {"\xFF ", "\xFF", "\xFF ", {"\xFF"}},                        // not UTF-8: never space
      {"\xE2\x80 x", "\xE2\x80 x", "\xE2\x80 x", {"\xE2\x80", "x"}},
      {"node  /q/cli.mjs\tstart", "node  /q/cli.mjs\tstart", "node  /q/cli.mjs\tstart",
       {"node", "/q/cli.mjs", "start"}},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the escaped input, since several inputs consist of invisible
    // bytes.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(trim_space(c.text), c.trimmed);
    EXPECT_EQ(trim_space_start(c.text), c.trimmed_start);
    std::vector<std::string> words;
    // Each word is copied into a std::string so the result can be compared as a whole with the
    // expected vector.
    for (auto w : split_words(c.text)) words.emplace_back(w);
    EXPECT_EQ(words, c.words);
  }
}

}  // namespace
}  // namespace quarn
