#include "helper.h"

#include <cerrno>

#include "files.h"

namespace orvanta::helper::imp {

std::expected<LeaseHandle, std::string> start_lease(const platform::SystemPaths& paths) {
  // The lease protocol arrives with the helper client; until then the daemon counts as unreachable.
  return std::unexpected("helper not reachable (" + paths.helper_socket + "): " + files::os_error(ENOENT));
}

std::optional<bool> disablesleep_active(const platform::SystemPaths&) {
  // Reading pmset's settings arrives with the helper client; until then the state is unknown.
  return std::nullopt;
}

}  // namespace orvanta::helper::imp
