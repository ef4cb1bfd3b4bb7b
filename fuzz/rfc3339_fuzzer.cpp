// The RFC 3339 reader: any text either fails or gives a time that the writers reproduce.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/timefmt.h"
#include "check.h"

namespace {

using namespace std::chrono;
using orvanta::fuzz::require;
namespace timefmt = orvanta::timefmt;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto t = timefmt::parse_rfc3339(text);
  if (!t) return 0;
  // No precision may be lost here, unlike in the two shorter forms below.
  require(timefmt::parse_rfc3339(timefmt::rfc3339_offset(*t)) == *t, "the offset form reads back exactly");
  require(timefmt::parse_rfc3339(timefmt::rfc3339_millis(*t)) == floor<milliseconds>(*t),
          "the file form reads back to the millisecond");
  // floor goes toward the past, not toward zero: half a second before the clock's epoch must read
  // back as one whole second before it.
  require(timefmt::parse_rfc3339(timefmt::rfc3339_seconds(*t)) == floor<seconds>(*t),
          "the seconds form reads back to the second");
  return 0;
}
