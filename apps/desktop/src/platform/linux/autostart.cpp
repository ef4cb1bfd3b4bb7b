#include "platform/linux/autostart.h"

#include "base/files.h"

namespace orvanta::platform::linux::autostart {
namespace {

// Readable by the session that starts it, like any desktop entry.
constexpr mode_t kEntryMode = 0644;

}  // namespace

// Puts a backslash before the four characters that stay special inside double quotes: /opt/a$b
// becomes "/opt/a\$b", and spaces need nothing more.
std::string exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// --autostart tells the login's start from the user's own: only the user's opens the window when no tray
// host is there (at login the panel may simply not be up yet).
std::string entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=Orvanta\nComment=Orvanta desktop agent\nExec=" +
         exec_quote(executable.string()) + " --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> enable(const std::filesystem::path& dir,
                                        const std::filesystem::path& executable) {
  if (auto made = files::create_dir_all(dir); !made) return made;
  // Enabling again writes the entry anew, with the executable path given this time.
  return files::write_atomic(dir / kEntryFile, entry(executable), kEntryMode);
}

std::expected<void, std::string> disable(const std::filesystem::path& dir) {
  std::error_code ec;
  // A missing file sets no error, so disabling twice succeeds.
  std::filesystem::remove(dir / kEntryFile, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> is_enabled(const std::filesystem::path& dir) {
  std::error_code ec;
  bool exists = std::filesystem::exists(dir / kEntryFile, ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

}  // namespace orvanta::platform::linux::autostart
