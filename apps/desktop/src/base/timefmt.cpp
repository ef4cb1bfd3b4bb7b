#include "base/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

namespace orvanta::timefmt {
namespace {

using namespace std::chrono;

std::string date_time_part(system_clock::time_point t) {
  auto days_point = floor<days>(t);
  year_month_day ymd{days_point};
  hh_mm_ss hms{floor<seconds>(t - days_point)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

bool read_digits(std::string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string rfc3339_millis(system_clock::time_point t) {
  auto ms = duration_cast<milliseconds>(t - floor<seconds>(t)).count();
  return fmt::format("{}.{:03}Z", date_time_part(t), ms);
}

std::string rfc3339_seconds(system_clock::time_point t) {
  return date_time_part(t) + "Z";
}

std::string rfc3339_offset(system_clock::time_point t) {
  auto nanos = duration_cast<nanoseconds>(t - floor<seconds>(t)).count();
  std::string frac;
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      frac = fmt::format(".{:06}", nanos / 1'000);
    } else {
      frac = fmt::format(".{:09}", nanos);
    }
  }
  return date_time_part(t) + frac + "+00:00";
}

namespace {

// A date-time as whole seconds since the epoch and the fraction: years 0000-9999 all fit.
struct Parsed {
  seconds whole;
  nanoseconds frac;
};

std::optional<Parsed> parse_parts(std::string_view s) {
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, sec))
    return std::nullopt;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long value = 0;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) {
        value = value * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (int i = digits; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Whole seconds first: years 0000-9999 fit, while the clock's own unit may not reach them (nanoseconds in
  // 64 bits cover 1678-2261 only) and converting such a date would overflow.
  seconds whole =
      sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_minutes};
  return Parsed{whole, frac};
}

}  // namespace

std::optional<Instant> parse_rfc3339_instant(std::string_view text) {
  auto parsed = parse_parts(text);
  if (!parsed) return std::nullopt;
  return Instant{std::chrono::sys_seconds{parsed->whole}, parsed->frac};
}

seconds whole_seconds_since(const Instant& at, system_clock::time_point now) {
  auto now_whole = floor<seconds>(now);
  auto now_frac = duration_cast<nanoseconds>(now - now_whole);
  // Both parts are small enough to subtract as they are; the fraction moves the result by at most one.
  seconds diff = now_whole.time_since_epoch() - at.seconds.time_since_epoch();
  nanoseconds frac = now_frac - at.fraction;
  if (diff.count() > 0 && frac.count() < 0) return diff - seconds{1};
  if (diff.count() < 0 && frac.count() > 0) return diff + seconds{1};
  if (diff.count() == 0) return duration_cast<seconds>(frac);
  return diff;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  auto parsed = parse_parts(text);
  if (!parsed) return std::nullopt;
  auto [whole, frac] = *parsed;
  constexpr seconds kEarliest = ceil<seconds>(system_clock::duration::min());
  constexpr seconds kLatest = floor<seconds>(system_clock::duration::max()) - seconds{1};
  if (whole < kEarliest || whole > kLatest) return std::nullopt;
  return system_clock::time_point{duration_cast<system_clock::duration>(whole) +
                                  duration_cast<system_clock::duration>(frac)};
}

}  // namespace orvanta::timefmt
