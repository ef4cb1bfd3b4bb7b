// The desktop shell's pure decisions: which addresses the settings view may show or hand to the browser,
// how a portal value reads, and how the tray names and tints its icon.
#include <gtest/gtest.h>

#include "platform/gtk/appearance.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/settings_window.h"
#include "platform/gtk/tray.h"

namespace orvanta::platform::gtk {
namespace {

// The bridge port that the address tests and the window host share. The origin test's 41235 is off
// by one on purpose, to show that the port is compared.
constexpr uint16_t kPort = 41234;

// Scheme, host and port must all match, while path and fragment are free. The refused rows each
// break one part: a neighbouring port, https, the name localhost instead of the address, or user
// information before the host. Null and port 0 are refused too.
TEST(GtkSettingsView, OnlyTheBridgesOwnOriginIsShown) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:41234/index.html#token=abc", kPort));
  EXPECT_TRUE(same_origin("http://127.0.0.1:41234/assets/app.js", kPort));
  EXPECT_FALSE(same_origin("http://127.0.0.1:41235/index.html", kPort));
  EXPECT_FALSE(same_origin("https://127.0.0.1:41234/index.html", kPort));
  EXPECT_FALSE(same_origin("http://localhost:41234/index.html", kPort));
  EXPECT_FALSE(same_origin("http://user@127.0.0.1:41234/", kPort));
  // The host merely begins with the right address, so a plain prefix comparison would wrongly
  // accept it.
  EXPECT_FALSE(same_origin("http://127.0.0.1.example:41234/", kPort));
  EXPECT_FALSE(same_origin("file:///etc/passwd", kPort));
  EXPECT_FALSE(same_origin("about:blank", kPort));
  EXPECT_FALSE(same_origin(nullptr, kPort));
  EXPECT_FALSE(same_origin("http://127.0.0.1:41234/", 0));
}

// The decision rests on the scheme, compared without regard to case, as the HTTP row shows. Text
// without a scheme and a null pointer are refused rather than passed on.
TEST(GtkSettingsView, OnlyWebAndMailLinksLeaveForTheBrowser) {
  EXPECT_TRUE(opens_outside("https://dashboard.orvanta.example/"));
  EXPECT_TRUE(opens_outside("HTTP://example.org"));
  EXPECT_TRUE(opens_outside("mailto:support@orvanta.example"));
  EXPECT_FALSE(opens_outside("file:///home"));
  EXPECT_FALSE(opens_outside("javascript:alert(1)"));
  EXPECT_FALSE(opens_outside("x-scheme-handler:whatever"));
  EXPECT_FALSE(opens_outside("no scheme"));
  EXPECT_FALSE(opens_outside(nullptr));
}

// g_variant_new_* returns a floating reference. Sinking it gives the smart pointer a reference of
// its own to release, while values nested inside another variant are taken over by their
// container.
TEST(GtkAppearance, ColorSchemeReadsThroughItsVariantBoxes) {
  GVariantPtr bare(g_variant_ref_sink(g_variant_new_uint32(1)));
  EXPECT_EQ(color_scheme_from(bare.get()), ColorScheme::PreferDark);
  // Read answers (v) holding a variant holding the value.
  GVariantPtr read(g_variant_ref_sink(g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(2)))));
  EXPECT_EQ(color_scheme_from(read.get()), ColorScheme::PreferLight);
  GVariantPtr none(g_variant_ref_sink(g_variant_new_variant(g_variant_new_uint32(0))));
  EXPECT_EQ(color_scheme_from(none.get()), ColorScheme::NoPreference);
  // Values the portal does not define mean no preference; other types mean nothing.
  GVariantPtr unknown(g_variant_ref_sink(g_variant_new_uint32(7)));
  EXPECT_EQ(color_scheme_from(unknown.get()), ColorScheme::NoPreference);
  GVariantPtr text(g_variant_ref_sink(g_variant_new_string("dark")));
  // A wrong type gives nullopt, which differs from NoPreference: the first is no answer at all,
  // the second is an answer that states no wish.
  EXPECT_EQ(color_scheme_from(text.get()), std::nullopt);
  EXPECT_EQ(color_scheme_from(nullptr), std::nullopt);
}

// Two pixels in one row, four RGBA bytes each: the first opaque, the second fully transparent. The
// differing alphas let the tint test show that transparency is kept.
Image two_pixels() {
  return {2, 1, {10, 20, 30, 255, 40, 50, 60, 0}};
}

// The first flag marks a template image and the second a dark panel. Tinting replaces the three
// colour bytes and leaves alpha alone, so 10, 20, 30, 255 becomes 255, 255, 255, 255 on dark and
// 0, 0, 0, 255 on light.
TEST(GtkTrayIcon, TemplateImagesAreTintedForThePanel) {
  Image dark = tinted(two_pixels(), true, true);
  EXPECT_EQ(dark.rgba, (std::vector<uint8_t>{255, 255, 255, 255, 255, 255, 255, 0}));
  Image light = tinted(two_pixels(), true, false);
  EXPECT_EQ(light.rgba, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 0}));
  // A rendered image carries its final colours.
  EXPECT_EQ(tinted(two_pixels(), false, true), two_pixels());
}

// The name is derived from the picture, so equal pixels give equal names and a single changed byte
// gives another. This matters because a changed icon name is what raises NewIcon in the signal
// test; a reused name would leave the new picture unannounced.
TEST(GtkTrayIcon, ANewPictureGetsANewName) {
  Image a = two_pixels();
  Image b = a;
  b.rgba[0] = 11;
  EXPECT_EQ(icon_name_for(a), icon_name_for(two_pixels()));
  EXPECT_NE(icon_name_for(a), icon_name_for(b));
  // The same eight bytes as 1x2 instead of 2x1: the dimensions must count towards the name, not
  // just the pixel data.
  Image taller{1, 2, a.rgba};
  EXPECT_NE(icon_name_for(a), icon_name_for(taller));
  EXPECT_TRUE(icon_name_for(a).starts_with("orvanta-tray-"));
}

}  // namespace
}  // namespace orvanta::platform::gtk
