/*
 * Turns text into SHA-256 digests, and random bytes from OpenSSL into hex strings, six-digit codes
 * and UUIDs. Every random value is drawn through one helper that throws on failure, so no caller
 * goes on with a buffer that was never filled. Digests, random strings and UUIDs share one hex
 * writer that gives two lowercase digits per byte, the same alphabet that the digest shape check
 * accepts. Nothing is kept between calls.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvanta::devbackend {
namespace {

// OpenSSL takes the count as an int, so n must fit in one.
void fill_random(uint8_t* out, size_t n) {
  // Without a working CSPRNG every token would be guessable; refusing is the only safe answer.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("random source unavailable");
}

// The high half of the byte comes first: 0xa7 gives "a7", and 0x05 keeps its zero as "05".
void append_hex(std::string& out, uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  std::string text;
  text.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) append_hex(text, bytes[i]);
  return text;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

// The text is twice as long as the count asked for: 16 bytes give 32 digits.
std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  fill_random(b.data(), b.size());
  return to_hex(b.data(), b.size());
}

std::string random_code() {
  // Rejection sampling keeps every code equally likely (no modulo bias).
  constexpr uint32_t kCodes = 1'000'000;
  // The largest multiple of a million that fits, 4294000000. Draws from there up to 4294967295
  // form an incomplete last range that would favour the codes up to 967295, so they are thrown
  // away and drawn again.
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCodes);
  uint32_t value = 0;
  do {
    fill_random(reinterpret_cast<uint8_t*>(&value), sizeof value);
  } while (value >= kLimit);
  // The remainder is below a million, so it has at most six digits and the padding length cannot
  // wrap below zero. A remainder of 42 becomes "000042".
  std::string code = std::to_string(value % kCodes);
  return std::string(6 - code.size(), '0') + code;
}

std::string uuid_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // Puts the version number 4 in the upper half of this byte and keeps the lower half random: 0xab
  // becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to the standard variant, binary 10, and keeps six random bits: 0xff
  // becomes 0xbf. The fourth group therefore starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens,
    // the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    append_hex(text, b[i]);
  }
  return text;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Needed before the comparison, which reads the same number of bytes from both texts. Texts of
  // different length return early, so only the length can show in the timing.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Uppercase digits are refused because digests are compared as text, and sha256_hex writes
// lowercase.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace orvanta::devbackend
