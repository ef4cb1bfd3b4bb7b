#pragma once
// Puts the app's command-line program on the user's PATH through a small shim script, installed and removed
// with administrator rights, and re-pointed silently at launch when the app has moved.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace orvanta::cli_install {

inline constexpr std::string_view kShimMarker = "# orvanta CLI shim — installed by Orvanta.app";

struct CliStatus {
  std::string state;
  std::string shim_path;
  std::optional<std::string> resolved_on_path;
  bool bundled_cli_present = false;
  // The command on PATH is the system package's own (a link to this agent's CLI), not a shim: installed,
  // and not the page's to remove.
  bool packaged = false;
};

nlohmann::ordered_json to_json(const CliStatus& status);

std::optional<std::filesystem::path> bundled_cli_entry(const AppHandle& app);
std::string shim_text(const std::string& cli);
// (shim text, CLI path), or why the shim cannot be written safely.
std::expected<std::pair<std::string, std::string>, std::string> prepare_shim(const AppHandle& app);
std::string sh_single_quote(std::string_view text);
// The privileged shell script that installs shim_text at shim_path.
std::string install_script(const std::string& shim_text, const std::string& shim_path);
std::optional<std::string> login_shell_which();
// Whether text is a shim this app wrote (the marker test).
bool is_our_shim(std::string_view text);
std::string compute_state(const std::string& shim_path, const std::optional<std::string>& cli,
                          const std::optional<std::string>& resolved);
// Whether running command runs cli: the same file (a link to it), or a shim of ours that names it.
bool runs_cli(const std::string& command, const std::string& cli);

CliStatus settings_cli_status(const AppHandle& app);
std::expected<void, std::string> settings_install_cli_on_path(const AppHandle& app);
std::expected<void, std::string> settings_uninstall_cli_from_path(const AppHandle& app);
void auto_update_shim_on_launch(const AppHandle& app);

}  // namespace orvanta::cli_install
