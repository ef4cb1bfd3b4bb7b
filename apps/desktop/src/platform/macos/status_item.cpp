/*
 * Shows the agent's tray model as one item in the menu bar and maps a clicked menu item back to
 * its id. show() makes the item on first use, then compares the new model with model_, the last
 * one shown, and sends AppKit only the differences. appearance_changed() redraws the icon from
 * that stored model. menu_items_ and model_.menu run in parallel, and an entry's index is also its
 * menu item's tag, which is how item_id() finds it.
 */
#include "platform/macos/status_item.h"

#include <cstring>

#include "platform/macos/messages.h"

namespace orvanta::platform::macos {
namespace {

using objc::Id;

// NSVariableStatusItemLength: as wide as the image and title need.
constexpr double kVariableLength = -1.0;
// NSImageOnly and NSImageLeft (an NSCellImagePosition): the title, when there is one, right of the glyph.
constexpr unsigned long kImageOnly = 1;
constexpr unsigned long kImageLeft = 2;
// NSBitmapFormatAlphaNonpremultiplied: the model's pixels are straight RGBA.
constexpr unsigned long kAlphaNonpremultiplied = 1 << 1;
constexpr long kBitsPerSample = 8;
constexpr long kSamplesPerPixel = 4;
// The glyphs are drawn at double resolution: 44 pixels make a 22-point icon.
constexpr double kPixelsPerPoint = 2.0;
constexpr uint8_t kWhite = 255;

// Guards the memcpy in show_image(): a 44 by 44 image must hold exactly 44 * 44 * 4 = 7744 bytes.
// The size_t comes first so that the product is computed in the wider type.
bool has_pixels(const Image& image) {
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == size_t{image.width} * image.height * kSamplesPerPixel;
}

// Compares only the order, separators and ids. Texts and enabled states may differ, since
// show_menu() can change those in place.
bool same_shape(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].separator != b[i].separator || a[i].id != b[i].id) return false;
  return true;
}

}  // namespace

// Recolours only pure black and pure white pixels and leaves alpha alone, so soft edges stay soft.
// On a dark bar (0, 0, 0, 128) becomes (255, 255, 255, 128), while a red (200, 30, 30, 255) keeps
// its colour.
Image tinted_for_menu_bar(const Image& image, bool dark) {
  Image out = image;
  uint8_t shade = dark ? kWhite : 0;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += kSamplesPerPixel) {
    uint8_t r = out.rgba[i], g = out.rgba[i + 1], b = out.rgba[i + 2];
    bool glyph = r == g && g == b && (r == 0 || r == kWhite);
    if (glyph) out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  }
  return out;
}

bool is_dark(const objc::Runtime& rt, const AppKitConstants& constants, Id appearance) {
  if (!appearance || !constants.aqua || !constants.dark_aqua) return false;
  const Id names[] = {constants.aqua, constants.dark_aqua};
  // Asks which of the two names fits best, so that variants such as the vibrant or high-contrast
  // appearances also come out as light or dark. No match counts as light.
  Id best = rt.send(msg::appearance_best_match, appearance, rt.call(msg::array_with_objects, names, 2UL));
  return best && rt.send(msg::string_equals, best, constants.dark_aqua) != objc::kNo;
}

StatusItem::StatusItem(const objc::Runtime& rt, AppKitConstants constants, Id target)
    : rt_(rt), constants_(constants), target_(target) {}

StatusItem::~StatusItem() {
  // Before the first show() there is no item to take out of the bar.
  if (!item_) return;
  objc::Pool pool(rt_);
  rt_.send(msg::status_bar_remove, rt_.call(msg::status_bar_system), item_.get());
}

void StatusItem::create() {
  Id bar = rt_.call(msg::status_bar_system);
  // The status bar does not keep the item alive: we do.
  item_ = objc::Ref(&rt_, rt_.send(msg::object_retain, rt_.send(msg::status_bar_item, bar, kVariableLength)));
  // The button belongs to the status item and is not retained here, so it is valid only as long as
  // item_ is.
  button_ = rt_.send(msg::status_item_button, item_.get());
  // A size of 0 asks for the standard menu bar font size. Digits of equal width keep the item from
  // changing width as a number in the title counts.
  double size = rt_.send(msg::font_point_size, rt_.call(msg::font_menu_bar, 0.0));
  rt_.send(msg::control_set_font, button_,
           rt_.call(msg::font_monospaced_digits, size, constants_.regular_weight));
  rt_.send(msg::button_set_image_position, button_, kImageOnly);
}

bool StatusItem::menu_bar_dark() const {
  return button_ && is_dark(rt_, constants_, rt_.send(msg::view_effective_appearance, button_));
}

Status StatusItem::show(const TrayModel& model) {
  if (!has_pixels(model.image)) return std::unexpected("tray image has no pixels");
  objc::Pool pool(rt_);
  if (!item_) create();
  if (!button_) return std::unexpected("the status item has no button");
  bool dark = menu_bar_dark();
  // shown_ decides this, not item_: a call that failed after create() leaves an item with nothing
  // drawn, and the next call must send everything.
  bool first = !shown_;
  // A change between light and dark matters only for images that are not templates, because AppKit
  // tints templates itself.
  if (first || model.image != model_.image || model.image_is_template != model_.image_is_template ||
      (!model.image_is_template && dark != dark_)) {
    if (auto shown = show_image(model.image, model.image_is_template, dark); !shown) return shown;
  }
  if (first || model.tooltip != model_.tooltip)
    rt_.send(msg::view_set_tool_tip, button_, rt_.string(model.tooltip));
  if (first || model.title != model_.title) {
    std::string title = model.title.value_or("");
    rt_.send(msg::button_set_title, button_, rt_.string(title));
    rt_.send(msg::button_set_image_position, button_, title.empty() ? kImageOnly : kImageLeft);
  }
  // Must run before model_ is replaced, since it compares with the old menu. An image failure
  // returns earlier and keeps the old model, so the next call sees the difference again.
  show_menu(model.menu);
  model_ = model;
  shown_ = true;
  return {};
}

