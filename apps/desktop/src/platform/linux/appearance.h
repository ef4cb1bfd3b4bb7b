#pragma once
// Light or dark: the freedesktop Settings portal's colour scheme (GNOME, KDE and the other portal backends
// answer it), else GTK's own preference in settings.ini. Asked every second, so it is cached: read when first
// asked and now and then after, and changed at once when the portal signals a change.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/linux/bus.h"
#include "platform/services.h"

namespace orvanta::platform::linux::appearance {

// The portal's colour-scheme values: 0 no preference, 1 prefer dark, 2 prefer light.
inline constexpr uint32_t kPreferDark = 1;
// A portal that is slow to answer is treated as absent; the tick that asked must not wait.
inline constexpr std::chrono::milliseconds kPortalTimeout{300};
// A value read is trusted this long when no change signal arrives (a portal started after the agent).
inline constexpr std::chrono::seconds kReread{30};

// The colour-scheme value of a portal reply, however deeply the portal wrapped it in variants.
std::optional<Appearance> from_color_scheme(GVariant* value);
// GTK's settings.ini: gtk-application-prefer-dark-theme, else a theme name that ends in "-dark" or ":dark".
Appearance from_gtk_settings(std::string_view ini);

class Watch {
 public:
  explicit Watch(std::filesystem::path config_home) : config_home_(std::move(config_home)) {}
  Appearance current(bus::Buses& buses);
  // Follows the portal's SettingChanged on c; call on the thread whose loop delivers the signals.
  bus::Subscription follow(const bus::Connection& c);
  void changed(Appearance a);

 private:
  Appearance read(bus::Buses& buses);
  std::filesystem::path config_home_;
  std::mutex mutex_;
  std::optional<Appearance> value_;
  std::optional<std::chrono::steady_clock::time_point> read_at_;
};

}  // namespace orvanta::platform::linux::appearance
