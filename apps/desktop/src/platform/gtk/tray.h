#pragma once
// The tray as a StatusNotifierItem: the rendered glyph (an icon file the panel reads by name), the title as
// the indicator's label, the tooltip as its title, and the menu exported over com.canonical.dbusmenu.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace orvanta::platform::gtk {

struct TrayConfig {
  std::filesystem::path icon_dir;  // private to this user: the panel reads the icon files from here
  std::function<void(const std::string& item_id)> on_click;
  std::function<bool()> dark;  // tints a template image the way the panel would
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

  struct MenuItem {
    MenuEntry entry;
    GtkWidget* widget = nullptr;
  };

 private:
  Status show_image(const Image& image, bool is_template, const std::string& description);
  void show_menu(const std::vector<MenuEntry>& menu);
  void rebuild_menu(const std::vector<MenuEntry>& menu);
  void watch_for_watcher();

  TrayConfig config_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<MenuItem> items_;
  std::string icon_name_;
  std::string previous_icon_name_;
  std::string label_;
  std::string title_;
  Image last_image_;
  bool last_template_ = false;
  unsigned watch_id_ = 0;
  bool said_no_watcher_ = false;
};

// The image written as the panel will show it: a template image is tinted white on a dark panel and black
// on a light one; other images carry their final colours.
Image tinted(const Image& image, bool is_template, bool dark);
// A stable name for an image's pixels: panels cache icons by name, so a new picture needs a new name.
std::string icon_name_for(const Image& image);

}  // namespace orvanta::platform::gtk
