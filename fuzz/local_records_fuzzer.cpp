// The agent's JSON records read back from disk: prefs.json, pairing.json and removed_notice.json. The first
// byte modulo 3 chooses the record (the seeds use "0", "1" and "2"), the rest is the file's text. Whatever
// the text, reading never fails loudly, and a record read from its own written form is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/prefs.h"
#include "check.h"
#include "cloud/records.h"

namespace {

using orvanta::fuzz::require;
namespace pairing = orvanta::pairing;
namespace prefs = orvanta::prefs;

void check_prefs(std::string_view text) {
  const auto read = prefs::parse(text);
  if (!read) return;
  require(prefs::parse(prefs::serialize(*read)) == read, "prefs survive saving and loading");
}

void check_record(std::string_view text) {
  const auto read = pairing::parse_record(text);
  if (!read) return;
  require(pairing::parse_record(pairing::record_text(*read)) == read, "a pairing record survives saving");
}

void check_removed_notice(std::string_view text) {
  const auto read = pairing::parse_removed_notice(text);
  if (!read) return;
  require(pairing::parse_removed_notice(pairing::removed_notice_text(*read)) == read,
          "a removed notice survives saving");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_prefs(text);
      break;
    case 1:
      check_record(text);
      break;
    default:
      check_removed_notice(text);
      break;
  }
  return 0;
}
