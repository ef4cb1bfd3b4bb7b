// The macOS shell against the recording Objective-C runtime and libdispatch: what it sends AppKit and WebKit
// for a tray model, a click, the settings window, its navigation, the application's life, signals and a
// second launch. The runtime answers every message through a function of the message's own C type, so a
// wrong cast, a message to the wrong class or a missing argument stops the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fakes/objc_runtime.h"
#include "fixture.h"
#include "platform/macos/shell.h"

namespace orvanta::platform::macos {
namespace {

namespace fake = testing::fake_objc;
using fake::Value;
using objc::Id;
using namespace std::chrono_literals;

constexpr long kLinkActivated = 0;
constexpr long kOther = -1;

Image glyph(uint8_t shade) {
  Image image{44, 44, std::vector<uint8_t>(44 * 44 * 4, 0)};
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = image.rgba[i + 1] = image.rgba[i + 2] = shade;
    image.rgba[i + 3] = (i / 4) % 3 == 0 ? 255 : 0;
  }
  // A green status dot pixel.
  image.rgba[4 * 40 + 0] = 52, image.rgba[4 * 40 + 1] = 199, image.rgba[4 * 40 + 2] = 89;
  image.rgba[4 * 40 + 3] = 255;
  return image;
}

MenuEntry item(std::string id, std::string text, bool enabled) {
  return {std::move(id), std::move(text), enabled, false};
}

MenuEntry separator() {
  return {"", "", true, true};
}

TrayModel starting_model() {
  return {glyph(0),
          true,
          "Orvanta",
          std::nullopt,
          {item("status", "Pairing…", false), separator(), item("lock_now", "Lock Now", true),
           item("quit", "Quit Orvanta", true)}};
}

// The last argument the receiver got with this selector.
Value last_arg(Id receiver, const std::string& selector, size_t index = 0) {
  auto calls = fake::calls_to(receiver, selector);
  if (calls.empty() || calls.back().args.size() <= index) return {};
  return calls.back().args[index];
}

std::string text_arg(Id receiver, const std::string& selector) {
  return fake::text(last_arg(receiver, selector).id());
}

Id the_one(const std::string& selector) {
  auto calls = fake::calls(selector);
  return calls.size() == 1 ? calls[0].receiver : nullptr;
}

class MacShellTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::LogCapture logs;
  std::chrono::steady_clock::time_point now{};
  std::optional<int> ended;
  std::vector<std::string> clicks;
  std::shared_ptr<MacShell> shell;

  void SetUp() override {
    fake::reset();
    shell = make_shell();
    shell->set_menu_handler([this](const std::string& id) { clicks.push_back(id); });
  }
  void TearDown() override {
    shell.reset();
    // The shell's text never carries the bridge token, whatever the test did.
    for (const auto& line : logs.all()) EXPECT_EQ(line.find("#token="), std::string::npos) << line;
  }

