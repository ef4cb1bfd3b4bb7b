// The built dashboard at /, its /config.json, and the page that says how to build it when it is not there.
#include <fmt/core.h>

#include <fstream>
#include <sstream>

#include "http.h"
#include "routes.h"
#include "static_files.h"
#include "web.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

// The page runs its own scripts and styles and talks to its own origin only; it is never framed and posts no
// form anywhere. Images and fonts may be inlined by the bundler as data: URLs.
constexpr const char* kDashboardCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "font-src 'self' data:; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

constexpr const char* kNotBuilt =
    "The dashboard is not built.\n\n"
    "Build it with:\n\n    npm --prefix dashboard ci && npm --prefix dashboard run build\n\n"
    "then reload this page. devbackend serves it from {}\n";

std::optional<std::string> read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool api_path(const std::string& path) {
  for (const char* prefix : {"/rest/", "/auth/", "/functions/", "/control/"})
    if (path.starts_with(prefix)) return true;
  return false;
}

void serve_dashboard(Context& ctx, const Request& req, Response& res) {
  // What the API does not answer is not the page's either.
  if (api_path(req.path)) return reply_json(res, 404, Json{{"message", "Not found"}});
  const std::filesystem::path root = ctx.options.dashboard_dir;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(root / "index.html", ec)) {
    res.status = 404;
    res.set_header("Content-Security-Policy", kDashboardCsp);
    return res.set_content(fmt::format(kNotBuilt, root.string()), "text/plain; charset=utf-8");
  }
  auto file = static_file(root, req.path);
  auto body = file ? read_all(*file) : std::nullopt;
  if (!body) return reply_json(res, 404, Json{{"message", "Not found"}});
  res.set_header("Content-Security-Policy", kDashboardCsp);
  res.set_content(*body, content_type_for(*file));
}

// What the page needs to reach this backend. Its origin follows the address the page was opened at
// (127.0.0.1 or localhost), so that the page and the API always share one origin.
void serve_config(Context& ctx, const Request& req, Response& res) {
  reply_json(res, 200,
             Json{{"supabaseUrl", fmt::format("http://{}", req.get_header_value("Host"))},
                  {"supabaseAnonKey", ctx.options.anon_key},
                  {"magicLink", false}});
}

}  // namespace

void install_static_routes(web::Router& s, Context& ctx) {
  s.Get("/config.json", bound(ctx, serve_config));
  // The developer page's old address, which scripts and the agent's settings may still open.
  s.Get("/dashboard", [](const Request&, Response& res) { res.set_redirect("/"); });
  s.Get(R"(/.*)", bound(ctx, serve_dashboard));
}

}  // namespace orvanta::devbackend
