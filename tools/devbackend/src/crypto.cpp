#include "crypto.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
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

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

constexpr size_t kSaltBytes = 16;
constexpr size_t kPasswordHashBytes = 32;

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  std::string out(kPasswordHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("pbkdf2 failed");
  return out;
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

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out.data(),
            &n))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes_of(bytes),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& ch : text) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  for (char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!plain && ch != '-' && ch != '_') return std::nullopt;
    standard.push_back(ch == '-' ? '+' : ch == '_' ? '/' : ch);
  }
  size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::string bytes(standard.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()), bytes_of(standard),
                          static_cast<int>(standard.size()));
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n) - padding);
  // Only the canonical spelling decodes: unused low bits must be zero.
  if (base64url_encode(bytes) != text) return std::nullopt;
  return bytes;
}

std::string hash_password(std::string_view password, int iterations) {
  std::string salt = random_hex(kSaltBytes);
  std::string hash = pbkdf2(password, salt, iterations);
  return fmt::format("pbkdf2-sha256${}${}${}", iterations, salt, to_hex(bytes_of(hash), hash.size()));
}

bool verify_password(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  int iterations = 0;
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1) return false;
  auto expected = from_hex(parts[3]);
  if (!expected) return false;
  return constant_time_equal(pbkdf2(password, parts[2], iterations), *expected);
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
