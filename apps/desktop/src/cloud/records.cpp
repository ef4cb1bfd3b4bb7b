#include "cloud/records.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace orvanta::pairing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Pretty text that never throws: strings the agent holds are valid UTF-8, and anything else is replaced.
template <class J>
std::string pretty(const J& value) {
  return value.dump(2, ' ', false, J::error_handler_t::replace);
}

// A write killed before its rename leaves a copy of the secret beside the record; one this old is not in
// flight.
constexpr std::chrono::seconds kLeftoverAge{60};
// The command-line configuration's directory, for the user alone.
constexpr mode_t kPrivateDirMode = 0700;

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> string_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Optional text: absent or null is none; any other type is malformed.
bool optional_string_value(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

std::optional<json> parse_whole(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected("cannot determine the home directory");
}

}  // namespace

std::string record_text(const PairingRecord& r) {
  ordered_json j;
  j["device_id"] = r.device_id;
  j["device_token"] = r.device_token;
  j["device_name"] = r.device_name;
  j["display_name"] = r.display_name ? ordered_json(*r.display_name) : ordered_json(nullptr);
  j["paired_at"] = r.paired_at;
  return pretty(j);
}

std::string removed_notice_text(const RemovedNotice& n) {
  ordered_json j;
  j["device_label"] = n.device_label;
  j["removed_at"] = n.removed_at;
  return pretty(j);
}

std::string cli_config_text(const backend::SupabaseConfig& config, const PairingRecord& r) {
  // nlohmann::json keeps members sorted by name, which is the order this file fixes.
  json j = {
      {"device_display_name", r.display_name ? json(*r.display_name) : json(nullptr)},
      {"device_id", r.device_id},
      {"device_name", r.device_name},
      {"device_token", r.device_token},
      {"paired_at", r.paired_at},
      {"supabase_anon_key", config.anon_key},
      {"supabase_url", config.base_url},
  };
  return pretty(j) + "\n";
}

std::optional<PairingRecord> parse_record(std::string_view text) {
  auto value = parse_whole(text);
  if (!value) return std::nullopt;
  PairingRecord r;
  if (value->is_object()) {
    auto id = string_member(*value, "device_id");
    auto token = string_member(*value, "device_token");
    auto name = string_member(*value, "device_name");
    auto paired = string_member(*value, "paired_at");
    if (!id || !token || !name || !paired) return std::nullopt;
    if (auto d = value->find("display_name"); d != value->end() && !optional_string_value(*d, r.display_name))
      return std::nullopt;
    r.device_id = *id;
    r.device_token = *token;
    r.device_name = *name;
    r.paired_at = *paired;
    return r;
  }
  if (value->is_array()) {
    const json& a = *value;
    if (a.size() != 5 || !a[0].is_string() || !a[1].is_string() || !a[2].is_string() || !a[4].is_string())
      return std::nullopt;
    if (!optional_string_value(a[3], r.display_name)) return std::nullopt;
    r.device_id = a[0].get<std::string>();
    r.device_token = a[1].get<std::string>();
    r.device_name = a[2].get<std::string>();
    r.paired_at = a[4].get<std::string>();
    return r;
  }
  return std::nullopt;
}

