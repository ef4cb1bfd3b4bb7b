#include "settings/page.h"

#include "settings/page_assets.h"

namespace orvanta::platform {

std::vector<PageAsset> settings_page_assets() {
  std::vector<PageAsset> assets;
  for (size_t i = 0; i < embedded::page_assets_count; ++i) {
    const auto& a = embedded::page_assets[i];
    assets.push_back({a.path, a.content_type, {a.data, a.size}});
  }
  return assets;
}

}  // namespace orvanta::platform
