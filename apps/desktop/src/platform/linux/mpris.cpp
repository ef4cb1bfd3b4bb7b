/*
 * Sends play/pause to the one media player the user most likely means. play_pause lists the
 * players on the bus, reads each one's status, and lets choose rank them by status and recent
 * activity. That activity comes from Activity, which is fed by followed property signals and by
 * play_pause itself. Times are stored under unique bus names, because signals carry those as
 * sender, while commands go to the well-known names. A mutex guards the times, so signals may
 * arrive on another thread.
 */
#include "platform/linux/mpris.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace orvanta::platform::linux::mpris {
namespace {

constexpr const char* kNoPlayer = "media_play_pause: no media player";
constexpr const char* kPlaying = "Playing";
constexpr const char* kPaused = "Paused";

int status_rank(const std::string& status) {
  if (status == kPlaying) return 2;
  if (status == kPaused) return 1;
  return 0;
}

// Ordered so that the better choice compares greater.
auto preference(const Player& p) {
  bool playing = p.status == kPlaying;
  auto active = p.last_active.value_or(std::chrono::steady_clock::time_point::min());
  // Compared left to right: a playing player wins, then one with known activity, then the latest
  // activity, then paused over stopped, then the newer connection. If nothing plays, a stopped
  // player seen a moment ago therefore beats a paused one never seen.
  return std::tuple(playing, p.last_active.has_value(), active, status_rank(p.status), p.connection_serial);
}

void on_properties_changed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
  // Any peer can emit this signal, so its shape is checked before the children are taken apart.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(parameters, 1);
  GVariant* status = g_variant_lookup_value(changed, "PlaybackStatus", nullptr);
  // Only the presence of PlaybackStatus counts; a change of track data or volume alone is not
  // activity.
  bool playback = status != nullptr;
  if (status) g_variant_unref(status);
  g_variant_unref(changed);
  if (playback && sender) static_cast<Activity*>(data)->touch(sender);
}

std::optional<Player> read_player(GDBusConnection* c, const bus::Owned& owned, Activity& activity) {
  auto status = bus::get_string(c, {owned.name.c_str(), kPath, kPlayer}, "PlaybackStatus");
  // A name without a readable player is not one to send commands to.
  if (!status) return std::nullopt;
  return Player{owned.name, *status, activity.last(owned.owner), connection_serial(owned.owner)};
}

}  // namespace

std::optional<std::string> choose(const std::vector<Player>& players) {
  auto best = std::max_element(players.begin(), players.end(), [](const Player& a, const Player& b) {
    return preference(a) < preference(b);
  });
  // With no players max_element returns end, which must not be dereferenced.
  if (best == players.end()) return std::nullopt;
  return best->name;
}

uint64_t connection_serial(const std::string& unique_name) {
  auto dot = unique_name.rfind('.');
  if (!unique_name.starts_with(':') || dot == std::string::npos) return 0;
  uint64_t serial = 0;
  auto [end, ec] =
      std::from_chars(unique_name.data() + dot + 1, unique_name.data() + unique_name.size(), serial);
  // The whole tail must be a number: ":1.42" gives 42, while ":1.4x" or a value too large for 64
  // bits gives 0, the lowest rank.
  if (ec != std::errc() || end != unique_name.data() + unique_name.size()) return 0;
  return serial;
}

bus::Subscription Activity::follow(const bus::Connection& c) {
  // A null sender follows every player, and kPlayer as first argument limits this to that
  // interface's changes. The callback keeps a bare pointer to this Activity, which must outlive
  // the subscription.
  guint id = g_dbus_connection_signal_subscribe(c.get(), nullptr, "org.freedesktop.DBus.Properties",
                                                "PropertiesChanged", kPath, kPlayer, G_DBUS_SIGNAL_FLAGS_NONE,
                                                on_properties_changed, this, nullptr);
  return bus::Subscription(c, id);
}

void Activity::touch(const std::string& unique_name) {
  std::lock_guard lock(mutex_);
  seen_[unique_name] = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> Activity::last(const std::string& unique_name) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(unique_name);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> play_pause(const bus::Connection& c, Activity& activity) {
  auto names = bus::names_with_prefix(c.get(), kNamePrefix);
  if (!names) return std::unexpected(std::string(kNoPlayer) + " (" + names.error() + ")");
  std::vector<Player> players;
  for (const auto& owned : *names)
    if (auto p = read_player(c.get(), owned, activity)) players.push_back(std::move(*p));
  auto chosen = choose(players);
  if (!chosen) return std::unexpected(kNoPlayer);
  auto sent = bus::call(c.get(), {chosen->c_str(), kPath, kPlayer}, "PlayPause", nullptr, nullptr);
  if (!sent) return std::unexpected("media_play_pause: " + *chosen + ": " + sent.error());
  // Marks the player just commanded as the latest active, so if this paused it, the next press
  // favours it again while nothing else plays.
  for (const auto& owned : *names)
    if (owned.name == *chosen) activity.touch(owned.owner);
  return {};
}

}  // namespace orvanta::platform::linux::mpris
