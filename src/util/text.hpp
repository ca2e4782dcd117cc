#pragma once
// Text helpers for what other programs print or leave in files: white space
// is Unicode white space, decoded from UTF-8. Pure functions: no state, any
// thread.

#include <string_view>
#include <vector>

namespace quarn {

// Whether `c` is Unicode white space (White_Space property).
bool is_unicode_space(char32_t c);

// `text` (UTF-8) without leading and trailing white space. Bytes that are
// not UTF-8 are never white space.
std::string_view trim_space(std::string_view text);

// `text` without leading white space.
std::string_view trim_space_start(std::string_view text);

// The words of `text`, split at runs of white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace quarn
