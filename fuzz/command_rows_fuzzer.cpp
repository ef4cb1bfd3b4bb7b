// A fetch_commands response body through to CommandRows, then the lenient payload arguments of each row.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "commands/commands.h"

namespace {

using nlohmann::json;
using orvanta::fuzz::require;
namespace commands = orvanta::commands;

// Every payload key an action reads.
constexpr const char* kPayloadKeys[] = {"delay_secs", "duration_secs", "lid_closed",
                                        "title",      "body",          "command_id"};

// Gives a pointer into the object itself, valid only while that object lives. A missing key and a
// value that is not an object both give null, while a key holding JSON null gives a real pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void check_payload(const json& payload) {
  for (const char* key : kPayloadKeys) {
    const json* value = member(payload, key);
    const auto number = commands::payload_uint(payload, key);
    // With no such key the right side is false, so a number must not appear from nowhere. The
    // parser keeps 5 as unsigned, -1 as signed and 5.0 as floating, so only the first may be
    // taken.
    require(number.has_value() == (value && value->is_number_unsigned()),
            "a payload number is taken only when it is a plain unsigned integer");
    // The check above has already shown that value is not null whenever number is set.
    if (number) require(*number == value->get<std::uint64_t>(), "a payload number keeps its value");
    const auto text = commands::payload_string(payload, key);
    require(text.has_value() == (value && value->is_string()),
            "a payload text is taken only when it is text");
    if (text) require(*text == value->get<std::string>(), "a payload text keeps its value");
  }
}

void check_row(const json& source, const commands::CommandRow& row) {
  // The field must be present in the body as text, so a row built from a missing or numeric "id"
  // fails here.
  const auto same_text = [&](const char* key, const std::string& field) {
    const json* value = member(source, key);
    return value && value->is_string() && value->get<std::string>() == field;
  };
  require(same_text("id", row.id) && same_text("action", row.action) && same_text("nonce", row.nonce) &&
              same_text("expires_at", row.expires_at),
          "a row's texts are the body's");
  // Structured payloads are compared at their top level only: comparing recurses once per nesting level.
  const json* payload = member(source, "payload");
  // Scalars are compared in full. For arrays and objects only the kind and the number of entries
  // must agree.
  require(payload && payload->type() == row.payload.type() && payload->size() == row.payload.size() &&
              (payload->is_structured() || *payload == row.payload),
          "a row's payload is the body's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto rows = commands::parse_rows(body);
  if (!rows) {
    // The body must be quoted whole and byte for byte, even when it is empty or not UTF-8.
    require(rows.error().starts_with("parse rows: ") && rows.error().ends_with(" (body: " + body + ")"),
            "a refused batch names the step and quotes the body");
    return 0;
  }
  // A second parse, apart from parse_rows, gives the reference values. Rows are then matched by
  // index, so a dropped or reordered row is noticed.
  const auto value = json::parse(body, nullptr, false);
  require(value.is_array() && value.size() == rows->size(), "an accepted body is an array of rows");
  for (std::size_t i = 0; i < rows->size(); ++i) {
    check_row(value[i], (*rows)[i]);
    check_payload((*rows)[i].payload);
  }
  return 0;
}
