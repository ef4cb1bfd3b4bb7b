/*
 * Fetches a small JSON manifest, compares its version with kVersion and reports the result as an
 * UpdateCheck. check() does the whole job on the calling thread and puts a failure into the
 * `error` member through failed(), so callers get a filled result in either case. The Settings
 * command adds an analytics event, the tray action tells the outcome whatever it is, and the
 * start-up call speaks only when a newer version was found.
 */
#include "maintenance/update.h"

#include <cstdlib>

#include "app/notifications.h"
#include "app/opener.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "cloud/analytics.h"
#include "cloud/http.h"

namespace orvanta::update {
namespace {

// A variable that is set but empty still wins and gives an empty string; the fallback serves only
// an unset one.
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

bool parse_number(std::string_view part, uint64_t& out) {
  if (part.empty()) return false;
  out = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With out at
    // 1844674407370955161 a digit 5 still fits, giving exactly UINT64_MAX, while a digit 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (out > (UINT64_MAX - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

using text::trim;

// A missing key and a null both mean absent and leave `ok` alone. `ok` is only ever cleared here,
// so one flag can run through several calls and be tested once at the end.
std::optional<std::string> optional_string(const nlohmann::json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateCheck& c) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["current"] = c.current;
  j["latest"] = opt(c.latest);
  j["update_available"] = c.update_available;
  j["download_url"] = c.download_url;
  j["notes"] = opt(c.notes);
  j["error"] = opt(c.error);
  return j;
}

// Reads "v1.2.3-beta+7" as 1, 2, 3 with pre "beta". Missing parts stay 0, so "1.2" equals "1.2.0";
// an empty part, as in "1..2" or "1.", or a fourth part gives nothing.
std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  // The build suffix goes before the dash is looked for, so the dash in "1.2.3+a-b" is not taken
  // as the start of a pre-release. Without a plus, find gives npos and the whole text stays.
  s = s.substr(0, s.find('+'));
  Version v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    if (dash + 1 < s.size()) v.pre = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t index = 0;
  while (true) {
    // Must come before parts[index++], which has room for three numbers only.
    if (index == 3) return std::nullopt;
    size_t dot = s.find('.');
    if (!parse_number(s.substr(0, dot), *parts[index++])) return std::nullopt;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (!a.pre && !b.pre) return 0;
  // With equal numbers a release ranks above its pre-releases: 2.0.0 is newer than 2.0.0-beta.
  if (!a.pre) return 1;
  if (!b.pre) return -1;
  int c = a.pre->compare(*b.pre);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string manifest_url() {
  return setting("ORVANTA_UPDATE_MANIFEST_URL", ORVANTA_BUILD_UPDATE_MANIFEST_URL);
}
std::string download_url() {
  return setting("ORVANTA_DOWNLOAD_URL", ORVANTA_BUILD_DOWNLOAD_URL);
}

UpdateCheck failed(const std::string& error) {
  return {kVersion, std::nullopt, false, download_url(), std::nullopt, error};
}

UpdateCheck check() {
  std::string url = manifest_url();
  auto res = http::perform({.method = "GET", .url = url, .timeout = kManifestTimeout});
  if (!res) return failed("fetch " + url + ": " + res.error());
  if (res->status >= 400) return failed("fetch " + url + ": HTTP status " + std::to_string(res->status));
  if (!res->body_error.empty()) return failed("read manifest: " + res->body_error);
  // The `false` turns exceptions off, so bad JSON comes back as a discarded value, tested next.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_discarded()) return failed("parse manifest: the manifest is not JSON");
  if (!j.is_object()) return failed("parse manifest: the manifest is not an object");
  auto version = j.find("version");
  if (version == j.end() || !version->is_string())
    return failed("parse manifest: missing text member `version`");
  bool ok = true;
  auto notes = optional_string(j, "notes", ok);
  // Only the type of `url` is checked and its value is dropped; the link shown to the user comes
  // from download_url().
  optional_string(j, "url", ok);
  if (!ok) return failed("parse manifest: `notes` and `url` must be text");
  std::string latest = version->get<std::string>();
  auto ours = parse_version(kVersion), theirs = parse_version(latest);
  // A version that does not parse on either side counts as not newer and sets no error.
  bool newer = ours && theirs && compare(*theirs, *ours) > 0;
  return {kVersion, latest, newer, download_url(), notes, std::nullopt};
}

UpdateCheck settings_check_for_updates(const AppHandle& app) {
  UpdateCheck c = check();
  analytics::capture(app, "update_checked", {{"update_available", c.update_available}});
  return c;
}

void settings_open_download_page(const AppHandle& app) {
  std::string url = download_url();
  (void)open_and_log(app, url, "open_download_page(" + url + "): open");
  analytics::capture(app, "update_download_opened");
}

void check_from_tray(const AppHandle& app) {
  // check() blocks for as long as the fetch takes, so it must not run on the tray's thread. The
  // closure holds its own copy of `app`.
  spawn_or_report(
      [app] {
        UpdateCheck c = check();
        if (c.error) {
          notifications::imp::send(app, "Couldn't check for updates",
                                   "Check your connection and try again from Settings → Updates.");
        } else if (c.update_available && c.latest) {
          notifications::imp::send(app, "Orvanta " + *c.latest + " is available",
                                   "Open Settings → Updates to download it.");
        } else {
          notifications::imp::send(app, "You're up to date",
                                   "Orvanta " + c.current + " is the latest version.");
        }
      },
      [](const char* why) { logf("update: cannot start the check: {} (non-fatal)", why); });
}

// A failed check stays silent here, as `error` is not looked at.
void notify_if_update_available(const AppHandle& app) {
  UpdateCheck c = check();
  if (c.update_available && c.latest)
    notifications::imp::send(app, "Orvanta " + *c.latest + " is available",
                             "Open Settings → Updates to download the new version.");
}

}  // namespace orvanta::update
