#include "platform/linux/privileged.h"

#include "base/text.h"
#include "sys/process.h"

namespace orvanta::platform::linux::privileged {
namespace {

// pkexec's own exit statuses: the user dismissed the dialog, or authorization was not obtained.
constexpr int kDismissed = 126;
constexpr int kNotAuthorized = 127;

}  // namespace

std::expected<void, std::string> run(const std::string& pkexec, const std::string& script) {
  auto out = run_capture(pkexec, {"/bin/sh", "-c", script});
  if (!out) return std::unexpected("Could not launch pkexec: " + out.error());
  if (out->status.success()) return {};
  // Codes 126 and 127 carry pkexec's meaning only when no signal ended the process.
  if (out->status.signal == 0 && out->status.code == kDismissed)
    return std::unexpected("Installation cancelled.");
  std::string detail(text::trim(out->err));
  // A shell also exits with 127 for a command it cannot find, so this reads as a refusal only when
  // standard error is empty.
  if (out->status.signal == 0 && out->status.code == kNotAuthorized && detail.empty())
    return std::unexpected("Install failed: not authorized.");
  if (detail.empty()) return std::unexpected("Install failed (" + out->status.text() + ").");
  return std::unexpected("Install failed: " + detail);
}

}  // namespace orvanta::platform::linux::privileged
