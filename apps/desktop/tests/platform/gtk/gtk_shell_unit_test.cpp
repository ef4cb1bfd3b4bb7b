// The desktop shell's decisions: which addresses the settings view may show or hand to the browser, how a
// portal value and GTK's theme sources read, what the tray's item says and signals, how the menu changes,
// how the tray names, tints and encodes its icon, and where and how the settings window module is opened.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/status_icon.h"
#include "base/files.h"
#include "base/log.h"
#include "platform/gtk/appearance.h"
#include "platform/gtk/page_policy.h"
#include "platform/gtk/status_item.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/tray_icons.h"
#include "platform/gtk/tray_menu.h"
#include "platform/gtk/window_host.h"
#include "platform/headless/instance.h"
#include "sys/dirs.h"
#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

// The settings-page addresses below are judged against this port; 41235 in the first test is its
// neighbour, so a mismatch of one must already count.
constexpr uint16_t kPort = 41234;

// A directory of its own under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the X's inside the string it is given, so the pattern has to be a writable
  // copy and holds the real name afterwards. On failure path_ stays empty.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-gtk-unit-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
    // path means nothing was created, so nothing is removed.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates missing parent directories and replaces what the file held. The stream is a temporary
// that closes at the end of its statement, so the text is on disk before a caller reads it or
// waits for a file event.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Scheme, host and port must all match, whatever path or fragment follows. No address at all is
// refused as well.
TEST(GtkSettingsView, OnlyTheBridgesOwnOriginIsShown) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:41234/index.html#token=abc", kPort));
  EXPECT_TRUE(same_origin("http://127.0.0.1:41234/assets/app.js", kPort));
  EXPECT_FALSE(same_origin("http://127.0.0.1:41235/index.html", kPort));
  EXPECT_FALSE(same_origin("https://127.0.0.1:41234/index.html", kPort));
  // localhost usually leads to the same machine, but the host is compared as written, not as
  // resolved.
  EXPECT_FALSE(same_origin("http://localhost:41234/index.html", kPort));
  // Host and port are right here; the user name in front of them is enough to refuse the address.
  EXPECT_FALSE(same_origin("http://user@127.0.0.1:41234/", kPort));
  EXPECT_FALSE(same_origin("http://127.0.0.1.example:41234/", kPort));
  EXPECT_FALSE(same_origin("file:///etc/passwd", kPort));
  EXPECT_FALSE(same_origin("about:blank", kPort));
  EXPECT_FALSE(same_origin(nullptr, kPort));
  // Port 0 matches nothing, so there is no address to show while no real port is known.
  EXPECT_FALSE(same_origin("http://127.0.0.1:41234/", 0));
}

TEST(GtkSettingsView, OnlyWebAndMailLinksLeaveForTheBrowser) {
  EXPECT_TRUE(opens_outside("https://dashboard.orvanta.example/"));
  // Schemes are compared without regard to case.
  EXPECT_TRUE(opens_outside("HTTP://example.org"));
  EXPECT_TRUE(opens_outside("mailto:support@orvanta.example"));
  EXPECT_FALSE(opens_outside("file:///home"));
  EXPECT_FALSE(opens_outside("javascript:alert(1)"));
  EXPECT_FALSE(opens_outside("x-scheme-handler:whatever"));
  EXPECT_FALSE(opens_outside("no scheme"));
  EXPECT_FALSE(opens_outside(nullptr));
}

TEST(GtkAppearance, ColorSchemeReadsThroughItsVariantBoxes) {
  // g_variant_new_* returns a floating reference. g_variant_ref_sink turns it into a full one,
  // which the smart pointer can then own and drop.
  GVariantPtr bare(g_variant_ref_sink(g_variant_new_uint32(1)));
  EXPECT_EQ(color_scheme_from(bare.get()), ColorScheme::PreferDark);
  // Read answers (v) holding a variant holding the value.
  GVariantPtr read(g_variant_ref_sink(g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(2)))));
  EXPECT_EQ(color_scheme_from(read.get()), ColorScheme::PreferLight);
  // One box without the tuple around it must unwrap too: variant, then uint32 0.
  GVariantPtr none(g_variant_ref_sink(g_variant_new_variant(g_variant_new_uint32(0))));
  EXPECT_EQ(color_scheme_from(none.get()), ColorScheme::NoPreference);
  // Values the portal does not define mean no preference; other types mean nothing.
  GVariantPtr unknown(g_variant_ref_sink(g_variant_new_uint32(7)));
  EXPECT_EQ(color_scheme_from(unknown.get()), ColorScheme::NoPreference);
  GVariantPtr text(g_variant_ref_sink(g_variant_new_string("dark")));
  // nullopt says that no colour scheme could be read, which is kept apart from NoPreference, a
  // valid answer.
  EXPECT_EQ(color_scheme_from(text.get()), std::nullopt);
  EXPECT_EQ(color_scheme_from(nullptr), std::nullopt);
}

