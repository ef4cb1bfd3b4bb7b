/*
 * Converts between Unix milliseconds and timestamp text, in both directions. Parsing reads the
 * fixed-width date and time by column, then lets the fraction move a position forward so that the
 * offset is read from where it ended. The small readers check bounds themselves, and a failure in
 * one of them makes the whole parse nullopt.
 */
#include "timefmt.h"

#include <fmt/core.h>

#include <chrono>

namespace orvanta::devbackend {
namespace {

using namespace std::chrono;

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool at(std::string_view s, size_t pos, char c) {
  return pos < s.size() && s[pos] == c;
}

bool at_any(std::string_view s, size_t pos, std::string_view set) {
  return pos < s.size() && set.find(s[pos]) != std::string_view::npos;
}

// Fraction digits from pos (none allowed); milliseconds truncated.
std::optional<int64_t> fraction_ms(std::string_view s, size_t& pos) {
  // A missing fraction is zero and leaves pos alone, so the offset is read from the same place.
  if (!at(s, pos, '.')) return 0;
  ++pos;
  size_t start = pos;
  int64_t ms = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    // Digits past the third are skipped but still consumed, since the offset must start right
    // after them: ".123456" gives 123.
    if (pos - start < 3) ms = ms * 10 + (s[pos] - '0');
    ++pos;
  }
  // A dot with no digit after it is malformed.
  if (pos == start) return std::nullopt;
  // Scales short fractions up: ".5" reads as 5 and becomes 500.
  for (size_t n = pos - start; n < 3; ++n) ms *= 10;
  return ms;
}

// "Z" or ±HH:MM to an offset in minutes east of UTC.
std::optional<int> offset_minutes(std::string_view s, size_t pos) {
  if (at_any(s, pos, "Zz")) return pos + 1 == s.size() ? std::optional<int>(0) : std::nullopt;
  // The offset must end the text exactly, which also refuses anything trailing. "+05:30" gives
  // 330, "-08:00" gives -480.
  if (!at_any(s, pos, "+-") || pos + 6 != s.size() || !at(s, pos + 3, ':')) return std::nullopt;
  auto h = digits(s, pos + 1, 2);
  auto m = digits(s, pos + 4, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  int minutes = *h * 60 + *m;
  return s[pos] == '-' ? -minutes : minutes;
}

}  // namespace

std::string rfc3339(int64_t unix_ms) {
  sys_time<milliseconds> t{milliseconds{unix_ms}};
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: -1 is
  // 23:59:59.999 on 1969-12-31.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

std::string pg_json_time(int64_t unix_ms) {
  std::string text = rfc3339(unix_ms);  // ...SS.mmm+00:00
  size_t dot = text.find('.');
  std::string fraction = text.substr(dot + 1, 3);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // The dot goes along with an empty fraction: ".120" becomes ".12", ".000" disappears.
  return text.substr(0, dot) + (fraction.empty() ? "" : "." + fraction) + "+00:00";
}

std::optional<int64_t> parse_rfc3339(std::string_view s) {
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || !at(s, 4, '-') || !at(s, 7, '-') || !at_any(s, 10, "Tt ") ||
      !at(s, 13, ':') || !at(s, 16, ':'))
    return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and carries
  // over in the sum below, so 23:59:60 equals 00:00:00 of the next day.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  size_t pos = 19;
  auto ms = fraction_ms(s, pos);
  if (!ms) return std::nullopt;
  auto offset = offset_minutes(s, pos);
  if (!offset) return std::nullopt;
  auto local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*sec} + milliseconds{*ms};
  // An offset east of UTC is subtracted: 09:00+05:30 is 03:30 UTC.
  return duration_cast<milliseconds>((local - minutes{*offset}).time_since_epoch()).count();
}

}  // namespace orvanta::devbackend
