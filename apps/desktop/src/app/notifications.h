#pragma once
// User notifications through the platform's notification service.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "app/app.h"

namespace orvanta::notifications::imp {

inline constexpr size_t kMaxTitleBytes = 256;
inline constexpr size_t kMaxBodyBytes = 2048;

// Asks the user for permission; the answer is logged and then the status is refreshed.
void request_authorization(const AppHandle& app);
// The status name last reported by the system ("authorized", ...), none until it has answered once. Starts a
// refresh at most once every 2 s; a refresh started here is seen by later calls.
std::optional<std::string> authorization_status(const AppHandle& app);
void refresh(const AppHandle& app);
// Every banner gets its own identifier, so none replaces another. Failures are only logged.
void send(const AppHandle& app, const std::string& title, const std::string& body);

// The same for a remote command, which reports what happened: waits (bounded) for the notification
// service's answer and fails when the banner was not shown.
std::expected<void, std::string> deliver(const AppHandle& app, const std::string& title,
                                         const std::string& body);

// How long a remote command waits for the notification service.
inline constexpr std::chrono::seconds kDeliveryTimeout{5};

// "not_determined", "denied", "authorized", "provisional", "ephemeral", else "unknown".
std::string status_name(int status);

// Forgets the cached status and the last refresh (tests run several agents in one process).
void reset_caches();

}  // namespace orvanta::notifications::imp