TEST(GtkAppearance, ThemeSourcesDecideInGtksOrder) {
  const std::string ini_dark = "[Settings]\ngtk-application-prefer-dark-theme=true\n";
  const std::string ini_one = "[Settings]\ngtk-application-prefer-dark-theme=1\n";
  // Both keys say light here, so neither can turn the result dark when this text comes last in the
  // list.
  const std::string ini_light =
      "[Settings]\ngtk-application-prefer-dark-theme=false\ngtk-theme-name=Adwaita\n";
  const std::string ini_dark_theme = "[Settings]\ngtk-theme-name=Arc-Dark\n";
  const std::string ini_font_only = "[Settings]\ngtk-font-name=Cantarell 11\n";
  struct Case {
    const char* what;
    // The rows name only the sources they exercise; the fields they leave out keep their defaults
    // and count as unset.
    ThemeSources sources;
    bool dark;
  };
  // The sources are asked in turn: GTK_THEME, GNOME's color-scheme, GNOME's theme name, then
  // settings.ini. The settings_ini list runs from the system's file to the user's, and later files
  // override earlier ones key by key. So {ini_dark, ini_light} ends with prefer-dark false and is
  // light, while {ini_dark, ini_font_only} keeps the first file's true and is dark.
  const Case cases[] = {
      {"nothing set", {}, false},
      {"GTK_THEME's dark variant", {.gtk_theme_env = "Adwaita:dark"}, true},
      {"GTK_THEME overrides the rest", {.gtk_theme_env = "Adwaita", .color_scheme = "prefer-dark"}, false},
      {"an empty GTK_THEME counts as unset", {.gtk_theme_env = "", .color_scheme = "prefer-dark"}, true},
      {"GNOME prefers dark", {.color_scheme = "prefer-dark"}, true},
      {"GNOME prefers light over a dark theme",
       {.color_scheme = "prefer-light", .gnome_theme = "Adwaita-dark"},
       false},
      {"GNOME without preference: its theme",
       {.color_scheme = "default", .gnome_theme = "Adwaita-dark"},
       true},
      {"GNOME's theme set: settings.ini not read",
       {.gnome_theme = "Adwaita", .settings_ini = {ini_dark}},
       false},
      {"settings.ini prefers dark", {.settings_ini = {ini_dark}}, true},
      {"settings.ini prefers dark as 1", {.settings_ini = {ini_one}}, true},
      {"settings.ini with a dark theme name", {.settings_ini = {ini_dark_theme}}, true},
      {"the user's settings.ini wins", {.settings_ini = {ini_dark, ini_light}}, false},
      {"a key the user's file lacks comes from the system's",
       {.settings_ini = {ini_dark, ini_font_only}},
       true},
      {"a key outside [Settings] is not GTK's",
       {.settings_ini = {"[Other]\ngtk-theme-name=X-dark\n"}},
       false},
      {"a file that does not parse", {.settings_ini = {"not an ini file\x01"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(prefers_dark(c.sources), c.dark) << c.what;
}

// The session's real sources: GSettings (its memory backend, as the user's values) and the user's
// settings.ini under XDG_CONFIG_HOME. GLib reads both variables once, so this test alone sets them.
TEST(GtkAppearance, ThemeSourcesAreReadFromTheSession) {
  TempDir config;
  write_text(config.path() / "gtk-3.0/settings.ini", "[Settings]\ngtk-theme-name=Adwaita-dark\n");
  // This has to happen before GLib is first asked for the configuration directory in this process,
  // since it keeps its first answer.
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // GTK_THEME outranks the other sources, so one inherited from the developer's session would
  // decide both results below.
  unsetenv("GTK_THEME");
  ThemeSources before = read_theme_sources();
  // A fatal check, because back() on an empty vector is undefined. The user's file is the last
  // entry.
  ASSERT_FALSE(before.settings_ini.empty());
  EXPECT_NE(before.settings_ini.back().find("Adwaita-dark"), std::string::npos);
  EXPECT_EQ(before.color_scheme, std::nullopt) << "a default is not the user's choice";
  EXPECT_TRUE(prefers_dark(before));

  // The default source belongs to GLib and is not released here, while the schema looked up in it
  // is a reference of our own and is. The lookup comes first because g_settings_new aborts the
  // whole process when the schema is not installed; this way only the test fails.
  GSettingsSchemaSource* installed = g_settings_schema_source_get_default();
  ASSERT_NE(installed, nullptr);
  GSettingsSchema* schema = g_settings_schema_source_lookup(installed, "org.gnome.desktop.interface", TRUE);
  ASSERT_NE(schema, nullptr) << "gsettings-desktop-schemas is installed by scripts/setup";
  g_settings_schema_unref(schema);
  GObjectPtr<GSettings> settings(g_settings_new("org.gnome.desktop.interface"));
  ASSERT_TRUE(g_settings_set_string(settings.get(), "color-scheme", "prefer-light"));
  ThemeSources after = read_theme_sources();
  EXPECT_EQ(after.color_scheme, "prefer-light");
  // settings.ini still names Adwaita-dark, so a light result shows that GNOME's color-scheme
  // outranks it.
  EXPECT_FALSE(prefers_dark(after));
}

// The watch starts from its fallback and lets a portal value override it; NoPreference hands the
// decision back to the fallback. The callback runs when the outcome flips, not whenever a value
// arrives.
TEST(GtkAppearance, WatchFollowsThePortalOverItsFallback) {
  struct Case {
    bool fallback_dark;
    ColorScheme scheme;
    bool dark;
    int changes;
  };
  // For example, a dark fallback with PreferLight goes from dark to light, one change; with
  // PreferDark it stays dark, so no change is reported.
  const Case cases[] = {
      {false, ColorScheme::PreferDark, true, 1},    {false, ColorScheme::PreferLight, false, 0},
      {false, ColorScheme::NoPreference, false, 0}, {true, ColorScheme::PreferLight, false, 1},
      {true, ColorScheme::NoPreference, true, 0},   {true, ColorScheme::PreferDark, true, 0},
  };
  // No bus, so no portal: only what the test applies.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus", 1);
  for (const auto& c : cases) {
    int changes = 0;
    bool fallback = c.fallback_dark;
    // The fallback is captured by reference, so flipping the variable later changes what the watch
    // reads the next time it asks.
    AppearanceWatch watch([&fallback] { return fallback; }, [&changes] { ++changes; });
    EXPECT_EQ(watch.dark(), c.fallback_dark);
    watch.apply(c.scheme);
    EXPECT_EQ(watch.dark(), c.dark) << static_cast<int>(c.scheme);
    EXPECT_EQ(changes, c.changes) << static_cast<int>(c.scheme);
    // settings.ini changes GTK's own choice: it counts only where the portal has no preference.
    fallback = !fallback;
    // Called directly, so the check needs neither a file monitor nor a running main loop.
    watch.settings_ini_changed();
    // The fallback has been flipped by now. With a dark start and NoPreference the watch must turn
    // light; with PreferDark it must stay dark.
    EXPECT_EQ(watch.dark(), c.scheme == ColorScheme::NoPreference ? fallback : c.dark);
  }
}

TEST(GtkAppearance, TheUsersSettingsIniIsFollowedAsItChanges) {
  TempDir home;
  setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvanta-test-bus", 1);
  // GLib keeps the first configuration directory it was asked for; an earlier test's is a temporary one too.
  const std::string ini = user_settings_ini();
  // The next steps delete and rewrite this file. Stopping here unless it lies under the temporary
  // directory keeps the test from touching the developer's own settings.ini.
  ASSERT_TRUE(ini.starts_with(std::filesystem::temp_directory_path().string())) << ini;
  std::error_code ec;
  // The file may well not exist; the error is collected only so that nothing throws.
  std::filesystem::remove(ini, ec);
  // A configuration directory without the file yet, as most users have.
  std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
  int changes = 0;
  // settings.ini alone: an earlier test may have left the GNOME settings of this process set.
  auto ini_only = [] {
    return prefers_dark(ThemeSources{.settings_ini = read_theme_sources().settings_ini});
  };
  AppearanceWatch watch(ini_only, [&changes] { ++changes; });
  EXPECT_FALSE(watch.dark());
  write_text(ini, "[Settings]\ngtk-application-prefer-dark-theme=true\n");
  // The file monitor speaks on the main loop; bounded.
  for (int i = 0; i < 500 && !watch.dark(); ++i) {
    // FALSE means do not block: one pass handles what is ready and returns. With 10 ms between
    // passes, 500 passes wait about five seconds at most before the checks below fail.
    g_main_context_iteration(nullptr, FALSE);
    usleep(10'000);
  }
  EXPECT_TRUE(watch.dark());
  // Creating and filling the file can raise several file events, but the outcome flips from light
  // to dark just once.
  EXPECT_EQ(changes, 1);
  // Removed by hand, because GLib may still be using an earlier test's directory, which this
  // test's TempDir does not clean up.
  std::filesystem::remove(ini, ec);
  unsetenv("XDG_CONFIG_HOME");
}

// The common starting point of the tray item tests. Title and icon description are the same text,
// and status is left at its default, which the property test expects to read as Active.
ItemState countdown_state() {
  return {.icon_name = "orvanta-tray-00000000000000aa",
          .icon_theme_path = "/run/user/1000/com.orvanta.desktop/tray",
          .icon_description = "Orvanta — connected",
          .title = "Orvanta — connected",
          .label = "29:59"};
}

// Takes over the floating variant it is given and returns its text form. TRUE asks for type
// annotations, which is why an object path prints as objectpath '/...' while a plain string is
// only quoted. A null variant becomes (none).
std::string printed(GVariant* floating) {
  if (!floating) return "(none)";
  GVariantPtr value(g_variant_ref_sink(floating));
  GCharPtr text(g_variant_print(value.get(), TRUE));
  return text.get();
}

TEST(GtkTrayItem, PropertiesSayWhatThePanelShows) {
  const ItemState state = countdown_state();
  // The label guide is a fixed text, independent of the current label. ToolTip and the empty name
  // stand for properties the item does not offer: they yield no variant instead of an empty one.
  const std::pair<const char*, const char*> cases[] = {
      {"Category", "'ApplicationStatus'"},
      {"Id", "'com.orvanta.desktop'"},
      {"Title", "'Orvanta — connected'"},
      {"Status", "'Active'"},
      {"IconName", "'orvanta-tray-00000000000000aa'"},
      {"IconThemePath", "'/run/user/1000/com.orvanta.desktop/tray'"},
      {"IconAccessibleDesc", "'Orvanta — connected'"},
      {"Menu", "objectpath '/StatusNotifierItem/Menu'"},
      {"ItemIsMenu", "true"},
      {"XAyatanaLabel", "'29:59'"},
      {"XAyatanaLabelGuide", "'🔴 00:00:00'"},
      {"ToolTip", "(none)"},
      {"", "(none)"},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(printed(item_property(state, name)), value) << name;
}

TEST(GtkTrayItem, SignalsSayWhatChanged) {
  const ItemState base = countdown_state();
  // Applies one change to a copy, so the rows all start from the same untouched state.
  auto with = [&base](auto change) {
    ItemState s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* what;
    ItemState after;
    std::vector<ItemSignal> signals;
  };
  // A signal is a name with its string arguments, and the order counts because whole vectors are
  // compared. A new tooltip text sends NewIcon although the icon's name is unchanged, since the
  // description belongs to the icon. Label signals carry the guide along, also when the countdown
  // ends and the label becomes empty.
  const Case cases[] = {
      {"nothing", base, {}},
      {"a new picture",
       with([](ItemState& s) { s.icon_name = "orvanta-tray-00000000000000bb"; }),
       {{"NewIcon", {}}}},
      {"a new tooltip",
       with([](ItemState& s) { s.title = s.icon_description = "Orvanta — offline"; }),
       {{"NewIcon", {}}, {"NewTitle", {}}}},
      {"a countdown tick",
       with([](ItemState& s) { s.label = "29:58"; }),
       {{"XAyatanaNewLabel", {"29:58", "🔴 00:00:00"}}}},
      {"the countdown ends",
       with([](ItemState& s) { s.label = ""; }),
       {{"XAyatanaNewLabel", {"", "🔴 00:00:00"}}}},
      {"another status", with([](ItemState& s) { s.status = "Passive"; }), {{"NewStatus", {"Passive"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(item_signals(base, c.after), c.signals) << c.what;
}

MenuEntry item(const char* id, const char* text, bool enabled = true) {
  return {.id = id, .text = text, .enabled = enabled};
}

MenuEntry separator() {
  return {.separator = true};
}

TEST(GtkTrayMenu, SameShapeChangesInPlaceOtherShapesRebuild) {
  // The indexes used below refer to this order: 0 status, 1 separator, 2 stop, 3 quit.
  const std::vector<MenuEntry> shown = {item("status", "Keep Awake: off", false), separator(),
                                        item("stop", "Stop Keep Awake", false), item("quit", "Quit Orvanta")};
  auto with = [&shown](auto change) {
    std::vector<MenuEntry> m = shown;
    change(m);
    return m;
  };
  using Changes = std::optional<std::vector<MenuChange>>;
  struct Case {
    const char* what;
    std::vector<MenuEntry> wanted;
    // An empty list means that nothing needs doing; nullopt means that the menu cannot be patched
    // and has to be rebuilt.
    Changes changes;
  };
  // A field left out of a MenuChange is one that stays as shown, so enabling item 2 yields its
  // index and the flag but no text. Count, ids and separator places make up the shape: swapping
  // entries 1 and 2 keeps the count, yet still asks for a rebuild.
  const Case cases[] = {
      {"the same menu", shown, std::vector<MenuChange>{}},
      {"a new text", with([](auto& m) { m[0].text = "Keep Awake: 29:59 remaining"; }),
       std::vector<MenuChange>{{.index = 0, .text = "Keep Awake: 29:59 remaining"}}},
      {"enabled", with([](auto& m) { m[2].enabled = true; }),
       std::vector<MenuChange>{{.index = 2, .enabled = true}}},
      {"both, in two items", with([](auto& m) {
         m[0].text = "x";
         m[3].enabled = false;
       }),
       std::vector<MenuChange>{{.index = 0, .text = "x"}, {.index = 3, .enabled = false}}},
      {"another id in a place", with([](auto& m) { m[2].id = "lock"; }), std::nullopt},
      {"a separator moved", with([](auto& m) { std::swap(m[1], m[2]); }), std::nullopt},
      {"one item more", with([](auto& m) { m.push_back(item("extra", "Extra")); }), std::nullopt},
      {"nothing left", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_changes(shown, c.wanted), c.changes) << c.what;
}

TEST(GtkTrayMenu, UnderscoresShowAsThemselves) {
  // GTK menu labels can take an underscore as the mark of a keyboard mnemonic, and a doubled one
  // as a literal underscore. Each is therefore doubled, so two become four.
  EXPECT_EQ(menu_label("Quit Orvanta"), "Quit Orvanta");
  EXPECT_EQ(menu_label("my_machine"), "my__machine");
  EXPECT_EQ(menu_label("__"), "____");
  EXPECT_EQ(menu_label(""), "");
}

// One row of two RGBA pixels, the first opaque and the second fully transparent. The colour values
// all differ, so a swapped channel or pixel shows up in the comparisons.
Image two_pixels() {
  return {2, 1, {10, 20, 30, 255, 40, 50, 60, 0}};
}

TEST(GtkTrayIcon, TemplateImagesAreTintedForThePanel) {
  // The first flag marks a template, the second a dark panel. Tinting replaces the colours with
  // white or black and leaves alpha alone, so the second pixel keeps its 0.
  Image dark = tinted(two_pixels(), true, true);
  EXPECT_EQ(dark.rgba, (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 255, 0}));
  Image light = tinted(two_pixels(), true, false);
  EXPECT_EQ(light.rgba, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 0}));
  // A rendered image carries its final colours.
  EXPECT_EQ(tinted(two_pixels(), false, true), two_pixels());
}

TEST(GtkTrayIcon, ANewPictureGetsANewName) {
  Image a = two_pixels();
  Image b = a;
  b.rgba[0] = 11;
  // Equal pixels give an equal name, so the name depends on the content and not on the object or
  // the moment.
  EXPECT_EQ(icon_name_for(a), icon_name_for(two_pixels()));
  EXPECT_NE(icon_name_for(a), icon_name_for(b));
  // The same eight bytes as one column instead of one row: the dimensions must count towards the
  // name too.
  Image taller{1, 2, a.rgba};
  EXPECT_NE(icon_name_for(a), icon_name_for(taller));
  EXPECT_TRUE(icon_name_for(a).starts_with("orvanta-tray-"));
}

TEST(GtkTrayIcon, PngHoldsTheExactPixels) {
  auto png = encode_png(two_pixels());
  ASSERT_TRUE(png) << png.error();
  // libpng's simplified API expects a zeroed structure with its version set before reading begins.
  png_image read{};
  read.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&read, png->data(), png->size()));
  // Beginning the read fills in the file's own format, so the wanted one is set afterwards, and
  // before PNG_IMAGE_SIZE is computed from it: 2 x 1 pixels of 4 bytes make 8.
  read.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(read));
  ASSERT_TRUE(png_image_finish_read(&read, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ((Image{read.width, read.height, rgba}), two_pixels());

  // An image without pixels, and one whose 2 x 2 size needs 16 bytes but which holds 4, must give
  // an error and no PNG.
  for (const Image& broken : {Image{}, Image{2, 2, {1, 2, 3, 4}}}) EXPECT_FALSE(encode_png(broken));
}

// The sixteen status pictures and the two template glyphs each come back as their own symbolic icon, named
// apart, in SVGs whose glyph has the appearance's ink and whose dot has its state's class; anything else is
// not taken for one.
TEST(GtkTrayIcon, TheAgentsPicturesBecomeSymbolicIcons) {
  std::set<std::string> names;
  for (bool pending : {false, true}) {
    const TrayGlyph glyph = pending ? TrayGlyph::Hourglass : TrayGlyph::Mark;
    const Image& plain = pending ? status_icon::hourglass_glyph() : status_icon::mark_glyph();
    // A template glyph has no state, so it is recognized without a dot.
    auto as_template = recognize(plain, true);
    ASSERT_TRUE(as_template);
    EXPECT_EQ(*as_template, (SymbolicIcon{glyph, std::nullopt}));
    for (auto state : {ConnState::Pairing, ConnState::Online, ConnState::Reconnecting, ConnState::Offline}) {
      for (auto appearance : {Appearance::Light, Appearance::Dark}) {
        // Only the finished pixels are handed over; glyph and dot have to be found again from
        // them, whichever appearance they were drawn for.
        auto icon = recognize(status_icon::icon_for({pending, state, appearance}), false);
        ASSERT_TRUE(icon) << pending << int(state) << int(appearance);
        EXPECT_EQ(icon->glyph, glyph);
        EXPECT_EQ(icon->dot, state == ConnState::Pairing ? std::nullopt : std::optional(state));
        // The ink is chosen apart from the appearance the picture came in, so a picture drawn for
        // light must also yield a dark icon, and the other way round.
        for (bool dark : {false, true}) {
          names.insert(symbolic_name(*icon, dark));
          std::string svg = symbolic_svg(*icon, dark);
          EXPECT_NE(svg.find(dark ? "fill=\"#ffffff\"" : "fill=\"#000000\""), std::string::npos) << svg;
          EXPECT_NE(svg.find("<path d=\"M"), std::string::npos) << svg;
          EXPECT_EQ(svg.find("opacity=") != std::string::npos, state == ConnState::Offline) << svg;
          // Pairing has no dot, so its row looks for any circle at all and the check below expects
          // none. The other states must contain their own class.
          const char* cls = state == ConnState::Online         ? "class=\"success\""
                            : state == ConnState::Reconnecting ? "class=\"warning\""
                            : state == ConnState::Offline      ? "class=\"error\""
                                                               : "<circle";
          EXPECT_EQ(svg.find(cls) != std::string::npos, state != ConnState::Pairing) << svg;
          EXPECT_EQ(fallback_picture(*icon, dark),
                    status_icon::icon_for({pending, state, dark ? Appearance::Dark : Appearance::Light}));
        }
      }
    }
  }
  // The loops insert 2 x 4 x 2 x 2 = 32 names, and each one comes up twice because the appearance
  // of the source picture must not affect it. That leaves 16.
  EXPECT_EQ(names.size(), 16u);  // {mark, hourglass} x {none, three states} x {light, dark}
  for (const auto& name : names) EXPECT_TRUE(name.ends_with("-symbolic")) << name;
  EXPECT_FALSE(recognize(two_pixels(), false));
  EXPECT_FALSE(recognize(two_pixels(), true));
}

TEST(GtkTrayIcon, PixmapIsArgbInNetworkOrder) {
  // Alpha moves to the front and the colours keep their order: 10, 20, 30, 255 becomes 255, 10,
  // 20, 30. The transparent pixel keeps its colours, so they are not multiplied by alpha.
  EXPECT_EQ(argb32(two_pixels()), (std::vector<uint8_t>{255, 10, 20, 30, 0, 40, 50, 60}));
}

// An icon file goes where it is named and nowhere else: a link planted under its name is replaced, not
// followed, and no temporary file stays behind.
TEST(GtkTrayIcon, IconFilesAreWrittenThroughNoLink) {
  TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  write_text(elsewhere, "keep");
  std::filesystem::create_symlink(elsewhere, dir.path() / "icon.svg");
  // The link already holds the target name, so opening that name for writing in the ordinary way
  // would overwrite the file called elsewhere.
  ASSERT_TRUE(write_private_file(dir.path(), "icon.svg", "<svg/>", 0644));
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "icon.svg"));
  EXPECT_EQ(*files::read_all(dir.path() / "icon.svg"), "<svg/>");
  EXPECT_EQ(*files::read_all(elsewhere), "keep");
  EXPECT_EQ(std::filesystem::status(dir.path() / "icon.svg").permissions(), std::filesystem::perms(0644));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two entries are elsewhere and icon.svg; a temporary file left behind would make three.
  EXPECT_EQ(entries, 2u);
}

// The runtime directory is the user's, or it is not used.
TEST(GtkRuntimeDir, OnlyTheUsersOwnDirectoryIsTrusted) {
  TempDir root;
  const auto own = root.path() / "own";
  std::filesystem::create_directory(own);
  // create_directory leaves the mode to the umask, so the private mode is set explicitly.
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  // The directory does not exist yet, so the answer rests on its parent.
  EXPECT_TRUE(runtime_dir_trusted(own / "com.orvanta.desktop", getuid()));  // made later, 0700
  std::filesystem::create_directory(own / "com.orvanta.desktop");
  EXPECT_TRUE(runtime_dir_trusted(own / "com.orvanta.desktop", getuid()));
  // Others may write to it: someone could put their own files or links there first.
  const auto shared = root.path() / "shared";
  std::filesystem::create_directory(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  EXPECT_FALSE(runtime_dir_trusted(shared / "com.orvanta.desktop", getuid()));
  // A link where the directory should be.
  std::filesystem::create_directory_symlink(root.path(), own / "linked");
  EXPECT_FALSE(runtime_dir_trusted(own / "linked", getuid()));
  // Another user's directory.
  EXPECT_FALSE(runtime_dir_trusted(own / "com.orvanta.desktop", getuid() + 1));
  // With the parent missing too, there is nothing to judge by, and the answer is no.
  EXPECT_FALSE(runtime_dir_trusted(root.path() / "missing" / "com.orvanta.desktop", getuid()));
}

// One holder at a time; the lock names its holder and goes with it.
TEST(GtkSessionLock, OneHolderAtATime) {
  TempDir dir;
  // The run directory does not exist yet; taking the lock creates it, open to its owner alone.
  auto first = SessionLock::take(dir.path() / "run");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(std::filesystem::status(dir.path() / "run").permissions(), std::filesystem::perms::owner_all);
  auto second = SessionLock::take(dir.path() / "run");
  ASSERT_TRUE(second) << second.error();
  // A lock that is already taken is not an error: the call succeeds with a value that is not held
  // and names the holder's process. Both takers live in one process here, so the lock must also
  // conflict within a process, which classic fcntl record locks do not.
  EXPECT_FALSE(second->held());
  EXPECT_EQ(second->holder(), getpid());
  first->release();
  auto third = SessionLock::take(dir.path() / "run");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->held());
  // A link in the lock's place is not followed.
  TempDir other;
  std::filesystem::create_directory(other.path() / "run");
  // The directory gets the private mode, so that the link is the one thing left to object to.
  std::filesystem::permissions(other.path() / "run", std::filesystem::perms::owner_all);
  std::filesystem::create_symlink(dir.path() / "elsewhere", other.path() / "run" / "agent.lock");
  EXPECT_FALSE(SessionLock::take(other.path() / "run"));
  // The link's target never existed. Opening the lock through the link with creation allowed would
  // have made it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(GtkWindowModule, IsLookedForBesideTheAgentThenInItsModulesDirectory) {
  struct Case {
    const char* executable;
    std::vector<std::filesystem::path> candidates;
  };
  // These are worked out from the path alone; none of the files has to exist. A name without a
  // directory gives no candidates, so nothing is looked up relative to the working directory.
  const Case cases[] = {
      {"/work/build/apps/desktop/orvanta-desktop",
       {"/work/build/apps/desktop/orvanta-settings-window.so",
        "/work/build/apps/desktop/modules/orvanta-settings-window.so"}},
      {"/usr/lib/orvanta-desktop/orvanta-desktop",
       {"/usr/lib/orvanta-desktop/orvanta-settings-window.so",
        "/usr/lib/orvanta-desktop/modules/orvanta-settings-window.so"}},
      // Not where PATH's link is, but where it leads: /proc/self/exe names the agent itself.
      {"/usr/bin/orvanta-desktop",
       {"/usr/bin/orvanta-settings-window.so", "/usr/bin/modules/orvanta-settings-window.so"}},
      {"orvanta-desktop", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(window_module_candidates(c.executable), c.candidates) << c.executable;
}

TEST(GtkWindowModule, OpensTheFirstCandidateThatExists) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing" / ORVANTA_WINDOW_MODULE_FILE;
  auto none = open_window_module({missing});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "orvanta-settings-window.so is not installed beside the agent (" + missing.string() + ")");

  const std::filesystem::path not_a_module = dir.path() / ORVANTA_WINDOW_MODULE_FILE;
  write_text(not_a_module, "not an ELF file\n");
  // The missing first path is passed over. The second exists but cannot be loaded, and the error
  // must name that file.
  auto broken = open_window_module({missing, not_a_module});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(not_a_module.string()), std::string::npos) << broken.error();

  // The built module: its one entry point answers with this build's table.
  auto real = open_window_module({missing, ORVANTA_WINDOW_MODULE_PATH});
  ASSERT_TRUE(real) << real.error();
  const OrvantaWindowModule* table = *real;
  EXPECT_EQ(table->abi, ORVANTA_WINDOW_MODULE_ABI);
  // The table's entries have different function types, so each is cast to a plain pointer to let
  // one loop check them. static_cast does not convert function pointers this way, hence the
  // C-style casts.
  for (const void* fn :
       {(const void*)table->open_display, (const void*)table->set_dark, (const void*)table->window_new,
        (const void*)table->window_free, (const void*)table->set_page, (const void*)table->show,
        (const void*)table->hide, (const void*)table->unminimize, (const void*)table->focus})
    EXPECT_NE(fn, nullptr);
}

TEST(GtkWindowModule, WithoutItTheWindowSaysWhyOnceAndTheRestWorks) {
  TempDir dir;
  std::vector<std::string> lines;
  // The sink gets a view of the line, so a copy is stored that stays valid after the call.
  set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  {
    // The host lives in an inner block, so it is gone, along with anything it might log on the way
    // out, before the sink is removed and the lines are counted.
    WindowHost host(dir.path() / "orvanta-desktop", [] { return true; });
    host.set_page(kPort, [] { return std::string("secret-token"); });
    // The message lists both candidate paths in the order they are tried, beside the agent first
    // and then in modules.
    const std::string why =
        "the settings window cannot open: orvanta-settings-window.so is not installed "
        "beside the agent (" +
        (dir.path() / "orvanta-settings-window.so").string() + ", " +
        (dir.path() / "modules/orvanta-settings-window.so").string() + ")";
    // Both attempts must return the full reason, while the log check at the end allows for a
    // single line.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto shown = host.show();
      ASSERT_FALSE(shown);
      EXPECT_EQ(shown.error(), why);
    }
    EXPECT_EQ(host.focus().error(), why);
    // Hiding or restoring a window that was never opened counts as done; only showing and focusing
    // need the module and report the failure.
    EXPECT_TRUE(host.hide());
    EXPECT_TRUE(host.unminimize());
    host.set_dark(true);
  }
  // The sink refers to the local vector, so it has to be removed before that goes out of scope.
  set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("settings: the settings window cannot open: ")) << lines[0];
  // The page token given to set_page must not turn up in the log.
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::platform::gtk
