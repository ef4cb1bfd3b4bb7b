/*
 * Works out which status picture a block of pixels shows, then draws that picture again as an SVG
 * or as pixels. recognize compares the image with what status_icon makes and yields a
 * SymbolicIcon; symbolic_name, symbolic_svg and fallback_picture each take that value with an
 * appearance, so name, drawing and pixels agree. The SVG takes its paths from the embedded
 * drawings but its size and the dot's place from the raster glyph, so the two must share one
 * coordinate system. Nothing here keeps state between calls.
 */
#include "platform/gtk/tray_icons.h"

#include <fmt/format.h>

#include <string_view>

#include "app/status_icon.h"

namespace orvanta::embedded {
extern const std::uint8_t gtk_tray_mark_svg[];
extern const std::size_t gtk_tray_mark_svg_size;
extern const std::uint8_t gtk_tray_hourglass_svg[];
extern const std::size_t gtk_tray_hourglass_svg_size;
}  // namespace orvanta::embedded

namespace orvanta::platform::gtk {
namespace {

constexpr size_t kBytesPerPixel = 4;
// The drawings (icons/tray-*.svg, from scripts/draw-icons) hold their paths in one group of this fill.
constexpr std::string_view kGroupOpen = "<g fill=\"#000000\" fill-rule=\"evenodd\">";
constexpr std::string_view kGroupClose = "</g>";
constexpr float kOfflineOpacity = 0.35f;  // as the raster glyph is dimmed

// Pairing is left out because key_of uses it to stand for a picture without a dot.
constexpr ConnState kDotStates[] = {ConnState::Online, ConnState::Reconnecting, ConnState::Offline};

// The length comes from the embedded size, so the bytes need no terminating zero.
std::string_view drawing(TrayGlyph glyph) {
  using namespace embedded;
  return glyph == TrayGlyph::Hourglass
             ? std::string_view(reinterpret_cast<const char*>(gtk_tray_hourglass_svg),
                                gtk_tray_hourglass_svg_size)
             : std::string_view(reinterpret_cast<const char*>(gtk_tray_mark_svg), gtk_tray_mark_svg_size);
}

// The paths inside the drawing's group.
std::string_view glyph_paths(TrayGlyph glyph) {
  std::string_view svg = drawing(glyph);
  size_t open = svg.find(kGroupOpen);
  size_t close = svg.rfind(kGroupClose);
  // The opening tag has to match to the letter. A drawing whose group is written otherwise gives
  // an empty view, and symbolic_svg then writes a group without paths.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  open += kGroupOpen.size();
  return svg.substr(open, close - open);
}

const Image& glyph_image(TrayGlyph glyph) {
  return glyph == TrayGlyph::Hourglass ? status_icon::hourglass_glyph() : status_icon::mark_glyph();
}

// With no default case, the compiler can warn when a ConnState is added and not named here.
const char* state_word(ConnState state) {
  switch (state) {
    case ConnState::Online:
      return "online";
    case ConnState::Reconnecting:
      return "reconnecting";
    case ConnState::Offline:
      return "offline";
    case ConnState::Pairing:
      break;
  }
  return "pairing";
}

// The style classes GTK's symbolic icons give their theme's colours of these meanings.
const char* state_class(ConnState state) {
  switch (state) {
    case ConnState::Online:
      return "success";
    case ConnState::Reconnecting:
      return "warning";
    default:
      return "error";
  }
}

// Sizes are compared first because the loop indexes b by a's length. Byte 3 is the first pixel's
// alpha, and each step of four lands on the next one.
bool same_alpha(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return false;
  for (size_t i = 3; i < a.rgba.size(); i += kBytesPerPixel)
    if (a.rgba[i] != b.rgba[i]) return false;
  return true;
}

// No dot becomes Pairing: the plain mark on dark gives {false, Pairing, Dark}.
IconKey key_of(const SymbolicIcon& icon, bool dark) {
  return {icon.glyph == TrayGlyph::Hourglass, icon.dot.value_or(ConnState::Pairing),
          dark ? Appearance::Dark : Appearance::Light};
}

}  // namespace

std::optional<SymbolicIcon> recognize(const Image& image, bool is_template) {
  for (TrayGlyph glyph : {TrayGlyph::Mark, TrayGlyph::Hourglass}) {
    // A template image is drawn by its alpha alone.
    if (is_template) {
      if (same_alpha(image, glyph_image(glyph))) return SymbolicIcon{glyph, std::nullopt};
      continue;
    }
    // The result does not say which appearance matched; the later calls are told the appearance
    // separately. Two glyphs, two appearances and four dot choices (none or three states) make
    // sixteen comparisons at most.
    for (bool dark : {false, true}) {
      if (image == status_icon::icon_for(key_of({glyph, std::nullopt}, dark))) return SymbolicIcon{glyph, {}};
      for (ConnState state : kDotStates)
        if (image == status_icon::icon_for(key_of({glyph, state}, dark))) return SymbolicIcon{glyph, state};
    }
  }
  return std::nullopt;
}

// Between the fixed ends, a mark with an online dot on dark reads mark-online-dark, and without
// the dot mark-dark.
std::string symbolic_name(const SymbolicIcon& icon, bool dark) {
  return fmt::format("orvanta-{}{}{}-{}-symbolic", icon.glyph == TrayGlyph::Hourglass ? "hourglass" : "mark",
                     icon.dot ? "-" : "", icon.dot ? state_word(*icon.dot) : "", dark ? "dark" : "light");
}

std::string symbolic_svg(const SymbolicIcon& icon, bool dark) {
  const Image& glyph = glyph_image(icon.glyph);
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\">\n",
      glyph.width, glyph.height);
  // The code below reads *icon.dot whenever drawn is set, so a default Dot must have drawn false.
  const auto dot = icon.dot ? status_icon::dot_for(*icon.dot) : status_icon::Dot{};
  out += fmt::format("<g fill=\"{}\" fill-rule=\"evenodd\"{}>", dark ? "#ffffff" : "#000000",
                     dot.dim_glyph ? fmt::format(" opacity=\"{}\"", kOfflineOpacity) : "");
  out += glyph_paths(icon.glyph);
  out += "</g>\n";
  if (dot.drawn) {
    const auto at = status_icon::dot_geometry(glyph.width);
    // Each colour byte takes two hex digits, padded with a zero: 10 is written 0a, which keeps the
    // colour six digits long.
    out += fmt::format("<circle class=\"{}\" cx=\"{}\" cy=\"{}\" r=\"{}\" fill=\"#{:02x}{:02x}{:02x}\"/>\n",
                       state_class(*icon.dot), at.cx, at.cy, at.radius, dot.r, dot.g, dot.b);
  }
  return out + "</svg>\n";
}

Image fallback_picture(const SymbolicIcon& icon, bool dark) {
  if (icon.dot) return status_icon::icon_for(key_of(icon, dark));
  // The plain glyph in the ink for the appearance.
  Image out = glyph_image(icon.glyph);
  // Only the three colour bytes are overwritten; alpha stays and carries the glyph's shape.
  const uint8_t ink = dark ? 255 : 0;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += kBytesPerPixel)
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = ink;
  return out;
}

// Moves alpha from the end of each pixel to its front: 10 20 30 255 becomes 255 10 20 30. Working
// byte by byte gives the same order whatever the machine's endianness.
std::vector<uint8_t> argb32(const Image& image) {
  std::vector<uint8_t> out(image.rgba.size());
  for (size_t i = 0; i + 3 < image.rgba.size(); i += kBytesPerPixel) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

}  // namespace orvanta::platform::gtk
