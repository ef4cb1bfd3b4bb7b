// Version texts from the update manifest: a parsed version re-formats to itself, and comparing is consistent.
// The input holds two versions separated by the first line feed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "maintenance/update.h"

namespace {

using orvanta::fuzz::require;
namespace update = orvanta::update;

std::string format(const update::Version& v) {
  std::string text = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (v.pre) text += "-" + *v.pre;
  return text;
}

bool same(const update::Version& a, const update::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
}

std::optional<update::Version> check(std::string_view text) {
  const auto v = update::parse_version(text);
  if (!v) return v;
  require(update::compare(*v, *v) == 0, "a version equals itself");
  // Reading trims the text first, so white space that ended a pre-release is not read back.
  update::Version expected = *v;
  if (expected.pre) {
    const std::size_t last = expected.pre->find_last_not_of(" \t\r\n\v\f");
    if (last == std::string::npos) {
      expected.pre.reset();
    } else {
      expected.pre->resize(last + 1);
    }
  }
  const auto again = update::parse_version(format(*v));
  require(again && same(*again, expected), "a version reads back from its formatted text");
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = text.find('\n');
  const auto a = check(text.substr(0, split));
  if (split == std::string_view::npos) return 0;
  const auto b = check(text.substr(split + 1));
  if (a && b) require(update::compare(*a, *b) == -update::compare(*b, *a), "comparing is antisymmetric");
  return 0;
}
