/*
 * Hands a URL or a folder path to the platform's opener and turns an unsuccessful run into one
 * line of text. open_dashboard and open_data_dir each build the target and a prefix naming the
 * call, and open_and_log does the rest.
 */
#include "app/opener.h"

#include "app/status.h"
#include "base/files.h"
#include "base/log.h"

namespace orvanta {

std::optional<std::string> opener_failure(const std::expected<platform::ExitStatus, std::string>& ran,
                                          const std::string& prefix) {
  // The two failures are kept apart: no exit status at all, or a status that is not success.
  if (!ran) return prefix + " spawn failed: " + ran.error();
  if (!ran->success()) return prefix + " exited " + ran->text();
  return std::nullopt;
}

std::optional<std::string> open_and_log(const AppHandle& app, const std::string& target,
                                        const std::string& prefix) {
  auto failure = opener_failure(app->services().open(target), prefix);
  if (failure) log_line(*failure);
  return failure;
}

std::optional<std::string> open_dashboard(const AppHandle& app) {
  std::string url = status::dashboard_url();
  return open_and_log(app, url, "open_dashboard(" + url + "): open");
}

void open_data_dir(const AppHandle& app) {
  const auto& dir = app->dirs().data_dir;
  if (dir.empty()) {
    log_line("open_data_dir: app_data_dir failed: no application data directory");
    return;
  }
  // The folder may not exist yet, so it is created before the opener is asked to show it.
  if (auto made = files::create_private_dir(dir); !made) {
    logf("open_data_dir: cannot create {}: {}", dir.string(), made.error());
    return;
  }
  (void)open_and_log(app, dir.string(), "open_data_dir(" + dir.string() + "): open");
}

}  // namespace orvanta
