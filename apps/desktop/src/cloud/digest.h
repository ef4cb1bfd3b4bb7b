#pragma once
// SHA-256 (nettle) as lowercase hex: claim token hashes and the push channel's topic.
#include <string>
#include <string_view>

namespace orvanta::digest {

std::string sha256_hex(std::string_view data);

}  // namespace orvanta::digest
