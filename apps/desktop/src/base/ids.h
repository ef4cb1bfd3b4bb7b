#pragma once
#include <string>

namespace orvanta::ids {

// Random UUID version 4, canonical hyphenated lower-case text.
std::string new_uuid_v4();

// Hex text of n random bytes from the system's CSPRNG.
std::string random_hex(size_t bytes);

}  // namespace orvanta::ids
