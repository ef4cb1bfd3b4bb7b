#include "platform/gtk/tray.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "platform/gtk/tray_icons.h"
#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint8_t kWhite = 255;
constexpr size_t kBytesPerPixel = 4;
// The panel reads the files as the same user; the directory keeps everyone else out.
constexpr mode_t kIconMode = 0644;

bool has_pixels(const Image& image) {
  return image.width != 0 && image.height != 0 &&
         image.rgba.size() == size_t{image.width} * image.height * kBytesPerPixel;
}

}  // namespace

// The panel never reads half a file, and nobody else decides where the bytes go: the temporary name is
// random and made new (O_EXCL, O_NOFOLLOW), in a directory only this user may change. Not synced to disk: the
// icons live in the runtime directory and are made anew at every start.
Status write_private_file(const std::filesystem::path& dir, const std::string& file, const std::string& bytes,
                          mode_t mode) {
  const std::filesystem::path target = dir / file;
  const std::filesystem::path partial = dir / ("." + file + "." + ids::new_uuid_v4() + ".partial");
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(), std::strerror(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  int write_error = errno;
  // The mode asked for, whatever the umask took away.
  bool moded = ::fchmod(fd, mode) == 0;
  ::close(fd);
  std::error_code ec;
  if (done != bytes.size() || !moded) {
    std::filesystem::remove(partial, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(), std::strerror(write_error)));
  }
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    return std::unexpected(fmt::format("cannot rename {}: {}", partial.string(), ec.message()));
  }
  return {};
}

Image tinted(const Image& image, bool is_template, bool dark) {
  if (!is_template) return image;
  Image out = image;
  uint8_t shade = dark ? kWhite : 0;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += kBytesPerPixel) {
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  }
  return out;
}

std::string icon_name_for(const Image& image) {
  uint64_t h = kFnvOffset;
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * kFnvPrime; };
  for (uint32_t v : {image.width, image.height})
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(v >> shift));
  for (uint8_t byte : image.rgba) mix(byte);
  return fmt::format("orvanta-tray-{:016x}", h);
}

// libpng, which the agent maps anyway to read its glyphs; an image library would cost more at run time.
std::expected<std::string, std::string> encode_png(const Image& image) {
  if (!has_pixels(image)) return std::unexpected("tray image has no pixels");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(std::string("cannot encode the tray image: ") + png.message);
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return std::unexpected(std::string("cannot encode the tray image: ") + png.message);
  bytes.resize(size);
  return bytes;
}

Tray::Tray(TrayConfig config) : config_(std::move(config)) {
  state_.icon_theme_path = config_.icon_dir.string();
}

Tray::~Tray() = default;

Status Tray::show(const TrayModel& model) {
  // A new icon that cannot be written leaves the old one; texts and menu still follow the model.
  Status shown = show_image(model.image, model.image_is_template);
  if (state_.icon_name.empty()) return shown;
  state_.title = model.tooltip;
  state_.icon_description = model.tooltip;
  state_.label = model.title.value_or("");
  if (!menu_) menu_ = std::make_unique<TrayMenu>(kMenuPath, config_.on_click);
  menu_->show(model.menu);
  if (Status published = publish(); !published) return published;
  return shown;
}

void Tray::appearance_changed() {
  if (state_.icon_name.empty()) return;
  Status shown = show_image(last_image_, last_template_);
  if (shown) shown = publish();
  if (!shown) logf("tray: cannot show the tray icon: {} (non-fatal)", shown.error());
}

// The item is exported once the first icon and menu exist; afterwards it signals what changed.
Status Tray::publish() {
  if (item_) {
    item_->update(state_);
    return {};
  }
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return std::unexpected(std::string("no session bus for the tray icon: ") + error->message);
  auto item = StatusItem::start(bus.get(), state_, config_.on_host);
  if (!item) return std::unexpected(item.error());
  item_ = std::move(*item);
  return {};
}

Status Tray::show_image(const Image& image, bool is_template) {
  const bool dark = config_.dark && config_.dark();
  // Every tick hands the same picture again: nothing to do.
  if (last_dark_ == dark && is_template == last_template_ && image == last_image_ &&
      !state_.icon_name.empty())
    return {};
  last_image_ = image;
  last_template_ = is_template;
  last_dark_ = dark;
  std::string name, file, bytes;
  Image pixels;
  if (auto symbolic = recognize(image, is_template)) {
    name = symbolic_name(*symbolic, dark);
    file = name + ".svg";
    bytes = symbolic_svg(*symbolic, dark);
    pixels = fallback_picture(*symbolic, dark);
  } else {
    // A picture of another kind: its pixels as a PNG, named after them.
    pixels = tinted(image, is_template, dark);
    auto png = encode_png(pixels);
    if (!png) return std::unexpected(png.error());
    name = icon_name_for(pixels);
    file = name + ".png";
    bytes = std::move(*png);
  }
  if (name == state_.icon_name) return {};
  if (auto written = write_icon_file(file, bytes); !written) return written;
  state_.icon_name = name;
  state_.pixmap_width = pixels.width;
  state_.pixmap_height = pixels.height;
  state_.pixmap = argb32(pixels);
  return {};
}

// The panel may still be reading the icon before last; older ones are gone.
Status Tray::write_icon_file(const std::string& file, const std::string& bytes) {
  if (auto made = files::create_private_dir(config_.icon_dir); !made) return made;
  if (auto written = write_private_file(config_.icon_dir, file, bytes, kIconMode); !written) return written;
  if (!previous_icon_file_.empty() && previous_icon_file_ != file && previous_icon_file_ != icon_file_) {
    std::error_code ec;
    std::filesystem::remove(config_.icon_dir / previous_icon_file_, ec);
  }
  if (icon_file_ != file) previous_icon_file_ = std::exchange(icon_file_, file);
  return {};
}

}  // namespace orvanta::platform::gtk
