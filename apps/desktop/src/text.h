#pragma once
// Small text checks shared by the modules that read outside input.
#include <string_view>

namespace orvanta::text {

// Without the ASCII white space (space, tab, CR, LF, VT, FF) at either end.
std::string_view trim(std::string_view s);

// Well-formed UTF-8 by lead-byte length and continuation bytes.
bool valid_utf8(std::string_view s);

}  // namespace orvanta::text
