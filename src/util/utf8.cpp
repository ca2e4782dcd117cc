/*
 * Decodes UTF-8 one code point at a time, with second-byte bounds chosen by the lead byte;
 * valid_utf8 and lossy_utf8 both step through the text by each decoded length.
 */
#include "util/utf8.hpp"

namespace quarn {

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  // Only the second byte's range depends on the lead byte; later continuation bytes are always
  // 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and leads above 0xF4 are each
    // one bad byte.
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // "\xE0\x80" fails at k=1, so only the lead byte is consumed and 0x80 is decoded again as a
    // bad byte of its own.
    if (d < l || d > h) return {0xFFFD, k, false};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need, true};
}

bool valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char d = decode_utf8(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char d = decode_utf8(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

}  // namespace quarn
