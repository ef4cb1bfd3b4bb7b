/*
 * Reads and writes the preferences as one JSON object. load goes from path to text to parse and
 * falls back to the defaults at each step, while save serializes the whole record and reports its
 * error to the caller.
 */
#include "app/prefs.h"

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace orvanta::prefs {

std::expected<std::filesystem::path, std::string> prefs_path(const AppHandle& app) {
  return data_file(app, "prefs.json");
}

std::optional<Prefs> parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Prefs p;
  // A missing key keeps the default from Prefs, so older or partial files still load. A key of the
  // wrong type rejects the whole text, and load then drops the other values too.
  if (auto it = j.find("keep_awake_show_seconds"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.keep_awake_show_seconds = it->get<bool>();
  }
  if (auto it = j.find("analytics_enabled"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    p.analytics_enabled = it->get<bool>();
  }
  if (auto it = j.find("analytics_id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    p.analytics_id = it->get<std::string>();
  }
  return p;
}

std::string serialize(const Prefs& p) {
  nlohmann::ordered_json j;
  j["keep_awake_show_seconds"] = p.keep_awake_show_seconds;
  j["analytics_enabled"] = p.analytics_enabled;
  // None is written as an explicit null, which parse reads back as none.
  j["analytics_id"] =
      p.analytics_id ? nlohmann::ordered_json(*p.analytics_id) : nlohmann::ordered_json(nullptr);
  return j.dump(2);
}

Prefs load(const AppHandle& app) {
  auto path = prefs_path(app);
  if (!path) return {};
  auto text = files::read_all(*path);
  if (!text) return {};
  return parse(*text).value_or(Prefs{});
}

std::expected<void, std::string> save(const AppHandle& app, const Prefs& prefs) {
  auto path = prefs_path(app);
  if (!path) return std::unexpected(path.error());
  // Preferences hold nothing secret: a mode the user chose stays.
  return files::write_atomic(*path, serialize(prefs), 0600, files::ModeOnRewrite::Keep);
}

}  // namespace orvanta::prefs
