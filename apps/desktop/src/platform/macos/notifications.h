#pragma once
// The macOS notification center (UNUserNotificationCenter), reached through the Objective-C runtime and
// loaded on first use. Its delegate lets banners show while the agent is frontmost too. The center refuses a
// process without a bundle identifier, so an agent run outside its app bundle (or where the framework is
// missing) has none: then authorization reports an error, the settings never answer (the status stays
// unknown) and every banner reports that it was not shown, as the center's own failure would.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/macos/paths.h"

namespace orvanta::platform::macos {

// UNAuthorizationOptions: badge, sound and alert.
inline constexpr unsigned long kAuthorizationOptions = 7;
// UNNotificationPresentationOptions for a banner that arrives while the agent is frontmost: banner, list and
// sound (our banners carry no sound, so none plays).
inline constexpr unsigned long kPresentBanner = 1 << 4;
inline constexpr unsigned long kPresentList = 1 << 3;
inline constexpr unsigned long kPresentSound = 1 << 1;

class NotificationCenter {
 public:
  explicit NotificationCenter(Paths paths);
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Completions run on threads of the system's choosing.
  void request_authorization(std::function<void(bool granted, bool error)> done);
  void settings(std::function<void(int status)> done);
  void add(const std::string& id, const std::string& title, const std::string& body,
           std::function<void(bool error)> done);

 private:
  struct Center;
  Center* center();

  Paths paths_;
  std::once_flag once_;
  std::unique_ptr<Center> center_;
};

}  // namespace orvanta::platform::macos
