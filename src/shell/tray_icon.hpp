#pragma once
// The tray glyph for panels that do not recolour icons. The glyph comes as a
// template image: its alpha is the shape, its colour is meaningless (black).
// Linux tray hosts draw icons as they are, so a black glyph vanishes on a dark
// panel: the glyph is drawn light on a dark scheme, dark on a light one, and,
// when the scheme is not known, light with a dark outline, which reads on
// both. The glyph's shape and place are kept; the outline only adds pixels
// around it. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarn::shell {

// The desktop's colour scheme as the settings portal gives it
// ("org.freedesktop.appearance" "color-scheme": 0 no preference, 1 prefer
// dark, 2 prefer light).
enum class ColorScheme { Unknown, Dark, Light };
ColorScheme color_scheme_from_portal(std::optional<std::uint32_t> value);
// "dark", "light", "outline": the name of the icon drawn for a scheme.
std::string_view variant_name(ColorScheme scheme);

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct Rgba {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;  // width * height * 4
};

inline constexpr std::uint8_t kGlyphLight = 0xf2;  // the glyph on a dark panel
inline constexpr std::uint8_t kGlyphDark = 0x1a;   // the glyph on a light panel

// The template `glyph` drawn for `scheme`.
Rgba tray_glyph_for(const Rgba& glyph, ColorScheme scheme);

}  // namespace quarn::shell
