#pragma once
// The tray icon as a StatusNotifierItem the agent exports itself over GDBus (org.kde.StatusNotifierItem with
// the Ayatana label): the glyph as an icon file the panel reads by name from our icon directory, the tooltip
// as the item's title, the countdown as its label, and the menu at kMenuPath. The item registers with the
// session's StatusNotifierWatcher, again whenever one appears; while there is none the agent says so once.
#include <gio/gio.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::platform::gtk {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";

// What the item shows, as a panel reads it from the item's properties.
struct ItemState {
  std::string status = "Active";
  std::string icon_name;
  std::string icon_theme_path;
  std::string icon_description;
  std::string title;  // the tooltip on hosts that show one
  std::string label;  // the text beside the icon: a countdown, or nothing
  // The icon as pixels (ARGB32, network byte order) for hosts that cannot read the icon's file.
  uint32_t pixmap_width = 0, pixmap_height = 0;
  std::vector<uint8_t> pixmap;
  bool operator==(const ItemState&) const = default;
};

// A signal that tells a panel to read some properties again; every argument is a string.
struct ItemSignal {
  std::string name;
  std::vector<std::string> args;
  bool operator==(const ItemSignal&) const = default;
};

// A property's value (a floating reference), or null for a name the item does not have.
GVariant* item_property(const ItemState& state, std::string_view name);
// The signals that tell a panel what changed from one state to the next, in a fixed order.
std::vector<ItemSignal> item_signals(const ItemState& before, const ItemState& after);

class StatusItem {
 public:
  // Exports the item on bus (the session bus) and starts watching for a StatusNotifierWatcher; on_host hears
  // on the main loop whether one is there, first soon after the start and then at every change.
  static std::expected<std::unique_ptr<StatusItem>, std::string> start(
      GDBusConnection* bus, ItemState state, std::function<void(bool)> on_host = {});
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  const ItemState& state() const { return state_; }
  // Shows a new state and signals what changed.
  void update(const ItemState& state);

  // Called by the bus callbacks.
  void watcher_appeared(const char* owner);
  void watcher_vanished();
  void registration_failed(const char* why);

 private:
  StatusItem(GDBusConnection* bus, ItemState state, std::function<void(bool)> on_host);

  GDBusConnection* bus_;
  ItemState state_;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  GCancellable* cancel_;
  std::function<void(bool)> on_host_;
  bool said_no_watcher_ = false;
};

}  // namespace orvanta::platform::gtk
