#pragma once
// The tray as an NSStatusItem in the menu bar: the glyph as an NSImage (a template image when the model says
// so, which the system tints itself), the title beside it in monospaced digits so a countdown does not
// jitter, the tooltip, and an NSMenu with the model's texts, enabled states and separators. Only what differs
// from what is shown is sent; a menu of the same shape is changed in place (it may be open while the tick
// updates it), another shape replaces it.
#include <optional>
#include <string>
#include <vector>

#include "platform/macos/objc.h"
#include "platform/shell.h"

namespace orvanta::platform::macos {

// What the status item takes from AppKit besides its classes.
struct AppKitConstants {
  objc::Id device_rgb = nullptr;  // NSDeviceRGBColorSpace
  objc::Id aqua = nullptr;        // NSAppearanceNameAqua
  objc::Id dark_aqua = nullptr;   // NSAppearanceNameDarkAqua
  double regular_weight = 0;      // NSFontWeightRegular
};

// The glyph for a menu bar of this appearance. The model's colours are final, but they follow the system-wide
// dark-mode setting, while the menu bar has an appearance of its own, which its status button reports and
// which need not match. The glyph's black or white pixels take the menu bar's shade; the coloured status dot
// keeps its colour.
Image tinted_for_menu_bar(const Image& image, bool dark);

// Whether an appearance is a dark one (DarkAqua rather than Aqua).
bool is_dark(const objc::Runtime& rt, const AppKitConstants& constants, objc::Id appearance);

class StatusItem {
 public:
  // The menu items send their action (orvantaMenuItemClicked:) to target.
  StatusItem(const objc::Runtime& rt, AppKitConstants constants, objc::Id target);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  Status show(const TrayModel& model);
  // The menu bar's appearance may have changed: a glyph with final colours is shaded for it again.
  void appearance_changed();
  // The id of the entry a menu item stands for; nothing for a separator or an item no longer shown.
  std::optional<std::string> item_id(objc::Id sender) const;

 private:
  void create();
  bool menu_bar_dark() const;
  Status show_image(const Image& image, bool is_template, bool dark);
  void show_menu(const std::vector<MenuEntry>& menu);

  const objc::Runtime& rt_;
  AppKitConstants constants_;
  objc::Id target_;
  objc::Ref item_;
  objc::Id button_ = nullptr;
  objc::Ref menu_;
  std::vector<objc::Id> menu_items_;  // held by menu_
  bool shown_ = false;
  TrayModel model_;
  bool dark_ = false;  // the appearance the glyph was shaded for
};

}  // namespace orvanta::platform::macos
