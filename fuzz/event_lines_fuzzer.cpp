// Event-log lines: whatever a line holds, parsing never fails loudly, and an event read back from its own
// line is the same event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/events.h"
#include "check.h"

namespace {

using orvanta::fuzz::require;
namespace events = orvanta::events;

bool same(const events::Event& a, const events::Event& b) {
  return a.id == b.id && a.ts == b.ts && a.action == b.action && a.phase == b.phase && a.via == b.via;
}

void check_line(std::string_view line) {
  const auto event = events::parse_line(line);
  if (!event) return;
  const std::string written = events::to_line(*event);
  require(written.find('\n') == std::string::npos, "an event is written on one line");
  const auto again = events::parse_line(written);
  require(again && same(*event, *again), "an event survives writing and reading");
  require(events::to_line(*again) == written, "an event is always written the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The log is read line by line; an input with line feeds is also tried whole, as one multi-line text.
  if (text.find('\n') != std::string_view::npos) check_line(text);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    check_line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