  std::shared_ptr<MacShell> make_shell(bool signals = false) {
    ShellConfig c;
    for (auto* path : {&c.paths.objc_runtime, &c.paths.dispatch_library, &c.paths.foundation_framework,
                       &c.paths.appkit_framework, &c.paths.webkit_framework})
      *path = ORVANTA_FAKE_OBJC;
    c.runtime_dir = dir.path / "run";
    c.executable = "/bin/true";
    c.handle_signals = signals;
    c.now = [this] { return now; };
    c.end_process = [this](int code) { ended = code; };
    auto made = MacShell::create(std::move(c));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // Runs the shell's start (delegate, main menu, appearance observer) without its event loop.
  void start(const std::function<void()>& more = {}) {
    EXPECT_EQ(shell->run([&] {
      if (more) more();
      shell->exit(0);
    }),
              0);
  }

  Id app() { return fake::singleton("NSApplication"); }
  Id status_item_made() {
    auto items = fake::prop(fake::singleton("NSStatusBar"), "items").list;
    return items.empty() ? nullptr : items.back();
  }
  Id button() { return fake::prop(status_item_made(), "button").id(); }
  Id shown_menu() { return last_arg(status_item_made(), "setMenu:").id(); }
  std::vector<Id> menu_items() { return fake::prop(shown_menu(), "items").list; }
  Id menu_item(const std::string& title) {
    for (Id i : menu_items())
      if (fake::text(fake::prop(i, "title").id()) == title) return i;
    return nullptr;
  }
};

TEST_F(MacShellTest, ATrayModelShowsItsGlyphTooltipTitleAndMenu) {
  TrayModel model = starting_model();
  ASSERT_TRUE(shell->show_tray(model));

  ASSERT_EQ(fake::calls("statusItemWithLength:").size(), 1u);
  EXPECT_EQ(fake::calls("statusItemWithLength:")[0].args[0].real, -1.0);  // variable length
  // The glyph: straight RGBA at double resolution, 44 pixels for 22 points, a template image as the model
  // says.
  Id rep = the_one("bitmapData");
  ASSERT_TRUE(rep);
  auto init = fake::calls_to(rep,
                             "initWithBitmapDataPlanes:pixelsWide:pixelsHigh:bitsPerSample:samplesPerPixel:"
                             "hasAlpha:isPlanar:colorSpaceName:bitmapFormat:bytesPerRow:bitsPerPixel:");
  ASSERT_EQ(init.size(), 1u);
  std::vector<long long> numbers;
  for (size_t i : {1, 2, 3, 4, 5, 6, 8, 9, 10}) numbers.push_back(init[0].args[i].integer);
  EXPECT_EQ(numbers, (std::vector<long long>{44, 44, 8, 4, 1, 0, 2, 176, 32}));
  EXPECT_EQ(fake::text(init[0].args[7].id()), "NSDeviceRGBColorSpace");
  EXPECT_EQ(fake::bytes(rep), model.image.rgba);
  EXPECT_EQ(last_arg(rep, "setSize:").fields, (std::vector<double>{22, 22}));
  Id image = last_arg(button(), "setImage:").id();
  ASSERT_TRUE(image);
  EXPECT_EQ(fake::prop(image, "size").fields, (std::vector<double>{22, 22}));
  EXPECT_EQ(fake::prop(image, "representations").list, std::vector<Id>{rep});
  EXPECT_EQ(last_arg(image, "setTemplate:").integer, 1);

  EXPECT_EQ(text_arg(button(), "setToolTip:"), "Orvanta");
  EXPECT_EQ(text_arg(button(), "setTitle:"), "");
  EXPECT_EQ(last_arg(button(), "setImagePosition:").integer, 1);  // the image only
  // Countdowns in monospaced digits at the menu bar's size.
  Id font = last_arg(button(), "setFont:").id();
  EXPECT_EQ(fake::prop(font, "monospacedDigits").integer, 1);
  EXPECT_EQ(fake::prop(font, "pointSize").real, 14.0);

  // The menu: the model's texts, enabled states and separators, AppKit's own enabling off.
  EXPECT_EQ(last_arg(shown_menu(), "setAutoenablesItems:").integer, 0);
  auto items = menu_items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(fake::prop(items[1], "separator").integer, 1);
  struct Expected {
    size_t index;
    const char* title;
    long long enabled;
  } expected[] = {{0, "Pairing…", 0}, {2, "Lock Now", 1}, {3, "Quit Orvanta", 1}};
  for (const auto& e : expected) {
    Id i = items[e.index];
    EXPECT_EQ(fake::text(fake::prop(i, "title").id()), e.title);
    EXPECT_EQ(fake::prop(i, "enabled").integer, e.enabled) << e.title;
    EXPECT_EQ(fake::prop(i, "tag").integer, static_cast<long long>(e.index));
    EXPECT_EQ(fake::prop(i, "action").text, "orvantaMenuItemClicked:");
    EXPECT_TRUE(fake::prop(i, "target").id());
  }
}

TEST_F(MacShellTest, ATickChangesOnlyWhatDiffersAndAMenuOfTheSameShapeInPlace) {
  TrayModel model = starting_model();
  ASSERT_TRUE(shell->show_tray(model));
  Id menu = shown_menu();
  Id lock_now = menu_item("Lock Now");
  size_t images = fake::calls("setImage:").size();

  model.title = "1:30";
  model.menu[0].text = "Status: Online";
  model.menu[2].enabled = false;
  auto before = fake::calls().size();
  ASSERT_TRUE(shell->show_tray(model));
  std::vector<std::string> sent;
  auto all = fake::calls();
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].selector.starts_with("set")) sent.push_back(all[i].cls + " " + all[i].selector);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"NSStatusBarButton setTitle:", "NSStatusBarButton setImagePosition:",
                                      "NSMenuItem setTitle:", "NSMenuItem setEnabled:"}));
  EXPECT_EQ(shown_menu(), menu);
  EXPECT_EQ(fake::text(fake::prop(menu_items()[0], "title").id()), "Status: Online");
  EXPECT_EQ(fake::prop(lock_now, "enabled").integer, 0);
  EXPECT_EQ(text_arg(button(), "setTitle:"), "1:30");
  EXPECT_EQ(last_arg(button(), "setImagePosition:").integer, 2);  // the title right of the glyph
  EXPECT_EQ(fake::calls("setImage:").size(), images);

  // The same model again sends nothing.
  before = fake::calls().size();
  ASSERT_TRUE(shell->show_tray(model));
  all = fake::calls();
  for (size_t i = before; i < all.size(); ++i)
    EXPECT_FALSE(all[i].selector.starts_with("set")) << all[i].selector;

  // Another shape replaces the menu.
  model.menu.insert(model.menu.begin() + 1, item("remote_status", "Remote Commands: Enabled", false));
  ASSERT_TRUE(shell->show_tray(model));
  EXPECT_NE(shown_menu(), menu);
  EXPECT_EQ(menu_items().size(), 5u);
  EXPECT_EQ(fake::calls("statusItemWithLength:").size(), 1u);
}

