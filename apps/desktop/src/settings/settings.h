#pragma once
// The settings page's side of the agent: its commands, the snapshot it draws from, the onboarding sentinel.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"

namespace orvanta::settings {

std::expected<std::filesystem::path, std::string> onboarding_sentinel_path(const AppHandle& app);
bool is_onboarding_complete(const AppHandle& app);
std::expected<void, std::string> mark_onboarding_complete(const AppHandle& app);

enum class ArgType { Bool, String, UnsignedInt };

struct ArgSpec {
  const char* name;
  ArgType type;
};

using CommandResult = platform::CommandResult;
using CommandFn = CommandResult (*)(const AppHandle& app, const nlohmann::json& args);

// Where a command runs: quick ones on the main thread, anything that waits for the machine, the network or
// the user on a worker of its own, answering the page when it is done.
enum class Runs { Main, Worker };

struct CommandSpec {
  const char* name;
  std::vector<ArgSpec> args;
  CommandFn run;
  Runs runs = Runs::Main;
};

// Every command the page may invoke.
const std::vector<CommandSpec>& command_table();

// Every argument of the entry present, not null and of its type; the error names the command and argument.
std::expected<void, std::string> check_args(const CommandSpec& spec, const nlohmann::json& args);

// Checks the arguments against the command's table entry (rejecting before anything runs), then runs it on
// the caller's thread. An exception becomes the command's error text and one log line.
CommandResult run_command(const AppHandle& app, const std::string& command, const nlohmann::json& args);

// The bridge's handler (main thread): runs the command where its table entry says and replies when done.
void invoke(const AppHandle& app, const std::string& command, const nlohmann::json& args,
            platform::Reply reply);

// The record the page draws itself from. Reads only what is cached: it never waits for the system.
nlohmann::ordered_json snapshot(const AppHandle& app);

// {"state", "label", "detail"} in that order; a missing detail is null.
nlohmann::ordered_json to_json(const platform::HelperStatus& status);

}  // namespace orvanta::settings
