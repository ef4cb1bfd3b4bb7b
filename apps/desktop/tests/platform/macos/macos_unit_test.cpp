// The macOS shell's and services' own decisions, which need no runtime: which entry point a message takes,
// which addresses the settings view may show, how the menu-bar glyph is shaded, what counts as dark mode,
// and the one-agent-per-user lock with real files and sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "platform/macos/instance.h"
#include "platform/macos/objc.h"
#include "platform/macos/page_policy.h"
#include "platform/macos/services.h"
#include "platform/macos/status_item.h"

namespace orvanta::platform::macos {
namespace {

namespace fs = std::filesystem;
using objc::Entry;
using objc::entry_for;

#if defined(__x86_64__)
static_assert(entry_for<objc::Rect>() == Entry::Stret);
static_assert(entry_for<long double>() == Entry::Fpret);
#else
static_assert(entry_for<objc::Rect>() == Entry::Plain);
#endif
static_assert(entry_for<objc::Size>() == Entry::Plain);  // two doubles come back in registers
static_assert(entry_for<double>() == Entry::Plain);
static_assert(entry_for<objc::Id>() == Entry::Plain);

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvanta-macos-unit-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Logs {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Logs() {
    set_log_sink([l = lines](std::string_view line) { l->emplace_back(line); });
  }
  ~Logs() { set_log_sink({}); }
};

TEST(MacSettingsView, OnlyTheBridgesOwnOriginIsShown) {
  constexpr uint16_t kPort = 41234;
  struct Case {
    const char* url;
    long type;
    bool in_window;
    NavigationDecision decision;
  } cases[] = {
      {"http://127.0.0.1:41234/index.html#token=abc", -1, true, {.allow = true}},
      {"http://127.0.0.1:41234/assets/app.js", -1, true, {.allow = true}},
      {"http://127.0.0.1:41234", -1, true, {.allow = true}},
      {"http://127.0.0.1:41234?x=1", -1, true, {.allow = true}},
      // Same host, another port or a longer one; user information; another scheme or host.
      {"http://127.0.0.1:4123/index.html", -1, true, {}},
      {"http://127.0.0.1:412345/index.html", -1, true, {}},
      {"http://127.0.0.1:41234@evil.example/", -1, true, {}},
      {"https://127.0.0.1:41234/index.html", -1, true, {}},
      {"http://localhost:41234/index.html", -1, true, {}},
      {"about:blank", -1, true, {}},
      // The page's own address in a new window is refused, and never opened outside.
      {"http://127.0.0.1:41234/index.html", kNavigationLinkActivated, false, {}},
      // A followed link elsewhere opens in the browser, in this window or a new one; a script's redirect
      // does not.
      {"https://orvanta.example/help", kNavigationLinkActivated, true, {.open_outside = true}},
      {"https://orvanta.example/help", kNavigationLinkActivated, false, {.open_outside = true}},
      {"HTTPS://orvanta.example/help", kNavigationLinkActivated, true, {.open_outside = true}},
      {"mailto:support@orvanta.example", kNavigationLinkActivated, true, {.open_outside = true}},
      {"https://orvanta.example/help", -1, true, {}},
      {"file:///etc/passwd", kNavigationLinkActivated, true, {}},
      {"javascript:alert(1)", kNavigationLinkActivated, true, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(c.url, kPort, c.type, c.in_window), c.decision) << c.url;
  // Without a bridge the window shows its inline notice and nothing else.
  EXPECT_EQ(decide_navigation("about:blank", 0, -1, true), NavigationDecision{.allow = true});
  EXPECT_EQ(decide_navigation("http://127.0.0.1:0/", 0, -1, true), NavigationDecision{});
}

TEST(MacTray, TheGlyphTakesTheMenuBarsShadeAndTheDotKeepsItsColour) {
  // A black and a white glyph pixel, half transparent; the green dot; a transparent pixel; an orange edge.
  Image image{5, 1, {0, 0, 0, 128, 255, 255, 255, 64, 52, 199, 89, 255, 0, 0, 0, 0, 255, 159, 10, 40}};
  Image dark = tinted_for_menu_bar(image, true);
  EXPECT_EQ(dark.rgba, (std::vector<uint8_t>{255, 255, 255, 128, 255, 255, 255, 64,  52, 199,
                                             89,  255, 255, 255, 255, 0,   255, 159, 10, 40}));
  Image light = tinted_for_menu_bar(image, false);
  EXPECT_EQ(light.rgba, (std::vector<uint8_t>{0,  0,   0, 128, 0, 0, 0,   64,  52, 199,
                                              89, 255, 0, 0,   0, 0, 255, 159, 10, 40}));
}

TEST(MacAppearance, DarkModeIsDarkInAnyAsciiCaseAndNothingElse) {
  struct Case {
    std::string value;
    bool dark;
  } cases[] = {
      {"Dark", true},   {"dark", true},
      {"DARK", true},   {"dArK", true},
      {"Light", false}, {"", false},
      {"Dar", false},   {"Darker", false},
      {" Dark", false}, {"Dar\xe2\x84\xaa", false},  // KELVIN SIGN, which Unicode folds to "k"
  };
  for (const auto& c : cases) EXPECT_EQ(is_dark_style(c.value), c.dark) << c.value;
}

// The descriptor this process has open on path; Linux names them in /proc (a Mac does not, so there the
// check below is left out).
std::optional<int> open_fd_for(const fs::path& path) {
  std::error_code absent;
  if (!fs::exists("/proc/self/fd", absent)) return std::nullopt;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

TEST(MacInstance, ASecondClaimHandsOverToTheFirstAndALaterOneAfterItWins) {
  TempDir dir;
  fs::path run = dir.path() / "run";
  std::atomic<int> shown{0};
  auto first = InstanceClaim::claim(run, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(run / kInstanceLockName).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The lock does not leak into the programs the agent starts (caffeinate would hold it after the agent).
  if (fs::exists("/proc/self/fd")) {
    auto lock_fd = open_fd_for(run / kInstanceLockName);
    ASSERT_TRUE(lock_fd);
    EXPECT_TRUE(fcntl(*lock_fd, F_GETFD) & FD_CLOEXEC);
  }

  // The second claim returns once the first has taken the request in: the window is on its way.
  auto second = InstanceClaim::claim(run, [] { FAIL() << "the later launch shows nothing itself"; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->primary);
  EXPECT_EQ(shown.load(), 1);

  first->primary->release();
  auto third = InstanceClaim::claim(run, [] {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->primary);
}

TEST(MacInstance, ASocketLeftByAnEndedAgentDoesNotStopTheNextOne) {
  TempDir dir;
  fs::path run = dir.path() / "run";
  fs::create_directories(run);
  { std::ofstream(run / kInstanceSocketName) << "stale"; }
  std::atomic<int> shown{0};
  auto first = InstanceClaim::claim(run, [&] { ++shown; });
  ASSERT_TRUE(first && first->primary);
  auto second = InstanceClaim::claim(run, [] {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->primary);
  EXPECT_EQ(shown.load(), 1);
}

TEST(MacInstance, WhereNoSocketFitsTheLockStillDecides) {
  TempDir dir;
  // Longer than any Unix socket path may be.
  fs::path run = dir.path() / std::string(120, 'd');
  Logs logs;
  auto first = InstanceClaim::claim(run, [] {});
  ASSERT_TRUE(first && first->primary);
  auto second = InstanceClaim::claim(run, [] {});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->primary);
  ASSERT_EQ(logs.lines->size(), 2u);
  EXPECT_TRUE(
      (*logs.lines)[0].starts_with("startup: a later launch cannot reach this agent: the socket path is "
                                   "too long"));
  EXPECT_TRUE(
      (*logs.lines)[1].starts_with("startup: cannot reach the running agent: the socket path is too long"));
}

}  // namespace
}  // namespace orvanta::platform::macos
