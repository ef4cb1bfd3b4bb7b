/*
 * Draws the tray icon as RGBA pixels from an embedded glyph and a coloured status dot. icon_for
 * picks the glyph and the dot from the key, and render_status_icon recolours the glyph first and
 * then lays the dot over it, an order the clear gap around the dot depends on. The glyphs are
 * decoded from PNG once and shared afterwards; the rendering itself keeps no state, so equal keys
 * give equal images.
 */
#include "app/status_icon.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvanta::embedded {
extern const std::uint8_t glyph_mark_png[];
extern const std::size_t glyph_mark_png_size;
extern const std::uint8_t glyph_hourglass_png[];
extern const std::size_t glyph_hourglass_png_size;
}  // namespace orvanta::embedded

namespace orvanta::status_icon {
namespace {

uint8_t clamp_byte(float v) {
  return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

// Only the glyph's alpha is used; its colours are replaced by white ink when dark is set, else
// black. Dimming scales alpha by 0.35, so 200 becomes 70.
void glyph_pass(std::span<const uint8_t> src, std::vector<uint8_t>& out, bool dark, bool dim) {
  const uint8_t ink = dark ? 255 : 0;
  const float g = dim ? 0.35f : 1.0f;
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    out[i] = out[i + 1] = out[i + 2] = ink;
    out[i + 3] = static_cast<uint8_t>(std::min(255.0f, std::round(g * static_cast<float>(src[i + 3]))));
  }
}

// Source-over blending with colours not premultiplied, hence the division by the resulting alpha.
// An opaque dot at coverage 0.5 over a clear pixel keeps the dot's exact colour and gets alpha
// 128.
void composite_dot_pixel(uint8_t* px, const Dot& dot, float coverage) {
  float a_s = std::min(static_cast<float>(dot.a) / 255.0f * coverage, 1.0f);
  float a_d = static_cast<float>(px[3]) / 255.0f;
  float a_o = a_s + (1.0f - a_s) * a_d;
  // Both layers are fully clear here, and dividing by a_o would be a division by zero.
  if (a_o <= 0.0f) {
    px[0] = px[1] = px[2] = px[3] = 0;
    return;
  }
  const uint8_t dot_rgb[3] = {dot.r, dot.g, dot.b};
  for (int c = 0; c < 3; ++c) {
    float v = (a_s * static_cast<float>(dot_rgb[c]) + (1.0f - a_s) * a_d * static_cast<float>(px[c])) / a_o;
    px[c] = clamp_byte(v);
  }
  px[3] = static_cast<uint8_t>(std::round(a_o * 255.0f));
}

void dot_pass(std::vector<uint8_t>& out, uint32_t width, uint32_t height, const Dot& dot) {
  const auto [r, cx, cy, ring] = dot_geometry(width);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Distances are measured from the pixel's centre, half a pixel in from its corner.
      float dx = static_cast<float>(x) + 0.5f - cx;
      float dy = static_cast<float>(y) + 0.5f - cy;
      float d = std::sqrt(dx * dx + dy * dy);
      if (d > ring) continue;
      uint8_t* px = &out[(static_cast<size_t>(y) * width + x) * 4];
      // Between r and ring the glyph is erased, which leaves a gap around the dot. This comes
      // before blending, so the dot's soft edge fades into the gap and not into the glyph.
      if (d > r) px[3] = 0;
      // Coverage falls from 1 to 0 over one pixel around the edge: with r = 7, a distance of 6.5
      // gives 1, 7 gives 0.5 and 7.5 gives 0.
      float coverage = std::clamp(r + 0.5f - d, 0.0f, 1.0f);
      if (coverage > 0.0f) composite_dot_pixel(px, dot, coverage);
    }
  }
}

// The PNGs are built into the program, so a failed decode ends the process; callers need no error
// path.
const platform::Image& decode_or_die(const std::uint8_t* data, std::size_t size) {
  auto image = decode_png({data, size});
  if (!image) {
    std::fprintf(stderr, "embedded tray PNG decodes: %s\n", image.error().c_str());
    std::abort();
  }
  return *new platform::Image(std::move(*image));  // lives for the rest of the process
}

}  // namespace

// Places the dot in the top right corner, in proportion to the width with minimums for small
// icons. Width 44 gives radius 7 and margin 2, so the centre is at (35, 9) and the ring reaches to
// about 8.98.
DotGeometry dot_geometry(uint32_t width) {
  const float w = static_cast<float>(width);
  const float r = std::max(std::round(0.16f * w), 2.0f);
  const float m = std::max(std::round(0.05f * w), 1.0f);
  return {.radius = r, .cx = w - r - m, .cy = r + m, .ring = std::max(0.045f * w, 1.0f) + r};
}

Dot dot_for(ConnState state) {
  switch (state) {
    case ConnState::Pairing:
      return {};
    case ConnState::Online:
      return {true, 52, 199, 89, 255, false};
    case ConnState::Reconnecting:
      return {true, 255, 159, 10, 255, false};
    case ConnState::Offline:
      return {true, 255, 59, 48, 255, true};
  }
  return {};
}

std::vector<uint8_t> render_status_icon(std::span<const uint8_t> glyph_rgba, uint32_t width, uint32_t height,
                                        bool dark, const Dot& dot) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 4, 0);
  // A glyph buffer too short for the given size yields a fully transparent image; glyph_pass would
  // otherwise read past its end.
  if (glyph_rgba.size() < out.size()) return out;
  glyph_pass(glyph_rgba, out, dark, dot.dim_glyph);
  if (dot.drawn) dot_pass(out, width, height, dot);
  return out;
}

std::expected<platform::Image, std::string> decode_png(std::span<const uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::unexpected(image.message);
  // Set between the two read calls: libpng then converts whatever the file holds to four bytes per
  // pixel, and PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  platform::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

const platform::Image& mark_glyph() {
  // A function-local static is initialised once, on first use, even when several threads call at
  // the same time.
  static const platform::Image& glyph =
      decode_or_die(embedded::glyph_mark_png, embedded::glyph_mark_png_size);
  return glyph;
}

const platform::Image& hourglass_glyph() {
  static const platform::Image& glyph =
      decode_or_die(embedded::glyph_hourglass_png, embedded::glyph_hourglass_png_size);
  return glyph;
}

}  // namespace orvanta::status_icon

namespace orvanta::status_icon {

platform::Image icon_for(const IconKey& key) {
  const platform::Image& glyph = key.pending_active ? hourglass_glyph() : mark_glyph();
  return platform::Image{glyph.width, glyph.height,
                         render_status_icon(glyph.rgba, glyph.width, glyph.height,
                                            key.appearance == Appearance::Dark, dot_for(key.state))};
}

}  // namespace orvanta::status_icon