void StatusItem::appearance_changed() {
  if (!shown_ || model_.image_is_template) return;
  objc::Pool pool(rt_);
  bool dark = menu_bar_dark();
  if (dark != dark_) (void)show_image(model_.image, false, dark);
}

Status StatusItem::show_image(const Image& model_image, bool is_template, bool dark) {
  Image image = is_template ? model_image : tinted_for_menu_bar(model_image, dark);
  auto width = static_cast<long>(image.width), height = static_cast<long>(image.height);
  // With null planes the representation allocates its own pixel memory, filled below. Rows are set
  // to width * 4 bytes without padding, 176 for 44 pixels, so a single memcpy lines up with the
  // model's rows.
  Id rep = rt_.send(msg::bitmap_init, rt_.send(msg::object_alloc, rt_.cls("NSBitmapImageRep")),
                    static_cast<unsigned char**>(nullptr), width, height, kBitsPerSample, kSamplesPerPixel,
                    objc::kYes, objc::kNo, constants_.device_rgb, kAlphaNonpremultiplied,
                    width * kSamplesPerPixel, kBitsPerSample * kSamplesPerPixel);
  objc::Ref rep_ref(&rt_, rep);
  unsigned char* pixels = rep ? rt_.send(msg::bitmap_data, rep) : nullptr;
  if (!pixels) return std::unexpected("cannot make the tray image");
  std::memcpy(pixels, image.rgba.data(), image.rgba.size());
  objc::Size points{image.width / kPixelsPerPoint, image.height / kPixelsPerPoint};
  rt_.send(msg::image_rep_set_size, rep, points);
  objc::Ref ns_image(
      &rt_, rt_.send(msg::image_init_with_size, rt_.send(msg::object_alloc, rt_.cls("NSImage")), points));
  rt_.send(msg::image_add_representation, ns_image.get(), rep);
  rt_.send(msg::image_set_template, ns_image.get(), is_template ? objc::kYes : objc::kNo);
  rt_.send(msg::button_set_image, button_, ns_image.get());
  // Recorded only once the image is in place, so after a failure the next appearance change tries
  // again.
  dark_ = dark;
  return {};
}

void StatusItem::show_menu(const std::vector<MenuEntry>& menu) {
  // With the same shape the NSMenu and its items are kept and only texts and states change, so a
  // menu the user has open is not replaced.
  if (shown_ && menu_ && same_shape(menu, model_.menu)) {
    for (size_t i = 0; i < menu.size(); ++i) {
      if (menu[i].separator) continue;
      if (menu[i].text != model_.menu[i].text)
        rt_.send(msg::menu_item_set_title, menu_items_[i], rt_.string(menu[i].text));
      if (menu[i].enabled != model_.menu[i].enabled)
        rt_.send(msg::menu_item_set_enabled, menu_items_[i], menu[i].enabled ? objc::kYes : objc::kNo);
    }
    return;
  }
  objc::Ref ns_menu(&rt_,
                    rt_.send(msg::menu_init, rt_.send(msg::object_alloc, rt_.cls("NSMenu")), rt_.string("")));
  // The model decides what is enabled, not AppKit's validation.
  rt_.send(msg::menu_set_autoenables, ns_menu.get(), objc::kNo);
  std::vector<Id> items;
  for (size_t i = 0; i < menu.size(); ++i) {
    const MenuEntry& entry = menu[i];
    if (entry.separator) {
      Id separator = rt_.call(msg::menu_item_separator);
      rt_.send(msg::menu_add_item, ns_menu.get(), separator);
      // Separators take a slot too, which keeps index, tag and model entry equal: in Settings,
      // separator, Quit, the last has tag 2.
      items.push_back(separator);
      continue;
    }
    objc::Ref item(
        &rt_, rt_.send(msg::menu_item_init, rt_.send(msg::object_alloc, rt_.cls("NSMenuItem")),
                       rt_.string(entry.text), rt_.sel(method::menu_item_clicked.selector), rt_.string("")));
    rt_.send(msg::menu_item_set_target, item.get(), target_);
    rt_.send(msg::menu_item_set_tag, item.get(), static_cast<long>(i));
    rt_.send(msg::menu_item_set_enabled, item.get(), entry.enabled ? objc::kYes : objc::kNo);
    rt_.send(msg::menu_add_item, ns_menu.get(), item.get());
    items.push_back(item.get());
  }
  rt_.send(msg::status_item_set_menu, item_.get(), ns_menu.get());
  // The pointers in menu_items_ are not retained; the menu keeps the items alive, so both members
  // are replaced together.
  menu_ = std::move(ns_menu);
  menu_items_ = std::move(items);
}

std::optional<std::string> StatusItem::item_id(Id sender) const {
  if (!sender) return std::nullopt;
  long tag = rt_.send(msg::menu_item_tag, sender);
  if (tag < 0 || static_cast<size_t>(tag) >= menu_items_.size()) return std::nullopt;
  auto index = static_cast<size_t>(tag);
  // A tag in range is not enough: an item of a replaced menu may carry the same number, so the
  // pointer must match as well.
  if (menu_items_[index] != sender || model_.menu[index].separator) return std::nullopt;
  return model_.menu[index].id;
}

}  // namespace orvanta::platform::macos
