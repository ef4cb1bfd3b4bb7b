#include "platform/shell_support.h"

#include "files.h"
#include "page_assets.h"
#include "platform/dirs.h"
#include "platform/process.h"

namespace orvanta::platform {

std::vector<PageAsset> settings_page_assets() {
  std::vector<PageAsset> assets;
  for (size_t i = 0; i < embedded::page_assets_count; ++i) {
    const auto& a = embedded::page_assets[i];
    assets.push_back({a.path, a.content_type, {a.data, a.size}});
  }
  return assets;
}

std::vector<std::string> self_arguments() {
  std::vector<std::string> args;
  auto text = files::read_all("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // argv[0]
  return args;
}

Status relaunch(const std::filesystem::path& executable) {
  std::filesystem::path exe = executable.empty() ? self_executable() : executable;
  auto child = spawn(exe.string(), self_arguments(), {.search_path = false, .env = std::nullopt});
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

}  // namespace orvanta::platform
