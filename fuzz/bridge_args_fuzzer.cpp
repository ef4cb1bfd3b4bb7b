// The settings bridge's argument check, never the commands themselves. The first byte chooses the command
// table entry (modulo its size), the rest is the JSON arguments. Whatever passes the check must be what the
// command reads: every argument present and convertible to its type.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "settings/settings.h"

namespace {

using nlohmann::json;
using orvanta::fuzz::require;
namespace settings = orvanta::settings;

bool acceptable(const json& value, settings::ArgType type) {
  switch (type) {
    case settings::ArgType::Bool:
      return value.is_boolean();
    case settings::ArgType::String:
      return value.is_string();
    case settings::ArgType::UnsignedInt:
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }
  return false;
}

bool all_acceptable(const settings::CommandSpec& spec, const json& args) {
  for (const auto& arg : spec.args) {
    if (!args.is_object() || !args.contains(arg.name) || !acceptable(args.at(arg.name), arg.type))
      return false;
  }
  return true;
}

// What the commands do with their arguments once checked.
void read_as_commands_do(const settings::CommandSpec& spec, const json& args) {
  try {
    for (const auto& arg : spec.args) {
      const json& value = args[arg.name];
      switch (arg.type) {
        case settings::ArgType::Bool:
          (void)value.get<bool>();
          break;
        case settings::ArgType::String:
          (void)value.get<std::string>();
          break;
        case settings::ArgType::UnsignedInt:
          (void)value.get<std::uint64_t>();
          break;
      }
    }
  } catch (const json::exception&) {
    require(false, "checked arguments convert to their types");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = settings::command_table();
  const auto& spec = table[data[0] % table.size()];
  const auto args = json::parse(data + 1, data + size, nullptr, false);
  if (args.is_discarded()) return 0;
  const auto checked = settings::check_args(spec, args);
  require(checked.has_value() == all_acceptable(spec, args),
          "the check accepts exactly the well-typed arguments");
  if (checked) {
    read_as_commands_do(spec, args);
  } else {
    require(checked.error().starts_with(std::string("command ") + spec.name + ": "),
            "a refusal names the command");
  }
  return 0;
}
