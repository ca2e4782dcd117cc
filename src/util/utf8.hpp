#pragma once
// UTF-8 checks for text that other programs print or leave in files.
// Pure functions: no state, any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

// One code point decoded at a position: the length of the well-formed
// sequence, or the length of its maximal ill-formed start (at least 1) with
// `ok` false and `cp` U+FFFD.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool ok;
};
// `at` must be below `bytes.size()`.
Utf8Char decode_utf8(std::string_view bytes, std::size_t at);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed part, as the usual lossy decoders do.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quarn