TEST_F(MacShellTest, AGlyphWithFinalColoursFollowsTheMenuBarsAppearanceAtOnce) {
  start();
  TrayModel model = starting_model();
  model.image_is_template = false;       // the rendered icon: black glyph, green dot
  ASSERT_TRUE(shell->show_tray(model));  // first shown: the button reports no appearance of its own, Aqua
  auto shown_pixels = [&] { return fake::bytes(fake::calls("bitmapData").back().receiver); };
  EXPECT_EQ(shown_pixels(), model.image.rgba);
  EXPECT_EQ(last_arg(last_arg(button(), "setImage:").id(), "setTemplate:").integer, 0);

  // The menu bar turns dark: the observer the shell registered on NSApp hears of it, and the glyph turns
  // white while the dot keeps its colour.
  auto observers = fake::prop(app(), "observers").list;
  ASSERT_EQ(observers.size(), 1u);
  EXPECT_EQ(fake::text(last_arg(app(), "addObserver:forKeyPath:options:context:", 1).id()),
            "effectiveAppearance");
  fake::set_prop(button(), "effectiveAppearance", Value::object(fake::appearance(true)));
  fake::invoke<void>(observers[0],
                     "observeValueForKeyPath:ofObject:change:context:", fake::string("effectiveAppearance"),
                     app(), static_cast<Id>(nullptr), static_cast<void*>(nullptr));
  auto dark = shown_pixels();
  EXPECT_EQ(dark, tinted_for_menu_bar(model.image, true).rgba);
  EXPECT_EQ(dark[4 * 40], 52);
  EXPECT_EQ(dark[4 * 3 + 3], 255);
  EXPECT_EQ(dark[4 * 3], 255);

  // A template image is the system's to tint: an appearance change makes no new image.
  model.image_is_template = true;
  ASSERT_TRUE(shell->show_tray(model));
  size_t reps = fake::calls("bitmapData").size();
  fake::set_prop(button(), "effectiveAppearance", Value::object(fake::appearance(false)));
  fake::invoke<void>(observers[0],
                     "observeValueForKeyPath:ofObject:change:context:", fake::string("effectiveAppearance"),
                     app(), static_cast<Id>(nullptr), static_cast<void*>(nullptr));
  EXPECT_EQ(fake::calls("bitmapData").size(), reps);
  EXPECT_EQ(fake::method_types(observers[0], "observeValueForKeyPath:ofObject:change:context:"), "v@:@@@^v");
}

