#include "helper.h"

namespace orvanta::helper::imp {

std::optional<bool> disablesleep_active(const platform::SystemPaths&) {
  // Reading pmset's settings arrives with the helper client; until then the state is unknown.
  return std::nullopt;
}

}  // namespace orvanta::helper::imp
