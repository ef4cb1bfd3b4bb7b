#pragma once
// The tray: the rendered glyph written as an icon file the panel reads by name, shown through our
// StatusNotifierItem with the tooltip as its title and the tray title as its label, and the menu over
// dbusmenu. Only what differs from what is shown is sent.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/status_item.h"
#include "platform/gtk/tray_menu.h"
#include "platform/shell.h"

namespace orvanta::platform::gtk {

struct TrayConfig {
  std::filesystem::path icon_dir;  // private to this user: the panel reads the icon files from here
  std::function<void(const std::string& item_id)> on_click;
  std::function<bool()> dark;         // tints a template image the way the panel would
  std::function<void(bool)> on_host;  // whether a StatusNotifierWatcher shows the item (see StatusItem)
};

class Tray {
 public:
  explicit Tray(TrayConfig config);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Applies only what differs from what is shown.
  Status show(const TrayModel& model);
  // Re-tints a template image after the appearance changed.
  void appearance_changed();

 private:
  Status show_image(const Image& image, bool is_template);
  Status write_icon_file(const std::string& file, const std::string& bytes);
  Status publish();

  TrayConfig config_;
  ItemState state_;
  std::unique_ptr<TrayMenu> menu_;
  std::unique_ptr<StatusItem> item_;
  std::string icon_file_, previous_icon_file_;
  Image last_image_;
  bool last_template_ = false;
  std::optional<bool> last_dark_;
};

// The image written as the panel will show it: a template image is tinted white on a dark panel and black
// on a light one; other images carry their final colours.
Image tinted(const Image& image, bool is_template, bool dark);
// A stable name for an image's pixels: panels cache icons by name, so a new picture needs a new name.
std::string icon_name_for(const Image& image);
// The image as PNG bytes.
std::expected<std::string, std::string> encode_png(const Image& image);
// Writes bytes to dir/file the way nobody can redirect: a temporary file of an unpredictable name beside it,
// made new (never through a link, never one that exists), then renamed over the file.
Status write_private_file(const std::filesystem::path& dir, const std::string& file, const std::string& bytes,
                          mode_t mode);

}  // namespace orvanta::platform::gtk
