#pragma once
// The status pictures as symbolic icons, which a panel recolours to its own text colour (the GTK hosts: Xfce,
// Budgie, GNOME's AppIndicator extension, waybar): an SVG per picture in the item's icon directory, named
// "…-symbolic". The SVG's own colours suit the desktop's light or dark preference, for hosts that draw it as
// it is; hosts that cannot read the file get the same picture as pixels (the item's IconPixmap). The agent
// hands the shell pixels; the shell knows the sixteen pictures the agent draws and names the one it got.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/shell.h"

namespace orvanta::platform::gtk {

enum class TrayGlyph { Mark, Hourglass };

struct SymbolicIcon {
  TrayGlyph glyph = TrayGlyph::Mark;
  std::optional<ConnState> dot;  // none: the plain glyph (as at start-up, and while pairing)
  bool operator==(const SymbolicIcon&) const = default;
};

// Which of the agent's pictures this is: a glyph as a template image, or a status picture in either
// appearance; nothing for any other image.
std::optional<SymbolicIcon> recognize(const Image& image, bool is_template);
// A name for each picture and appearance: panels cache icons by name.
std::string symbolic_name(const SymbolicIcon& icon, bool dark);
// The SVG: the glyph in the ink for the appearance (white on dark, black on light), dimmed while offline,
// and the dot in its state's colour with the class a recolouring host maps to its theme's colour of that
// meaning (success, warning, error).
std::string symbolic_svg(const SymbolicIcon& icon, bool dark);
// The same picture as pixels, for the appearance.
Image fallback_picture(const SymbolicIcon& icon, bool dark);
// An image as IconPixmap carries it: ARGB32 in network byte order.
std::vector<uint8_t> argb32(const Image& image);

}  // namespace orvanta::platform::gtk
