#include "platform/gtk/tray.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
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

// Written beside the target and renamed over it, so the panel never reads half a file. Not synced to disk:
// the icons live in the runtime directory and are made anew at every start.
Status write_icon(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path partial = path;
  partial += ".partial";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kIconMode);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(), std::strerror(errno)));
  ssize_t written = ::write(fd, bytes.data(), bytes.size());
  int write_error = errno;
  ::close(fd);
  std::error_code ec;
  if (written != static_cast<ssize_t>(bytes.size())) {
    std::filesystem::remove(partial, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(),
                                       written < 0 ? std::strerror(write_error) : "short write"));
  }
  std::filesystem::rename(partial, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot rename {}: {}", partial.string(), ec.message()));
  return {};
}

}  // namespace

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
  if (state_.icon_name.empty() || !last_template_) return;
  Status shown = show_image(last_image_, true);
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
  Image shown = tinted(image, is_template, config_.dark && config_.dark());
  std::string name = icon_name_for(shown);
  last_image_ = image;
  last_template_ = is_template;
  if (name == state_.icon_name) return {};
  auto png = encode_png(shown);
  if (!png) return std::unexpected(png.error());
  if (auto made = files::create_dir_all(config_.icon_dir, 0700); !made) return made;
  if (auto written = write_icon(config_.icon_dir / (name + ".png"), *png); !written) return written;
  // The panel may still be reading the icon before last; older ones are gone.
  if (!previous_icon_name_.empty() && previous_icon_name_ != name) {
    std::error_code ec;
    std::filesystem::remove(config_.icon_dir / (previous_icon_name_ + ".png"), ec);
  }
  previous_icon_name_ = state_.icon_name;
  state_.icon_name = name;
  return {};
}

}  // namespace orvanta::platform::gtk
