#pragma once
// The settings page as embedded at build time: every file Brotli-compressed.
#include <cstddef>
#include <cstdint>

namespace orvanta::embedded {

struct EmbeddedAsset {
  const char* path;
  const char* content_type;
  const std::uint8_t* data;
  std::size_t size;
};

extern const EmbeddedAsset page_assets[];
extern const std::size_t page_assets_count;

}  // namespace orvanta::embedded
