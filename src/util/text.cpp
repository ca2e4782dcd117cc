/*
 * Trims and splits UTF-8 text at Unicode white space. Every scan decodes one code point at a time
 * through space_at and advances by its length, which is at least one byte even on ill-formed
 * input, so no loop stalls.
 */
#include "util/text.hpp"

#include "util/utf8.hpp"

namespace quarn {

namespace {

// Sets len even when decoding fails, so an ill-formed byte is stepped over as a non-space.
bool space_at(std::string_view text, std::size_t i, std::size_t& len) {
  Utf8Char d = decode_utf8(text, i);
  len = d.len;
  return d.ok && is_unicode_space(d.cp);
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_space_start(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && space_at(text, begin, len)) begin += len;
  return text.substr(begin);
}

std::string_view trim_space(std::string_view text) {
  text = trim_space_start(text);
  // Scan forward, remembering where the last non-space ended: a UTF-8
  // sequence cannot be decoded backwards reliably when it may be ill-formed.
  std::size_t end = 0, len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    // end stays 0 when every code point is space, which gives an empty view; for "ab " it ends at
    // 2.
    if (!space_at(text, i, len)) end = i + len;
  }
  return text.substr(0, end);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos, len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    bool space = space_at(text, i, len);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace quarn
