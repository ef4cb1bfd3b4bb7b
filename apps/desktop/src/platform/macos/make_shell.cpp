// The edge on a Mac: the macOS shell, or the headless shell (the settings page in the browser) where AppKit
// cannot be reached, with one line saying why.
#include "base/log.h"
#include "platform/headless/shell.h"
#include "platform/macos/shell.h"
#include "platform/make.h"

namespace orvanta::platform {

std::shared_ptr<Shell> make_shell(const Dirs& dirs) {
  macos::ShellConfig config;
  config.runtime_dir = dirs.runtime_dir;
  config.executable = dirs.executable;
  auto shell = macos::MacShell::create(std::move(config));
  if (shell) return *shell;
  logf("shell: {}; running headless (Settings… opens the page in the browser)", shell.error());
  return std::make_shared<HeadlessShell>(HeadlessConfig{
      .runtime_dir = dirs.runtime_dir, .executable = dirs.executable, .opener = "/usr/bin/open"});
}

}  // namespace orvanta::platform
