// Draws the tray glyphs and bundle icons from plain geometry, so the artwork can be regenerated exactly.
// Usage: orvanta-draw-icons OUTPUT_DIR

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

// Tray glyphs use a 44 x 44 grid (22 pt at 2x). The status dot covers a circle of radius 9 around (35, 9),
// its transparent ring included, so both glyphs keep at least two pixels clear of it: the dot never hides
// any of the glyph.
constexpr int kGlyphSize = 44;

// The mark in the lower left, its quarter-disc 11 pixels from the dot's centre.
constexpr Point kTrayMarkOrigin{3, 7};

Shape tray_mark() {
  return placed(mark(), 1, kTrayMarkOrigin);
}

// The hourglass, centred at x = 15 so that its top cap's corner stays 11 pixels from the dot's centre.
struct Hourglass {
  static constexpr double kCentre = 15;
  static constexpr double kHalf = 8;    // half-width of the glass at its rims
  static constexpr double kNeck = 1.5;  // half-width of the neck
  static constexpr double kTop = 8, kMiddle = 22, kBottom = 36;
  static constexpr double kWall = 2.2;  // horizontal thickness of the slanted glass walls
  static constexpr double kSlope = (kHalf - kNeck) / (kMiddle - kTop);  // half-width lost per unit of height
  static constexpr double kTip = (kHalf - kWall) / kSlope;  // how far each bulb's hollow reaches to the neck
  static constexpr double kSandTop = 16, kSandBottom = 30;  // where the sand's surfaces are

  static std::vector<Point> glass() {
    return {{kCentre - kHalf, kTop},    {kCentre + kHalf, kTop},    {kCentre + kNeck, kMiddle},
            {kCentre + kHalf, kBottom}, {kCentre - kHalf, kBottom}, {kCentre - kNeck, kMiddle}};
  }
  static std::vector<Point> top_bulb() {
    return {{kCentre - kHalf + kWall, kTop}, {kCentre + kHalf - kWall, kTop}, {kCentre, kTop + kTip}};
  }
  static std::vector<Point> bottom_bulb() {
    return {
        {kCentre, kBottom - kTip}, {kCentre + kHalf - kWall, kBottom}, {kCentre - kHalf + kWall, kBottom}};
  }
  // The hollow's half-width at height y, for the sand's outlines.
  static double top_hollow(double y) { return (kHalf - kWall) * (kTop + kTip - y) / kTip; }
  static double bottom_hollow(double y) { return (kHalf - kWall) * (y - (kBottom - kTip)) / kTip; }
  static std::vector<Point> top_sand() {
    const double w = top_hollow(kSandTop);
    return {{kCentre - w, kSandTop}, {kCentre + w, kSandTop}, {kCentre, kTop + kTip}};
  }
  static std::vector<Point> bottom_sand() {
    const double w = bottom_hollow(kSandBottom);
    return {{kCentre - w, kSandBottom},
            {kCentre + w, kSandBottom},
            {kCentre + kHalf - kWall, kBottom},
            {kCentre - kHalf + kWall, kBottom}};
  }
  struct Box {
    double x0, y0, x1, y1, r;
  };
  static constexpr Box kTopCap{kCentre - 10, 4, kCentre + 10, 8, 1.5};
  static constexpr Box kBottomCap{kCentre - 10, 36, kCentre + 10, 40, 1.5};
  static constexpr Box kStream{kCentre - 1, kMiddle, kCentre + 1, kSandBottom, 0};
};

Shape tray_hourglass() {
  using H = Hourglass;
  const Shape glass = polygon(H::glass());
  const Shape top_bulb = polygon(H::top_bulb());
  const Shape bottom_bulb = polygon(H::bottom_bulb());
  auto box = [](H::Box b) { return rounded_rect(b.x0, b.y0, b.x1, b.y1, b.r); };
  return unite({
      box(H::kTopCap), box(H::kBottomCap),
      [=](Point p) { return glass(p) && !top_bulb(p) && !bottom_bulb(p); },  // walls
      polygon(H::top_sand()),                                                // sand still to fall
      polygon(H::bottom_sand()),                                             // sand already down
      rect(H::kStream.x0, H::kStream.y0, H::kStream.x1, H::kStream.y1),      // falling stream
  });
}

// The same glyphs as SVG paths in the 44 x 44 grid, for the tray's symbolic icons: one black group, as icon
// themes draw symbolic icons, which the panel recolours.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

std::string polygon_path(const std::vector<Point>& points) {
  std::string d;
  for (std::size_t i = 0; i < points.size(); ++i)
    d += (i == 0 ? "M" : "L") + number(points[i].x) + " " + number(points[i].y);
  return d + "Z";
}

std::string rounded_rect_path(Hourglass::Box b) {
  const std::string r = number(b.r);
  return "M" + number(b.x0 + b.r) + " " + number(b.y0) + "H" + number(b.x1 - b.r) + "A" + r + " " + r +
         " 0 0 1 " + number(b.x1) + " " + number(b.y0 + b.r) + "V" + number(b.y1 - b.r) + "A" + r + " " + r +
         " 0 0 1 " + number(b.x1 - b.r) + " " + number(b.y1) + "H" + number(b.x0 + b.r) + "A" + r + " " + r +
         " 0 0 1 " + number(b.x0) + " " + number(b.y1 - b.r) + "V" + number(b.y0 + b.r) + "A" + r + " " + r +
         " 0 0 1 " + number(b.x0 + b.r) + " " + number(b.y0) + "Z";
}

std::string svg_document(const std::vector<std::string>& paths) {
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"44\" height=\"44\" viewBox=\"0 0 44 44\">\n";
  out += "<g fill=\"#000000\" fill-rule=\"evenodd\">\n";
  for (const auto& d : paths) out += "<path d=\"" + d + "\"/>\n";
  return out + "</g>\n</svg>\n";
}

std::string tray_mark_svg() {
  const double x = kTrayMarkOrigin.x, y = kTrayMarkOrigin.y;
  // The stem and foot as one outline, then the quarter-disc from its centre (11, 12) in the mark's frame.
  std::string l =
      polygon_path({{x, y}, {x + 8, y}, {x + 8, y + 26}, {x + 32, y + 26}, {x + 32, y + 34}, {x, y + 34}});
  std::string disc = "M" + number(x + 11) + " " + number(y + 12) + "V" + number(y) + "A12 12 0 0 1 " +
                     number(x + 23) + " " + number(y + 12) + "Z";
  return svg_document({l, disc});
}

std::string tray_hourglass_svg() {
  using H = Hourglass;
  // Even-odd: the bulbs' hollows cut out of the glass leave its walls.
  return svg_document(
      {rounded_rect_path(H::kTopCap), rounded_rect_path(H::kBottomCap),
       polygon_path(H::glass()) + polygon_path(H::top_bulb()) + polygon_path(H::bottom_bulb()),
       polygon_path(H::top_sand()), polygon_path(H::bottom_sand()),
       polygon_path({{H::kStream.x0, H::kStream.y0},
                     {H::kStream.x1, H::kStream.y0},
                     {H::kStream.x1, H::kStream.y1},
                     {H::kStream.x0, H::kStream.y1}})});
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
  const std::string mark_svg = tray_mark_svg(), hourglass_svg = tray_hourglass_svg();
  write_file(dir / "tray-mark.svg", Bytes(mark_svg.begin(), mark_svg.end()));
  write_file(dir / "tray-hourglass.svg", Bytes(hourglass_svg.begin(), hourglass_svg.end()));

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