TEST_F(MacShellTest, AClickReachesTheMenuHandlerOnceTheMenuHasClosed) {
  ASSERT_TRUE(shell->show_tray(starting_model()));
  Id lock_now = menu_item("Lock Now");
  Id target = fake::prop(lock_now, "target").id();
  std::string action = fake::prop(lock_now, "action").text;
  EXPECT_EQ(fake::method_types(target, action), "v@:@");

  fake::invoke<void>(target, action, lock_now);
  EXPECT_TRUE(clicks.empty());  // not inside the menu's own tracking
  EXPECT_EQ(fake::drain(), 1u);
  EXPECT_EQ(clicks, std::vector<std::string>{"lock_now"});

  // An item of a menu no longer shown, and a separator, do nothing.
  TrayModel other = starting_model();
  other.menu.pop_back();
  ASSERT_TRUE(shell->show_tray(other));
  fake::invoke<void>(target, action, lock_now);
  fake::invoke<void>(target, action, menu_items()[1]);
  fake::drain();
  EXPECT_EQ(clicks.size(), 1u);
}

TEST_F(MacShellTest, TheSettingsWindowIsMadeOnFirstShowWithTheBridgesPage) {
  ASSERT_TRUE(shell->start_command_bridge([](const std::string&, const nlohmann::json&, Reply reply) {
    reply(nlohmann::ordered_json(nullptr));
  }));
  EXPECT_TRUE(fake::calls("initWithContentRect:styleMask:backing:defer:").empty());
  EXPECT_TRUE(shell->has_window("settings"));
  EXPECT_FALSE(shell->has_window("other"));
  EXPECT_FALSE(shell->show_window("other"));

  ASSERT_TRUE(shell->show_window("settings"));
  auto init = fake::calls("initWithContentRect:styleMask:backing:defer:");
  ASSERT_EQ(init.size(), 1u);
  Id window = init[0].receiver;
  EXPECT_EQ(init[0].args[0].fields, (std::vector<double>{0, 0, 640, 720}));
  EXPECT_EQ(init[0].args[1].integer, 15);  // titled, closable, miniaturizable, resizable
  EXPECT_EQ(init[0].args[2].integer, 2);   // buffered
  EXPECT_EQ(text_arg(window, "setTitle:"), "Orvanta Settings");
  EXPECT_EQ(last_arg(window, "setContentMinSize:").fields, (std::vector<double>{560, 560}));
  EXPECT_EQ(last_arg(window, "setReleasedWhenClosed:").integer, 0);
  EXPECT_EQ(last_arg(window, "setCollectionBehavior:").integer, 2);  // to the Space the user is on
  Id delegate = last_arg(window, "setDelegate:").id();
  EXPECT_TRUE(delegate);

  Id view = the_one("initWithFrame:configuration:");
  ASSERT_TRUE(view);
  Id config = last_arg(view, "initWithFrame:configuration:", 1).id();
  EXPECT_EQ(fake::prop(last_arg(config, "setWebsiteDataStore:").id(), "persistent").integer, 0);
  EXPECT_EQ(last_arg(view, "setNavigationDelegate:").id(), delegate);
  EXPECT_EQ(last_arg(window, "setContentView:").id(), view);
  // The token reaches the page inside the process, in the URL fragment the page reads and removes.
  Id request = last_arg(view, "loadRequest:").id();
  std::string url = fake::text(fake::prop(fake::prop(request, "URL").id(), "absoluteString").id());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(url.find("/index.html#token="), std::string::npos);
  EXPECT_EQ(url.size() - url.find("#token=") - 7, 64u);  // 256 bits as hex
  // Shown: activated and focused.
  EXPECT_EQ(last_arg(app(), "activateIgnoringOtherApps:").integer, 1);
  EXPECT_EQ(fake::prop(window, "visible").integer, 1);

  // Shown again from the Dock's point of view: un-minimised, the same window, the page not loaded anew.
  fake::set_prop(window, "miniaturized", Value::number(1));
  ASSERT_TRUE(shell->show_window("settings"));
  EXPECT_EQ(fake::calls_to(window, "deminiaturize:").size(), 1u);
  EXPECT_EQ(fake::calls("initWithContentRect:styleMask:backing:defer:").size(), 1u);
  EXPECT_EQ(fake::calls_to(view, "loadRequest:").size(), 1u);
  EXPECT_TRUE(shell->focus_window("settings"));
}

