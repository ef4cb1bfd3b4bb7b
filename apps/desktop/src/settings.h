#pragma once
// The settings page's side of the agent: its commands, the snapshot it draws from, the onboarding sentinel.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app.h"

namespace orvanta::settings {

std::expected<std::filesystem::path, std::string> onboarding_sentinel_path(const AppHandle& app);
bool is_onboarding_complete(const AppHandle& app);
std::expected<void, std::string> mark_onboarding_complete(const AppHandle& app);

enum class ArgType { Bool, String, UnsignedInt };

struct ArgSpec {
  const char* name;
  ArgType type;
};

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
using CommandFn = CommandResult (*)(const AppHandle& app, const nlohmann::json& args);

struct CommandSpec {
  const char* name;
  std::vector<ArgSpec> args;
  CommandFn run;
};

// Every command the page may invoke.
const std::vector<CommandSpec>& command_table();

// Every argument of the entry present, not null and of its type; the error names the command and argument.
std::expected<void, std::string> check_args(const CommandSpec& spec, const nlohmann::json& args);

// Checks the arguments against the command's table entry (rejecting before anything runs), then runs it.
CommandResult invoke(const AppHandle& app, const std::string& command, const nlohmann::json& args);

// The record the page draws itself from.
nlohmann::ordered_json snapshot(const AppHandle& app);

}  // namespace orvanta::settings
