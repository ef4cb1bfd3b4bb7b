// Draws the tray glyphs and bundle icons from plain geometry, so the artwork can be regenerated exactly.
// Usage: orvanta-draw-icons OUTPUT_DIR

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Point {
  double x;
  double y;
};

// A shape is an inside test; coverage comes from sampling it, which keeps unions and cut-outs seam-free.
using Shape = std::function<bool(Point)>;

Shape rect(double x0, double y0, double x1, double y1) {
  return [=](Point p) { return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1; };
}

Shape rounded_rect(double x0, double y0, double x1, double y1, double r) {
  return [=](Point p) {
    const double dx = p.x - std::clamp(p.x, x0 + r, x1 - r);
    const double dy = p.y - std::clamp(p.y, y0 + r, y1 - r);
    return p.x >= x0 && p.x < x1 && p.y >= y0 && p.y < y1 && dx * dx + dy * dy <= r * r;
  };
}

// The quarter of a disc lying toward (dx, dy) from its centre; y grows downwards.
Shape quarter_disc(Point c, double r, int dx, int dy) {
  return [=](Point p) {
    const double x = p.x - c.x, y = p.y - c.y;
    return x * dx >= 0 && y * dy >= 0 && x * x + y * y <= r * r;
  };
}

// Even-odd rule, so any simple polygon works, convex or not.
Shape polygon(std::vector<Point> v) {
  return [v = std::move(v)](Point p) {
    bool inside = false;
    for (std::size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
      if ((v[i].y > p.y) != (v[j].y > p.y) &&
          p.x < v[j].x + (p.y - v[j].y) * (v[i].x - v[j].x) / (v[i].y - v[j].y)) {
        inside = !inside;
      }
    }
    return inside;
  };
}

Shape unite(std::vector<Shape> parts) {
  return [parts = std::move(parts)](Point p) {
    for (const Shape& s : parts) {
      if (s(p)) return true;
    }
    return false;
  };
}

Shape intersect(Shape a, Shape b) {
  return [=](Point p) { return a(p) && b(p); };
}

// Draws a shape designed in its own units at `scale`, with its origin at `origin`.
Shape placed(Shape s, double scale, Point origin) {
  return [=](Point p) { return s({(p.x - origin.x) / scale, (p.y - origin.y) / scale}); };
}

// The product mark in a 32 x 34 frame: an L with a quarter-disc beside the top of its stem.
constexpr double kMarkWidth = 32;
constexpr double kMarkHeight = 34;

Shape mark() {
  return unite({
      rect(0, 0, 8, 34),                  // stem
      rect(0, 26, 32, 34),                // foot
      quarter_disc({11, 12}, 12, 1, -1),  // quarter-disc, flat sides facing the stem and the foot
  });
}

// Tray glyphs use a 44 x 44 grid (22 pt at 2x). The status dot later covers a radius-9 circle around
// (35, 9), so nothing essential goes there.
constexpr int kGlyphSize = 44;

Shape tray_mark() {
  return placed(mark(), 1, {(kGlyphSize - kMarkWidth) / 2, (kGlyphSize - kMarkHeight) / 2});
}

// Centred at x = 18 rather than 22 to keep the top cap clear of the status dot.
Shape tray_hourglass() {
  constexpr double kWall = 2.2;                  // horizontal thickness of the slanted glass walls
  constexpr double kSlope = 6.5 / 14;            // half-width lost per unit of height towards the neck
  constexpr double kTip = (8 - kWall) / kSlope;  // how far each bulb's hollow reaches towards the neck
  const Shape glass = polygon({{10, 8}, {26, 8}, {19.5, 22}, {26, 36}, {10, 36}, {16.5, 22}});
  const Shape top_bulb = polygon({{10 + kWall, 8}, {26 - kWall, 8}, {18, 8 + kTip}});
  const Shape bottom_bulb = polygon({{18, 36 - kTip}, {26 - kWall, 36}, {10 + kWall, 36}});
  return unite({
      rounded_rect(8, 4, 28, 8, 1.5),                                        // top cap
      rounded_rect(8, 36, 28, 40, 1.5),                                      // bottom cap
      [=](Point p) { return glass(p) && !top_bulb(p) && !bottom_bulb(p); },  // walls
      intersect(top_bulb, [](Point p) { return p.y >= 16; }),                // sand still to fall
      intersect(bottom_bulb, [](Point p) { return p.y >= 30; }),             // sand already down
      rect(17, 22, 19, 30),                                                  // falling stream
  });
}

// Fraction of an 8 x 8 grid of samples inside the shape, per pixel.
std::vector<double> coverage(const Shape& shape, int size) {
  constexpr int kSamples = 8;
  std::vector<double> out(static_cast<std::size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          hits += shape({x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples});
        }
      }
      out[static_cast<std::size_t>(y) * size + x] = double(hits) / (kSamples * kSamples);
    }
  }
  return out;
}

struct Colour {
  double r;
  double g;
  double b;
};