TEST_F(MacShellTest, ClosingHidesTheWindowWhichKeepsItsPage) {
  std::vector<std::string> closes;
  shell->set_close_listener([&](const std::string& label) {
    closes.push_back(label);
    (void)shell->hide_window(label);
    return true;
  });
  ASSERT_TRUE(shell->show_window("settings"));
  Id window = the_one("initWithContentRect:styleMask:backing:defer:");
  Id delegate = last_arg(window, "setDelegate:").id();
  EXPECT_EQ(fake::method_types(delegate, "windowShouldClose:"), "c@:@");  // BOOL is signed char on x86_64
  EXPECT_EQ(fake::invoke<objc::Bool>(delegate, "windowShouldClose:", window), objc::kNo);
  EXPECT_EQ(closes, std::vector<std::string>{"settings"});
  EXPECT_EQ(fake::prop(window, "visible").integer, 0);
  EXPECT_FALSE(shell->focus_window("settings"));  // hidden: nothing to focus

  // Without a listener the shell hides it itself; it is never closed.
  shell->set_close_listener({});
  ASSERT_TRUE(shell->show_window("settings"));
  EXPECT_EQ(fake::invoke<objc::Bool>(delegate, "windowShouldClose:", window), objc::kNo);
  EXPECT_EQ(fake::prop(window, "visible").integer, 0);
  EXPECT_EQ(fake::calls("initWithContentRect:styleMask:backing:defer:").size(), 1u);
}

// A navigation as WebKit hands it to the delegate.
Id navigation(const std::string& url, long type, bool in_this_window) {
  Id ns_url = fake::make("NSURL", {{"absoluteString", Value::object(fake::string(url))}});
  Id request = fake::make("NSURLRequest", {{"URL", Value::object(ns_url)}});
  std::map<std::string, Value> props{{"request", Value::object(request)},
                                     {"navigationType", Value::number(type)}};
  if (in_this_window) props["targetFrame"] = Value::object(fake::make("WKFrameInfo"));
  return fake::make("WKNavigationAction", props);
}

TEST_F(MacShellTest, TheViewShowsTheBridgesOriginAndHandsFollowedLinksToTheWorkspace) {
  ASSERT_TRUE(shell->start_command_bridge([](const std::string&, const nlohmann::json&, Reply) {}));
  ASSERT_TRUE(shell->show_window("settings"));
  Id view = the_one("initWithFrame:configuration:");
  Id delegate = last_arg(view, "setNavigationDelegate:").id();
  const std::string selector = "webView:decidePolicyForNavigationAction:decisionHandler:";
  EXPECT_EQ(fake::method_types(delegate, selector), "v@:@@@?");
  std::string page = fake::text(
      fake::prop(fake::prop(last_arg(view, "loadRequest:").id(), "URL").id(), "absoluteString").id());
  std::string origin = page.substr(0, page.find("/index.html"));

  struct Case {
    std::string url;
    long type;
    bool in_this_window;
    long policy;  // WKNavigationActionPolicyCancel 0, Allow 1
    bool opened;
  } cases[] = {
      {page, kOther, true, 1, false},
      {origin + "/assets/app.js", kOther, true, 1, false},
      {"https://orvanta.example/help", kLinkActivated, true, 0, true},
      {"https://orvanta.example/help", kLinkActivated, false, 0, true},  // target=_blank
      {"https://orvanta.example/help", kOther, true, 0, false},          // a script's redirect
      {origin + "/index.html", kLinkActivated, false, 0, false},         // no second window of the page
      {origin + "@evil.example/" + page.substr(page.find('#')), kOther, true, 0, false},
      {"file:///etc/passwd", kLinkActivated, true, 0, false},
  };
  for (const auto& c : cases) {
    long policy = -1;
    objc::Block handler = fake::long_block([&](long p) { policy = p; });
    size_t opened = fake::calls("openURL:").size();
    Id action = navigation(c.url, c.type, c.in_this_window);
    fake::invoke<void>(delegate, selector, view, action, handler);
    fake::release_block(handler);
    EXPECT_EQ(policy, c.policy) << c.url;
    auto opens = fake::calls("openURL:");
    EXPECT_EQ(opens.size() - opened, c.opened ? 1u : 0u) << c.url;
    if (c.opened && opens.size() > opened) {
      EXPECT_EQ(opens.back().args[0].id(), fake::prop(fake::prop(action, "request").id(), "URL").id());
    }
  }
  EXPECT_TRUE(logs.contains("settings: refused to open a link outside the settings page (non-fatal)"));

  // A response the view cannot show would be a download.
  const std::string response_selector = "webView:decidePolicyForNavigationResponse:decisionHandler:";
  for (long shows : {1, 0}) {
    long policy = -1;
    objc::Block handler = fake::long_block([&](long p) { policy = p; });
    fake::invoke<void>(delegate, response_selector, view,
                       fake::make("WKNavigationResponse", {{"canShowMIMEType", Value::number(shows)}}),
                       handler);
    fake::release_block(handler);
    EXPECT_EQ(policy, shows);
  }
  EXPECT_TRUE(logs.contains("settings: refused a download from the settings page (non-fatal)"));
}

