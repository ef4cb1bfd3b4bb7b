/*
 * Works out a readable system version from os-release text and a display name for the machine. The
 * text is first split into key and value pairs, and os_version then picks from those, so quoting
 * and malformed lines are dealt with in one place. A missing source gives no version, while the
 * device name falls through to a fixed text and is never empty.
 */
#include "platform/linux/facts.h"

#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/text.h"

namespace orvanta::platform::linux::facts {
namespace {

constexpr const char* kHostnameService = "org.freedesktop.hostname1";
constexpr const char* kHostnamePath = "/org/freedesktop/hostname1";

// An empty key fails, so a line such as =x is dropped, as is one with a space before the equals
// sign.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// Undoes the quoting os-release allows: one double- or single-quoted string, or a bare word with
// backslash escapes. A value whose quote does not close is no value.
std::optional<std::string> unquote(std::string_view v) {
  std::string out;
  char quote = 0;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    quote = v.front();
    v.remove_prefix(1);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // The closing quote must be the last character: "a"b gives no value rather than a.
    if (quote && c == quote) return i + 1 == v.size() ? std::optional(out) : std::nullopt;
    // Inside single quotes a backslash is an ordinary character; a trailing one has nothing to
    // escape and is kept.
    if (c == '\\' && quote != '\'' && i + 1 < v.size()) c = v[++i];
    out.push_back(c);
  }
  if (quote) return std::nullopt;
  return out;
}

std::string kernel_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The size passed leaves out the zeroed last byte, which still ends the string if the name is
  // cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text::trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !valid_key(line.substr(0, eq))) continue;
    // A repeated key keeps its last well-formed value.
    if (auto value = unquote(line.substr(eq + 1))) out[std::string(line.substr(0, eq))] = *value;
  }
  return out;
}

std::optional<std::string> os_version(std::string_view os_release_text) {
  auto fields = parse_os_release(os_release_text);
  auto field = [&](const char* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : std::string(text::trim(it->second));
  };
  if (auto pretty = field("PRETTY_NAME"); !pretty.empty()) return pretty;
  std::string name = field("NAME");
  if (name.empty()) return std::nullopt;
  std::string version = field("VERSION");
  return version.empty() ? name : name + " " + version;
}

std::optional<std::string> read_os_version(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    auto text = files::read_all(path);
    // The first readable path decides, even when its text yields no name.
    if (text) return os_version(*text);
  }
  return std::nullopt;
}

std::string device_name(bus::Buses& buses) {
  if (auto system = buses.get(bus::Kind::System)) {
    auto pretty =
        bus::get_string(system->get(), {kHostnameService, kHostnamePath, kHostnameService}, "PrettyHostname");
    if (pretty) {
      std::string name = text::trim_unicode(text::utf8_lossy(*pretty));
      if (!name.empty()) return name;
    }
  }
  std::string host = text::trim_unicode(text::utf8_lossy(kernel_host_name()));
  return host.empty() ? kFallbackDeviceName : host;
}

}  // namespace orvanta::platform::linux::facts
