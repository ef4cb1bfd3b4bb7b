// The built dashboard at /: files from its directory and nothing outside it, their types and policy, the
// page's configuration, and what / says when the dashboard is not built.
#include <fmt/core.h>

#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

namespace fs = std::filesystem;

// Lays out a small built dashboard on disk and checks over HTTP what the backend serves from it.
// Beside the proper pages and assets SetUp plants files that must stay unreachable: a dotfile
// inside the directory, a text file outside it, and a link leading from one to the other. The
// files and dashboard_dir are in place before the base SetUp runs, so the backend comes up with
// them.
class Dashboard : public BackendTest {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "dist" / "assets");
    std::ofstream(dir.path / "dist" / "index.html") << "<!doctype html><title>Orvanta</title>";
    std::ofstream(dir.path / "dist" / "assets" / "app-1f2e.js") << "export {};";
    std::ofstream(dir.path / "dist" / "assets" / "app-1f2e.css") << "body{}";
    std::ofstream(dir.path / "dist" / "favicon.svg") << "<svg/>";
    std::ofstream(dir.path / "dist" / ".env") << "not for the web";
    std::ofstream(dir.path / "secret.txt") << "outside the dashboard";
    // The link's own path lies inside dist, so comparing path text would let it through; only
    // following it shows that its target is outside.
    fs::create_symlink(dir.path / "secret.txt", dir.path / "dist" / "assets" / "leak.txt");
    dashboard_dir = dir.path / "dist";
    BackendTest::SetUp();
  }

  TempDir dir;
};

TEST_F(Dashboard, ServesOnlyTheFilesOfItsDirectory) {
  struct Case {
    std::string path;
    int status;
    // A prefix, so that a charset after the type does not matter.
    std::string type;  // prefix of Content-Type; "" for a refusal
    std::string body;
  };
  // A path that looks like a page route falls back to index.html, but a missing asset is a 404, so
  // a script request never receives HTML. The climbing paths come plain, percent-encoded in both
  // letter cases (%2e is a dot), and with encoded backslashes (%5c).
  const std::vector<Case> cases = {
      {"/", 200, "text/html", "<!doctype html><title>Orvanta</title>"},
      {"/devices/5b1c", 200, "text/html", "<!doctype html><title>Orvanta</title>"},  // the page's own route
      {"/assets/app-1f2e.js", 200, "text/javascript", "export {};"},
      {"/assets/app-1f2e.css", 200, "text/css", "body{}"},
      {"/favicon.svg", 200, "image/svg+xml", "<svg/>"},
      {"/assets/missing.js", 404, "", ""},
      {"/../secret.txt", 404, "", ""},
      {"/assets/../../secret.txt", 404, "", ""},
      {"/%2e%2e/secret.txt", 404, "", ""},
      {"/assets/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
      {"/assets/leak.txt", 404, "", ""},
      {"/.env", 404, "", ""},
      {"/assets%5c..%5c..%5csecret.txt", 404, "", ""},
  };
  for (const Case& c : cases) {
    Reply r = send("GET", c.path, "", {});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // Checked before the skip below, so refusals are searched for the outside file's text as well.
    EXPECT_EQ(r.body.find("outside the dashboard"), std::string::npos) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r.body, c.body) << c.path;
    auto type = r.headers.find("Content-Type");
    ASSERT_NE(type, r.headers.end()) << c.path;
    EXPECT_TRUE(type->second.starts_with(c.type)) << c.path << ": " << type->second;
    auto csp = r.headers.find("Content-Security-Policy");
    ASSERT_NE(csp, r.headers.end()) << c.path;
    // Searched as substrings, so the policy may hold further directives in any order.
    for (const char* rule : {"default-src 'none'", "script-src 'self'", "style-src 'self'",
                             "connect-src 'self'", "frame-ancestors 'none'"})
      EXPECT_NE(csp->second.find(rule), std::string::npos) << rule;
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
  }
  EXPECT_EQ(send("GET", "/dashboard", "", {}).status, 302);
}

TEST_F(Dashboard, TellsThePageWhereItsBackendIsOnItsOwnOrigin) {
  const std::string port = std::to_string(backend->port());
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    Reply r = send("GET", "/config.json", "", {{"Host", host}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(),
              (Json{{"supabaseUrl", "http://" + host}, {"supabaseAnonKey", kKey}, {"magicLink", false}}));
  }
  // The port is right but the host name is not a local one, so no configuration is given out.
  EXPECT_EQ(send("GET", "/config.json", "", {{"Host", "attacker.example:" + port}}).status, 403);
}

class NotBuilt : public BackendTest {
 protected:
  void SetUp() override {
    // This path is never created, which is the state before the first dashboard build.
    dashboard_dir = dir.path / "dashboard-dist";
    BackendTest::SetUp();
  }
  TempDir dir;
};

TEST_F(NotBuilt, SaysHowToBuildTheDashboard) {
  Reply r = send("GET", "/", "", {});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.find("Content-Type")->second.starts_with("text/plain"));
  EXPECT_NE(r.body.find("The dashboard is not built."), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("npm --prefix dashboard run build"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace orvanta::devbackend::testing
