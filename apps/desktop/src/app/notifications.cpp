#include "app/notifications.h"

#include <future>
#include <memory>
#include <mutex>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace orvanta::notifications::imp {
namespace {

constexpr auto kRefreshThrottle = std::chrono::seconds(2);

// Process-wide, like the system's notification center they mirror; each behind its own mutex.
struct Caches {
  std::mutex status_mutex;
  std::optional<int> status;
  std::mutex refresh_mutex;
  std::optional<MonoTime> last_refresh;
};

Caches& caches() {
  static Caches c;
  return c;
}

std::optional<int> cached_status() {
  Caches& c = caches();
  std::lock_guard lock(c.status_mutex);
  return c.status;
}

// True when a refresh is due; then the attempt is stamped now.
bool claim_refresh(MonoTime now) {
  Caches& c = caches();
  std::lock_guard lock(c.refresh_mutex);
  if (c.last_refresh &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *c.last_refresh) < kRefreshThrottle)
    return false;
  c.last_refresh = now;
  return true;
}

}  // namespace

std::string status_name(int status) {
  switch (status) {
    case 0:
      return "not_determined";
    case 1:
      return "denied";
    case 2:
      return "authorized";
    case 3:
      return "provisional";
    case 4:
      return "ephemeral";
    default:
      return "unknown";
  }
}

void request_authorization(const AppHandle& app) {
  app->services().notification_request_authorization([app](bool granted, bool error) {
    logf("notifications: authorization result granted={} error={}", granted, error);
    refresh(app);
  });
}

void refresh(const AppHandle& app) {
  app->services().notification_settings([](int status) {
    Caches& c = caches();
    std::lock_guard lock(c.status_mutex);
    c.status = status;
  });
}

std::optional<std::string> authorization_status(const AppHandle& app) {
  // Read before refreshing, so the answer is the one cached before this call whether the platform
  // completes the refresh at once or later.
  auto status = cached_status();
  if (claim_refresh(app->clock().mono())) refresh(app);
  if (!status) return std::nullopt;
  return status_name(*status);
}

void send(const AppHandle& app, const std::string& title, const std::string& body) {
  // Texts from the dashboard may be any length; a banner shows a line or two.
  app->services().notification_add(ids::new_uuid_v4(), text::truncate_utf8(title, kMaxTitleBytes),
                                   text::truncate_utf8(body, kMaxBodyBytes), [](bool error) {
                                     if (error)
                                       log_line("notifications: addNotificationRequest reported an error");
                                   });
}

std::expected<void, std::string> deliver(const AppHandle& app, const std::string& title,
                                         const std::string& body) {
  auto shown = std::make_shared<std::promise<bool>>();
  auto answer = shown->get_future();
  app->services().notification_add(ids::new_uuid_v4(), text::truncate_utf8(title, kMaxTitleBytes),
                                   text::truncate_utf8(body, kMaxBodyBytes), [shown](bool error) {
                                     try {
                                       shown->set_value(!error);
                                     } catch (const std::future_error&) {
                                       // answered twice: the first answer stands
                                     }
                                   });
  if (answer.wait_for(kDeliveryTimeout) != std::future_status::ready)
    return std::unexpected("send_notification: the notification service did not answer");
  if (!answer.get()) return std::unexpected("send_notification: the notification was not shown");
  return {};
}

void reset_caches() {
  Caches& c = caches();
  {
    std::lock_guard lock(c.status_mutex);
    c.status.reset();
  }
  std::lock_guard lock(c.refresh_mutex);
  c.last_refresh.reset();
}

}  // namespace orvanta::notifications::imp
