#pragma once
// The menu-bar icon: a glyph recoloured for the menu bar's appearance, with a status dot in its corner.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"

namespace orvanta::status_icon {

struct Dot {
  bool drawn = false;
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool dim_glyph = false;
};

// The dot (and glyph dimming) that shows a connection state.
Dot dot_for(ConnState state);

// Where the dot sits on a glyph of this width: its radius, centre (from the top-left corner) and the radius
// of the transparent ring cut around it.
struct DotGeometry {
  float radius = 0, cx = 0, cy = 0, ring = 0;
};
DotGeometry dot_geometry(uint32_t width);

// Recolours the glyph's alpha for the menu bar and draws the dot; returns width × height × 4 bytes.
std::vector<uint8_t> render_status_icon(std::span<const uint8_t> glyph_rgba, uint32_t width, uint32_t height,
                                        bool dark, const Dot& dot);

std::expected<platform::Image, std::string> decode_png(std::span<const uint8_t> png);

// The built-in glyphs, decoded once per process. A glyph that does not decode is a broken build.
const platform::Image& mark_glyph();
const platform::Image& hourglass_glyph();

// The tray image for a status: the glyph (hourglass while an action is pending) with its dot. Drawn each time
// (microseconds), as the tray is drawn only when what it shows changes: kept, the pictures of every status
// seen would stay the agent's own.
platform::Image icon_for(const IconKey& key);

}  // namespace orvanta::status_icon
