/*
 * Recolours a template tray glyph so it reads on the desktop's panel. color_scheme_from_portal
 * turns the portal's value into a scheme, and variant_name names it. tray_glyph_for then either
 * paints every pixel one grey, keeping alpha, or builds outline coverage with spread and
 * composites the light glyph over a dark halo.
 */
#include "shell/tray_icon.hpp"

#include <algorithm>
#include <cmath>

namespace quarn::shell {

// A missing value and 0 (no preference) both fall through to Unknown, as does any other number.
ColorScheme color_scheme_from_portal(std::optional<std::uint32_t> value) {
  if (value == 1u) return ColorScheme::Dark;
  if (value == 2u) return ColorScheme::Light;
  return ColorScheme::Unknown;
}

std::string_view variant_name(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::Dark:
      return "dark";
    case ColorScheme::Light:
      return "light";
    case ColorScheme::Unknown:
      break;
  }
  return "outline";
}

namespace {

// The outline's coverage at each pixel: the glyph's alpha spread over a disc
// of radius 2 px (anti-aliased at its rim), so the outline is about 2 px wide.
std::vector<float> spread(const Rgba& g) {
  constexpr float kRadius = 2.0f;
  // The search window must reach the disc's soft rim: ceil(2.5) gives r = 3, a 7×7 neighbourhood.
  const int r = static_cast<int>(std::ceil(kRadius + 0.5f));
  std::vector<float> out(static_cast<std::size_t>(g.width) * g.height, 0.0f);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      float best = 0;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
          int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= g.width || sy >= g.height) continue;
          float a = g.px[(static_cast<std::size_t>(sy) * g.width + sx) * 4 + 3] / 255.0f;
          float d = std::hypot(static_cast<float>(dx), static_cast<float>(dy));
          // Full weight up to 1.5 px away, 0.5 at 2 px, zero from 2.5 px, so (dx, dy) = (3, 0)
          // adds nothing; the maximum, not a sum, keeps coverage within 0..1.
          float w = std::clamp(kRadius + 0.5f - d, 0.0f, 1.0f);
          best = std::max(best, a * w);
        }
      out[static_cast<std::size_t>(y) * g.width + x] = best;
    }
  return out;
}

}  // namespace

Rgba tray_glyph_for(const Rgba& glyph, ColorScheme scheme) {
  Rgba out = glyph;
  const std::size_t n = static_cast<std::size_t>(glyph.width) * glyph.height;
  // A pixel buffer shorter than width × height × 4 is returned as an unchanged copy.
  if (glyph.px.size() < n * 4) return out;
  if (scheme != ColorScheme::Unknown) {
    // A dark scheme gets the light grey and a light scheme the dark grey; alpha stays as the
    // shape.
    std::uint8_t c = scheme == ColorScheme::Dark ? kGlyphLight : kGlyphDark;
    for (std::size_t i = 0; i < n; ++i) out.px[i * 4] = out.px[i * 4 + 1] = out.px[i * 4 + 2] = c;
    return out;
  }
  // A light glyph over a dark outline: "over" compositing of the two layers.
  auto halo = spread(glyph);
  for (std::size_t i = 0; i < n; ++i) {
    float ga = glyph.px[i * 4 + 3] / 255.0f;
    float oa = halo[i];
    // For example, a pixel with ga = 0 and halo 1 gives alpha 1 in the dark grey, while ga = 1
    // gives the light grey whatever the halo.
    float a = ga + oa * (1 - ga);
    float c = a > 0 ? (kGlyphLight * ga + kGlyphDark * oa * (1 - ga)) / a : 0;
    auto v = static_cast<std::uint8_t>(std::lround(c));
    out.px[i * 4] = out.px[i * 4 + 1] = out.px[i * 4 + 2] = v;
    out.px[i * 4 + 3] = static_cast<std::uint8_t>(std::lround(a * 255));
  }
  return out;
}

}  // namespace quarn::shell
