#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "app/status_icon.h"
#include "app/tray_view.h"
#include "fixture.h"

namespace orvanta {
namespace {

using status_icon::Dot;
using status_icon::render_status_icon;
using Pixel = std::array<int, 4>;

// A 10 × 10 glyph, fully opaque: r = 2, m = 1, centre (7, 3), ring radius 3.
std::vector<uint8_t> opaque_glyph() {
  std::vector<uint8_t> g(10 * 10 * 4, 0);
  for (size_t i = 0; i < g.size(); i += 4) {
    g[i] = 12;  // colour channels of the glyph are ignored
    g[i + 3] = 255;
  }
  return g;
}

Pixel at(const std::vector<uint8_t>& img, int x, int y) {
  size_t i = static_cast<size_t>(y * 10 + x) * 4;
  return {img[i], img[i + 1], img[i + 2], img[i + 3]};
}

TEST(RenderStatusIcon, ExactPixels) {
  struct Case {
    ConnState state;
    bool dark;
    int x, y;
    Pixel expected;
  };
  const Case cases[] = {
      {ConnState::Online, false, 7, 3, {52, 199, 89, 255}},   // dot centre
      {ConnState::Online, false, 5, 3, {48, 183, 82, 255}},   // dot edge over the glyph
      {ConnState::Online, false, 8, 4, {52, 199, 89, 97}},    // dot edge over the cut ring
      {ConnState::Online, false, 9, 3, {0, 0, 0, 0}},         // transparent ring
      {ConnState::Online, false, 4, 3, {0, 0, 0, 0}},         // ring on the glyph side
      {ConnState::Online, false, 3, 3, {0, 0, 0, 255}},       // untouched glyph, light bar
      {ConnState::Online, true, 3, 3, {255, 255, 255, 255}},  // untouched glyph, dark bar
      {ConnState::Offline, false, 3, 3, {0, 0, 0, 89}},       // dimmed to 35 %
      {ConnState::Offline, false, 5, 3, {247, 57, 47, 242}},
      {ConnState::Offline, true, 7, 3, {255, 59, 48, 255}},  // dot colour does not follow the appearance
      {ConnState::Reconnecting, false, 6, 2, {255, 159, 10, 255}},
      {ConnState::Pairing, false, 7, 3, {0, 0, 0, 255}},  // no dot, no ring
      {ConnState::Pairing, false, 9, 3, {0, 0, 0, 255}},
  };
  auto glyph = opaque_glyph();
  for (const auto& c : cases) {
    auto out = render_status_icon(glyph, 10, 10, c.dark, status_icon::dot_for(c.state));
    EXPECT_EQ(at(out, c.x, c.y), c.expected) << static_cast<int>(c.state) << " (" << c.x << "," << c.y << ")";
  }
}

TEST(RenderStatusIcon, TransparentGlyphPixelsTakeTheDotAlone) {
  std::vector<uint8_t> clear(10 * 10 * 4, 0);
  auto out = render_status_icon(clear, 10, 10, false, status_icon::dot_for(ConnState::Online));
  EXPECT_EQ(at(out, 7, 3), (Pixel{52, 199, 89, 255}));
  EXPECT_EQ(at(out, 0, 0), (Pixel{0, 0, 0, 0}));
}

TEST(StatusGlyphs, EmbeddedGlyphsDecodeAs44x44) {
  for (const auto* g : {&status_icon::mark_glyph(), &status_icon::hourglass_glyph()}) {
    EXPECT_EQ(g->width, 44u);
    EXPECT_EQ(g->height, 44u);
    EXPECT_EQ(g->rgba.size(), 44u * 44u * 4u);
  }
}

TEST(TrayIcon, FollowsStatePendingAndAppearance) {
  testing::TestAgent agent;
  agent.state().server.set(ServerCtx{"u", "k", "t"});  // paired, no heartbeat yet: offline
  EXPECT_TRUE(agent.tray().image_is_template);         // as shown at start-up
  refresh_tray(agent.app);
  auto tray = agent.tray();
  EXPECT_FALSE(tray.image_is_template);
  EXPECT_EQ(tray.tooltip, "Orvanta — Offline");
  const auto& mark = status_icon::mark_glyph();
  EXPECT_EQ(tray.image.rgba,
            render_status_icon(mark.rgba, 44, 44, false, status_icon::dot_for(ConnState::Offline)));
  EXPECT_EQ(agent.state().status_icon_key.get(), (IconKey{false, ConnState::Offline, Appearance::Light}));

  agent.state().pending.set(
      PendingAction{"c", "lock", "n", agent.app->clock().mono() + std::chrono::seconds(5)});
  agent.state().probes.with([](Probes& p) { p.appearance = Appearance::Dark; });
  refresh_tray(agent.app);
  tray = agent.tray();
  const auto& hourglass = status_icon::hourglass_glyph();
  EXPECT_EQ(tray.image.rgba,
            render_status_icon(hourglass.rgba, 44, 44, true, status_icon::dot_for(ConnState::Offline)));
  EXPECT_EQ(agent.state().status_icon_key.get(), (IconKey{true, ConnState::Offline, Appearance::Dark}));
}

// The dot and the transparent ring cut around it fall on empty pixels of both glyphs: a dot never hides part
// of the picture, whatever the state.
TEST(StatusGlyphs, TheDotNeverHidesTheGlyph) {
  for (const auto* glyph : {&status_icon::mark_glyph(), &status_icon::hourglass_glyph()}) {
    const auto geometry = status_icon::dot_geometry(glyph->width);
    for (auto state : {ConnState::Online, ConnState::Reconnecting, ConnState::Offline}) {
      const auto dot = status_icon::dot_for(state);
      auto out = render_status_icon(glyph->rgba, glyph->width, glyph->height, false, dot);
      for (uint32_t y = 0; y < glyph->height; ++y) {
        for (uint32_t x = 0; x < glyph->width; ++x) {
          const size_t i = (size_t{y} * glyph->width + x) * 4 + 3;
          if (glyph->rgba[i] == 0) continue;
          const float dx = float(x) + 0.5f - geometry.cx, dy = float(y) + 0.5f - geometry.cy;
          ASSERT_GT(std::sqrt(dx * dx + dy * dy), geometry.ring) << "glyph pixel " << x << "," << y;
          const int shown = dot.dim_glyph ? int(std::lround(0.35 * glyph->rgba[i])) : glyph->rgba[i];
          ASSERT_EQ(int(out[i]), shown) << "glyph pixel " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta
