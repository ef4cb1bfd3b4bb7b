/*
 * Logs the title of a notification instead of showing it and drops the body; the authorization
 * status is absent and the remaining calls do nothing.
 */
#include "notifications.h"

#include "log.h"

namespace orvanta::notifications::imp {

void request_authorization(const AppHandle&) {}
std::optional<std::string> authorization_status(const AppHandle&) {
  return std::nullopt;
}
void refresh(const AppHandle&) {}
void send(const AppHandle&, const std::string& title, const std::string&) {
  logf("notifications: cannot show \"{}\": not available yet", title);
}

}  // namespace orvanta::notifications::imp
