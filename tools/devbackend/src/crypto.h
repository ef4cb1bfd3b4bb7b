#pragma once
// Hashes and random values: the backend keeps only digests of tokens and hands out unguessable ids.
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::devbackend {

// SHA-256 of text as 64 lowercase hex digits.
std::string sha256_hex(std::string_view text);

// bytes random bytes as lowercase hex. Throws when the system's random source fails.
std::string random_hex(size_t bytes);

// A uniformly random six-digit code, leading zeros kept.
std::string random_code();

// Random version-4 UUID, canonical lowercase form.
std::string uuid_v4();

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// 64 lowercase hex digits: the shape of a SHA-256 digest as the agent writes it.
bool is_sha256_hex(std::string_view text);

// HMAC-SHA-256 of data under key, as raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Base64url without padding (the JWT alphabet); decoding refuses anything else.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// A password kept as "pbkdf2-sha256$ITERATIONS$SALT$HASH" (hex), with a fresh random salt. The iteration
// count travels in the text, so a stored hash still verifies after the default changes.
std::string hash_password(std::string_view password, int iterations);
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace orvanta::devbackend
