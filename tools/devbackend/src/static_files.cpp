/*
 * Turns a request path into a file on disk in two stages: the text of the path is checked and
 * split first, then the file system resolves links and confirms that the result exists beneath the
 * root. A refusal at either stage gives nullopt, without saying which. Content types are looked up
 * separately, by extension.
 */
#include "static_files.h"

#include <map>
#include <system_error>

namespace orvanta::devbackend {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so with root /srv/app the file /srv/app-old/x is outside, though
// its text starts the same. Root itself is not inside either.
bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return false;
  return f != file.end();
}

}  // namespace

std::optional<fs::path> static_file(const fs::path& root, std::string_view request_path) {
  if (!request_path.starts_with('/')) return std::nullopt;
  if (request_path.find('\0') != std::string_view::npos || request_path.find('\\') != std::string_view::npos)
    return std::nullopt;
  fs::path relative;
  std::string_view rest = request_path.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == ".." || (segment.size() > 1 && segment.front() == '.'))
      return std::nullopt;  // no dot-files
    // Empty and "." segments vanish, so "//a/./b.js" gives a/b.js.
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::string last = relative.empty() ? std::string() : relative.filename().string();
  // "/devices/42" becomes index.html as a whole, while "/assets/app.js" is kept.
  if (last.find('.') == std::string::npos) relative = "index.html";
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Both paths must be canonical before they are compared, or a root reached through a link would
  // not match its own files. A missing file fails here.
  fs::path real_file = fs::canonical(real_root / relative, ec);
  if (ec || !inside(real_root, real_file) || !fs::is_regular_file(real_file, ec)) return std::nullopt;
  return real_file;
}

std::string content_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts ("app.js.map" is ".map"), and case matters: ".PNG" is not
  // found.
  auto it = types.find(file.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace orvanta::devbackend