Colour mix(Colour a, Colour b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

std::uint8_t channel(double v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

// Square, 8-bit RGBA, straight alpha.
struct Image {
  int size;
  Bytes rgba;
};

void set_pixel(Image& image, std::size_t index, Colour c, double alpha) {
  std::uint8_t* px = image.rgba.data() + index * 4;
  px[0] = channel(c.r);
  px[1] = channel(c.g);
  px[2] = channel(c.b);
  px[3] = channel(alpha);
}

// macOS tints template images itself, so only alpha carries the drawing.
Image glyph(const Shape& shape) {
  Image image{kGlyphSize, Bytes(kGlyphSize * kGlyphSize * 4)};
  const std::vector<double> alpha = coverage(shape, kGlyphSize);
  for (std::size_t i = 0; i < alpha.size(); ++i) set_pixel(image, i, {0, 0, 0}, alpha[i]);
  return image;
}

// Follows the macOS icon grid: an 824/1024 rounded square centred on a transparent canvas.
Image bundle_icon(int size) {
  const double unit = size / 1024.0;
  const double inset = 100 * unit, side = 824 * unit;
  const Shape tile = rounded_rect(inset, inset, inset + side, inset + side, 185 * unit);
  const double scale = side * 0.56 / kMarkHeight;
  const Shape logo =
      placed(mark(), scale, {(size - kMarkWidth * scale) / 2, (size - kMarkHeight * scale) / 2});

  constexpr Colour kTileTop{0.40, 0.34, 0.96}, kTileBottom{0.23, 0.17, 0.75}, kMarkColour{1, 1, 1};
  const std::vector<double> tile_cover = coverage(tile, size), mark_cover = coverage(logo, size);
  Image image{size, Bytes(static_cast<std::size_t>(size) * size * 4)};
  for (std::size_t i = 0; i < tile_cover.size(); ++i) {
    const double t = (double(i / size) + 0.5 - inset) / side;
    set_pixel(image, i, mix(mix(kTileTop, kTileBottom, t), kMarkColour, mark_cover[i]), tile_cover[i]);
  }
  return image;
}

void append_png_bytes(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// libpng reports errors by longjmp, so this keeps no objects with destructors of its own.
bool encode_into(png_structp png, png_infop info, const Image& image, Bytes* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append_png_bytes, no_flush);
  png_set_IHDR(png, info, image.size, image.size, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_set_compression_mem_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (int y = 0; y < image.size; ++y) {
    png_write_row(png, image.rgba.data() + static_cast<std::size_t>(y) * image.size * 4);
  }
  png_write_end(png, nullptr);
  return true;
}

// Only IHDR, IDAT and IEND are written: no ancillary chunks.
Bytes encode_png(const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) throw std::runtime_error("libpng: cannot create writer");
  png_infop info = png_create_info_struct(png);
  Bytes out;
  const bool ok = info != nullptr && encode_into(png, info, image, &out);
  png_destroy_write_struct(&png, &info);
  if (!ok) throw std::runtime_error("libpng: encoding failed");
  return out;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, static_cast<std::uint16_t>(v));
  put_le16(out, static_cast<std::uint16_t>(v >> 16));
}

void put_tag(Bytes& out, std::string_view tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

struct Entry {
  int size;
  std::string_view icns_type;
  const Bytes& png;
};

// ICNS is big-endian; each entry's length includes its own 8-byte header.
Bytes icns(std::initializer_list<Entry> entries) {
  std::size_t total = 8;
  for (const Entry& e : entries) total += 8 + e.png.size();
  Bytes out;
  put_tag(out, "icns");
  put_be32(out, static_cast<std::uint32_t>(total));
  for (const Entry& e : entries) {
    put_tag(out, e.icns_type);
    put_be32(out, static_cast<std::uint32_t>(8 + e.png.size()));
    out.insert(out.end(), e.png.begin(), e.png.end());
  }
  return out;
}

// ICO is little-endian: a 6-byte directory, 16 bytes per entry, then the images; a size byte of 0 means 256.
Bytes ico(std::initializer_list<Entry> entries) {
  Bytes out;
  put_le16(out, 0);  // reserved
  put_le16(out, 1);  // icon, not cursor
  put_le16(out, static_cast<std::uint16_t>(entries.size()));
  std::size_t offset = 6 + 16 * entries.size();
  for (const Entry& e : entries) {
    out.push_back(static_cast<std::uint8_t>(e.size % 256));
    out.push_back(static_cast<std::uint8_t>(e.size % 256));
    out.push_back(0);   // no palette
    out.push_back(0);   // reserved
    put_le16(out, 1);   // colour planes
    put_le16(out, 32);  // bits per pixel
    put_le32(out, static_cast<std::uint32_t>(e.png.size()));
    put_le32(out, static_cast<std::uint32_t>(offset));
    offset += e.png.size();
  }
  for (const Entry& e : entries) out.insert(out.end(), e.png.begin(), e.png.end());
  return out;
}

void write_file(const fs::path& path, const Bytes& data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

void draw_all(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / "tray-mark.png", encode_png(glyph(tray_mark())));
  write_file(dir / "tray-hourglass.png", encode_png(glyph(tray_hourglass())));

  const Bytes small = encode_png(bundle_icon(32));
  const Bytes medium = encode_png(bundle_icon(128));
  const Bytes large = encode_png(bundle_icon(256));
  write_file(dir / "32x32.png", small);
  write_file(dir / "128x128.png", medium);
  write_file(dir / "128x128@2x.png", large);
  write_file(dir / "icon.icns", icns({{32, "icp5", small}, {128, "ic07", medium}, {256, "ic08", large}}));
  write_file(dir / "icon.ico", ico({{32, "", small}, {256, "", large}}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvanta-draw-icons OUTPUT_DIR\n";
    return 2;
  }
  try {
    draw_all(argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "orvanta-draw-icons: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