std::optional<RemovedNotice> parse_removed_notice(std::string_view text) {
  auto value = parse_whole(text);
  if (!value) return std::nullopt;
  if (value->is_object()) {
    auto label = string_member(*value, "device_label");
    auto at = string_member(*value, "removed_at");
    if (!label || !at) return std::nullopt;
    return RemovedNotice{*label, *at};
  }
  if (value->is_array() && value->size() == 2 && (*value)[0].is_string() && (*value)[1].is_string())
    return RemovedNotice{(*value)[0].get<std::string>(), (*value)[1].get<std::string>()};
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> record_path(const AppHandle& app) {
  return data_file(app, kRecordFile);
}

std::expected<std::filesystem::path, std::string> removed_notice_path(const AppHandle& app) {
  return data_file(app, kRemovedNoticeFile);
}

std::expected<std::filesystem::path, std::string> cli_config_path(const AppHandle&) {
  auto home = home_dir();
  if (!home) return home;
  return *home / kCliConfigDir / kCliConfigFile;
}

std::optional<PairingRecord> load_record(const AppHandle& app) {
  auto path = record_path(app);
  if (!path || !path_exists(*path)) return std::nullopt;
  auto text = files::read_all(*path);
  if (!text) return std::nullopt;
  auto record = parse_record(*text);
  if (record) register_secret(record->device_token);
  return record;
}

std::expected<void, std::string> save_record(const AppHandle& app, const PairingRecord& record) {
  register_secret(record.device_token);
  auto path = record_path(app);
  if (!path) return std::unexpected(path.error());
  if (auto written = files::write_atomic(*path, record_text(record), kSecretFileMode); !written)
    return written;
  files::remove_leftovers(*path, kLeftoverAge);
  if (auto cleared = clear_removed_notice(app); !cleared)
    logf("pairing: clear removed_notice failed: {} (non-fatal)", cleared.error());
  return {};
}

std::expected<void, std::string> save_cli_config(const AppHandle& app, const backend::SupabaseConfig& config,
                                                 const PairingRecord& record) {
  auto path = cli_config_path(app);
  if (!path) return std::unexpected(path.error());
  std::filesystem::path dir = path->parent_path();
  // Created owner-only from the start, so the directory is never briefly open to others. An older directory
  // whose mode cannot be set does not stop the write: the file itself is the user's alone.
  if (auto made = files::create_dir_all(dir, kPrivateDirMode); !made) return made;
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0)
    logf("pairing: cannot set {} to mode 0700: {} (non-fatal)", dir.string(), files::os_error(errno));
  auto written = files::write_atomic(*path, cli_config_text(config, record), kSecretFileMode);
  if (written) files::remove_leftovers(*path, kLeftoverAge);
  return written;
}

std::optional<RemovedNotice> read_removed_notice(const AppHandle& app) {
  auto path = removed_notice_path(app);
  if (!path || !path_exists(*path)) return std::nullopt;
  auto text = files::read_all(*path);
  if (!text) return std::nullopt;
  return parse_removed_notice(*text);
}

std::expected<void, std::string> write_removed_notice(const AppHandle& app, const std::string& label) {
  auto path = removed_notice_path(app);
  if (!path) return std::unexpected(path.error());
  RemovedNotice notice{label, timefmt::rfc3339_millis(app->clock().wall())};
  return files::write_atomic(*path, removed_notice_text(notice), kSecretFileMode);
}

std::expected<void, std::string> clear_removed_notice(const AppHandle& app) {
  auto path = removed_notice_path(app);
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return {};
  if (::unlink(path->c_str()) != 0)
    return std::unexpected("remove removed_notice.json (" + path->string() + "): " + files::os_error(errno));
  return {};
}

std::expected<void, std::string> delete_local_records(const AppHandle& app) {
  auto path = record_path(app);
  if (!path) return std::unexpected(path.error());
  if (path_exists(*path) && ::unlink(path->c_str()) != 0)
    return std::unexpected("remove pairing.json (" + path->string() + "): " + files::os_error(errno));
  files::remove_leftovers(*path, std::chrono::seconds(0));
  auto cli = cli_config_path(app);
  if (!cli) return {};
  if (path_exists(*cli) && ::unlink(cli->c_str()) != 0)
    logf("unpair: failed to remove CLI config {}: {} (non-fatal)", cli->string(), files::os_error(errno));
  files::remove_leftovers(*cli, std::chrono::seconds(0));
  return {};
}

void send_offline_beacon(const AppHandle& app) {
  auto record = load_record(app);
  if (!record) return;
  auto config = backend::load_config();
  if (!config) return;
  auto sent = backend::rpc(*config, "device_offline", {{"p_device_token", record->device_token}},
                           backend::kOfflineTimeout);
  if (sent) {
    logf("offline beacon: device {} marked offline", record->device_id);
  } else {
    logf("offline beacon failed: {} (non-fatal)", sent.error());
  }
}

std::string resolved_name(const std::string& fallback, const std::optional<std::string>& override_name) {
  if (auto o = normalized_override(override_name)) return *o;
  return fallback;
}

std::optional<std::string> normalized_override(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = text::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace orvanta::pairing
