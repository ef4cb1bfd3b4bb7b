#pragma once
// The tray menu over com.canonical.dbusmenu (libdbusmenu-glib): items with their texts, enabled states and
// separators; a click in the panel reaches on_click with the item's id. A menu of the same shape is changed
// in place, so the panel hears only what changed; another shape replaces the whole menu.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace orvanta::platform::gtk {

// One item changed in place: its new text and enabled state, each only when it differs.
struct MenuChange {
  size_t index = 0;
  std::optional<std::string> text;
  std::optional<bool> enabled;
  bool operator==(const MenuChange&) const = default;
};

// The in-place changes from what is shown to what is wanted, or nothing when the shape (ids, separators,
// count) differs and the menu must be made anew.
std::optional<std::vector<MenuChange>> menu_changes(const std::vector<MenuEntry>& shown,
                                                    const std::vector<MenuEntry>& wanted);
// A text as dbusmenu shows it: an underscore would mark a mnemonic, so each is doubled.
std::string menu_label(std::string_view text);

class TrayMenu {
 public:
  TrayMenu(const char* object_path, std::function<void(const std::string& item_id)> on_click);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  void show(const std::vector<MenuEntry>& menu);
  // Called by an item's activation.
  void clicked(const std::string& item_id) const;

 private:
  void rebuild(const std::vector<MenuEntry>& menu);

  std::function<void(const std::string&)> on_click_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<DbusmenuMenuitem*> items_;  // held by root_
  std::vector<MenuEntry> shown_;
  bool built_ = false;
};

}  // namespace orvanta::platform::gtk