TEST_F(MacShellTest, APageWhoseWebProcessEndedLoadsAgainAtMostOnceInAWhile) {
  ASSERT_TRUE(shell->start_command_bridge([](const std::string&, const nlohmann::json&, Reply) {}));
  ASSERT_TRUE(shell->show_window("settings"));
  Id view = the_one("initWithFrame:configuration:");
  Id delegate = last_arg(view, "setNavigationDelegate:").id();
  auto loads = [&] { return fake::calls_to(view, "loadRequest:").size(); };
  auto ended = [&] { fake::invoke<void>(delegate, "webViewWebContentProcessDidTerminate:", view); };
  ended();
  EXPECT_EQ(loads(), 2u);
  ended();
  EXPECT_EQ(loads(), 2u);  // a page that keeps failing does not spin
  now += 5s;
  ended();
  EXPECT_EQ(loads(), 3u);
  // Hidden, it loads when next shown, with the token as at first.
  ASSERT_TRUE(shell->hide_window("settings"));
  now += 5s;
  ended();
  EXPECT_EQ(loads(), 3u);
  ASSERT_TRUE(shell->show_window("settings"));
  EXPECT_EQ(loads(), 4u);
  std::string url = fake::text(
      fake::prop(fake::prop(last_arg(view, "loadRequest:").id(), "URL").id(), "absoluteString").id());
  EXPECT_NE(url.find("#token="), std::string::npos);
}

TEST_F(MacShellTest, WithoutABridgeTheWindowShowsItsNotice) {
  ASSERT_TRUE(shell->show_window("settings"));
  Id view = the_one("initWithFrame:configuration:");
  EXPECT_TRUE(fake::calls_to(view, "loadRequest:").empty());
  EXPECT_NE(text_arg(view, "loadHTMLString:baseURL:").find("not available"), std::string::npos);
}

TEST_F(MacShellTest, WithoutWebKitTheWindowSaysWhyAndTheRestGoesOn) {
  shell.reset();
  fake::reset();
  ShellConfig c;
  for (auto* path : {&c.paths.objc_runtime, &c.paths.dispatch_library, &c.paths.foundation_framework,
                     &c.paths.appkit_framework})
    *path = ORVANTA_FAKE_OBJC;
  c.paths.webkit_framework = (dir.path / "absent" / "WebKit").string();
  c.runtime_dir = dir.path / "run";
  shell = *MacShell::create(std::move(c));
  auto shown = shell->show_window("settings");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the settings window cannot open: WebKit is unavailable");
  EXPECT_TRUE(fake::calls("initWithContentRect:styleMask:backing:defer:").empty());
  EXPECT_TRUE(shell->show_tray(starting_model()));
}

