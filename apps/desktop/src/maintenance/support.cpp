/*
 * Checks a support ticket, posts it to the backend with this device's token and turns a failure
 * into text the user can act on. The subject, the message and the server settings are checked in
 * that order, so the diagnostics bundle is built and the network used only once all three are
 * present. Both texts are trimmed first, which makes one of nothing but spaces count as empty.
 */
#include "maintenance/support.h"

#include "base/text.h"
#include "cloud/backend.h"
#include "cloud/records.h"
#include "maintenance/diagnostics.h"

namespace orvanta::support {
namespace {

constexpr const char* kSupportEmail = ORVANTA_BUILD_SUPPORT_EMAIL;

using text::trim;

// The stored pairing record separates the two cases: without one the user still has to pair, with
// one the server settings are what is missing.
std::string unreachable_text(const AppHandle& app) {
  if (!pairing::load_record(app))
    return std::string("This Mac isn't paired yet — finish pairing first, or email ") + kSupportEmail + ".";
  return std::string(
             "This Mac is paired, but the agent can't reach the server right now (its Supabase configuration "
             "is "
             "missing or incomplete). Email ") +
         kSupportEmail + " and we'll help you sort it out.";
}

}  // namespace

std::expected<void, std::string> submit_support_ticket(const AppHandle& app, const std::string& category,
                                                       const std::string& subject, const std::string& message,
                                                       bool include_diagnostics) {
  std::string s(trim(subject)), m(trim(message));
  if (s.empty()) return std::unexpected("Add a subject before sending.");
  if (m.empty()) return std::unexpected("Add a message before sending.");
  auto server = app->state().server.get();
  if (!server) return std::unexpected(unreachable_text(app));
  // The `diagnostics` member is sent either way, as null when the user did not ask for the bundle.
  nlohmann::json body = {
      {"app_version", kVersion},
      {"category", category},
      {"diagnostics", include_diagnostics ? diagnostics::build_bundle(app) : nlohmann::json(nullptr)},
      {"message", m},
      {"platform", app->services().platform_name()},
      {"subject", s}};
  auto sent = backend::call({server->base_url, server->anon_key}, "/functions/v1/submit-support-ticket", body,
                            backend::kSupportTimeout, server->device_token);
  if (sent) return {};
  // A rejected token is recognised only by this word in the error text, so the wording that
  // backend::call passes on matters here.
  if (sent.error().find("invalid_token") != std::string::npos)
    return std::unexpected(
        std::string("This Mac's pairing is no longer valid. Re-pair it from Settings, or email ") +
        kSupportEmail + ".");
  return std::unexpected("Couldn't send your ticket: " + sent.error());
}

}  // namespace orvanta::support
