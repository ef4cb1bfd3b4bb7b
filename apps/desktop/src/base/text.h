#pragma once
// Text checks and repairs shared by every module that reads outside input.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::text {

// Without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim(std::string_view s);

// Without Unicode White_Space at either end; bytes that are not UTF-8 are kept and end the trimming.
std::string trim_unicode(std::string_view s);

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// Every byte that does not start a well-formed sequence becomes U+FFFD, so the text can go into JSON.
std::string utf8_lossy(std::string_view s);

// Outside text for one log line: control characters and backslashes escaped, so a value can neither end the
// line nor pretend to be another one.
std::string escape_control(std::string_view s);

// At most max_bytes of s, cut before a UTF-8 sequence rather than inside one, "…" marking a cut.
std::string truncate_utf8(std::string_view s, size_t max_bytes);

// The code point that starts at s[i] and its length in bytes; false for a sequence that is not well-formed.
bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len);

}  // namespace orvanta::text
