#include "log.h"
#include "platform/headless_shell.h"

namespace orvanta::platform {

// Without a notification service the banner becomes one line on standard error.
void HeadlessShell::notification_request_authorization(std::function<void(bool, bool)> done) {
  done(false, false);
}

void HeadlessShell::notification_settings(std::function<void(int)> done) {
  done(0);
}

void HeadlessShell::notification_add(const std::string&, const std::string& title, const std::string& body,
                                     std::function<void(bool)> done) {
  logf("notification: {} — {}", title, body);
  done(false);
}

}  // namespace orvanta::platform