TEST_F(MacShellTest, RunIsAnAccessorysEventLoopThatEndsOnExit) {
  std::thread::id main_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  int code = shell->run([&] {
    shell->set_accessory_activation_policy();
    // Work from another thread runs on the main thread, in order, and may end the loop.
    std::thread([&] {
      shell->dispatch([&] { ran_on = std::this_thread::get_id(); });
      shell->dispatch([&] { shell->exit(3); });
    }).join();
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(ran_on, main_thread);
  EXPECT_EQ(last_arg(app(), "setActivationPolicy:").integer, 1);  // accessory: no Dock icon, no menu bar
  // -stop: takes effect with the next event, which the shell posts itself.
  Id event = last_arg(app(), "postEvent:atStart:").id();
  EXPECT_EQ(fake::prop(event, "type").integer, 15);  // application-defined
  EXPECT_EQ(fake::calls("stop:").size(), 1u);

  // The main menu no one sees gives the page copy, paste and undo, and Command-W.
  Id main_menu = last_arg(app(), "setMainMenu:").id();
  auto top = fake::prop(main_menu, "items").list;
  ASSERT_EQ(top.size(), 1u);
  std::vector<std::string> commands;
  for (Id i : fake::prop(fake::prop(top[0], "submenu").id(), "items").list) {
    commands.push_back(fake::prop(i, "action").text + " " + fake::text(fake::prop(i, "keyEquivalent").id()));
    EXPECT_FALSE(fake::prop(i, "target").id());  // to whatever has the focus
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"undo: z", "redo: Z", "cut: x", "copy: c", "paste: v",
                                                "selectAll: a", "performClose: w"}));
  // Work queued after the exit is dropped.
  shell->dispatch([] { FAIL() << "ran after exit"; });
  fake::drain();
}

TEST_F(MacShellTest, SignalsRunQuitAndSettingsOnTheMainThread) {
  shell = make_shell(/*signals=*/true);
  std::vector<std::string> seen;
  shell->set_menu_handler([&](const std::string& id) {
    seen.push_back(id);
    if (id == "quit") shell->exit(0);
  });
  int code = shell->run([&] {
    EXPECT_EQ(fake::signal_sources(), (std::vector<int>{SIGTERM, SIGINT, SIGUSR1}));
    struct sigaction action {};
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_IGN);  // the source sees it; the default action does not end the process
    fake::deliver_signal(SIGUSR1);
    fake::deliver_signal(SIGINT);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"settings", "quit"}));
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) ::signal(sig, SIG_DFL);
}

TEST_F(MacShellTest, OpeningTheAppAgainShowsSettings) {
  // AppKit asks from within run(); the delegate (the menu items' target) is the same object before it.
  ASSERT_TRUE(shell->show_tray(starting_model()));
  Id d = fake::prop(menu_item("Lock Now"), "target").id();
  EXPECT_EQ(fake::method_types(d, "applicationShouldHandleReopen:hasVisibleWindows:"), "c@:@c");
  EXPECT_EQ(fake::invoke<objc::Bool>(d, "applicationShouldHandleReopen:hasVisibleWindows:", app(), objc::kNo),
            objc::kNo);
  EXPECT_TRUE(clicks.empty());
  fake::drain();
  EXPECT_EQ(clicks, std::vector<std::string>{"settings"});
}

TEST_F(MacShellTest, LogoutRunsQuitAndEndsTheProcessWhenQuitIsDone) {
  ASSERT_TRUE(shell->show_tray(starting_model()));
  Id d = fake::prop(menu_item("Lock Now"), "target").id();
  EXPECT_EQ(fake::method_types(d, "applicationShouldTerminate:"), "Q@:@");
  EXPECT_EQ(fake::invoke<unsigned long>(d, "applicationShouldTerminate:", app()), 2UL);  // later
  EXPECT_EQ(clicks, std::vector<std::string>{"quit"});
  EXPECT_FALSE(ended);
  shell->exit(0);  // what Quit does once the offline beacon went out
  EXPECT_EQ(ended, std::optional<int>(0));
}

TEST_F(MacShellTest, ASecondLaunchShowsTheFirstOnesSettingsAndLeaves) {
  ASSERT_TRUE(shell->become_primary_instance());
  auto second = make_shell();
  second->set_menu_handler([](const std::string& id) { FAIL() << "the later launch ran " << id; });
  EXPECT_FALSE(second->become_primary_instance());
  fake::drain();
  EXPECT_EQ(clicks, std::vector<std::string>{"settings"});
  second.reset();

  // A restart gives the lock to the process it starts before this one ends.
  start([&] { shell->restart(); });
  auto third = make_shell();
  EXPECT_TRUE(third->become_primary_instance());
}

}  // namespace
}  // namespace orvanta::platform::macos
