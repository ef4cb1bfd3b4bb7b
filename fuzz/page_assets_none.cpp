// The fuzz build leaves the settings page out: building it takes Node, and no fuzz target serves it.
#include "settings/page_assets.h"

namespace orvanta::embedded {

const EmbeddedAsset page_assets[1] = {};
const std::size_t page_assets_count = 0;

}  // namespace orvanta::embedded
