// Hashes, random values and time texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "crypto.h"
#include "rest_query.h"
#include "text_limits.h"
#include "timefmt.h"

namespace orvanta::devbackend {
namespace {

// Checks the helper functions directly, with no backend running: fixed inputs against known
// results, and random values against their shape. Where a function has an inverse, the tests also
// send values through both, as with base64url and the time texts. Parsers are given malformed
// input too and must report it by an empty optional or false.
TEST(Crypto, Sha256IsLowercaseHexOfTheExactBytes) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(is_sha256_hex(sha256_hex("abc")));
  // Each value breaks one rule: a digit short, a digit long, uppercase, or a letter beyond f.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(is_sha256_hex(bad)) << bad;
}

TEST(Crypto, RandomValuesHaveTheirShapes) {
  std::set<std::string> codes;
  for (int i = 0; i < 200; ++i) {
    std::string code = random_code();
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;
    codes.insert(code);
  }
  // Repeats are allowed: 200 draws from a million codes give about 0.02 equal pairs on average, so
  // the margin keeps the test steady while a stuck generator still fails.
  EXPECT_GT(codes.size(), 190u);
  EXPECT_TRUE(std::regex_match(uuid_v4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                     "[0-9a-f]{12}")));
  // The argument counts bytes, and each byte gives two hex digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_NE(random_hex(32), random_hex(32));
  EXPECT_TRUE(constant_time_equal("key", "key"));
  EXPECT_FALSE(constant_time_equal("key", "kez"));
  EXPECT_FALSE(constant_time_equal("key", "key2"));
}

TEST(Crypto, MacsEncodingsAndPasswordHashes) {
  // RFC 4231, test case 2.
  EXPECT_EQ(base64url_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  // Lengths 0 to 3 cover each way the input can fill the last base64 group.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("\xff\xfe\xfd", 3)})
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  // The 16 bits split into 62, 63 and 60, the last padded with two zero bits, which gives "-", "_"
  // and "8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // In order: one character is too short for a byte, padding, the standard alphabet's + and /, a
  // space, and "-_9", whose unused low bits are not zero. Refusing the last leaves "-_8" as the
  // only spelling of those two bytes.
  for (const char* bad : {"a", "ab=", "a+b/", "a b", "-_9"})
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  // The iteration count is stored in the text, so verify_password takes it from there.
  std::string stored = hash_password("sesame", 1000);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$1000$"));
  EXPECT_NE(stored, hash_password("sesame", 1000)) << "a fresh salt each time";
  EXPECT_TRUE(verify_password("sesame", stored));
  EXPECT_FALSE(verify_password("Sesame", stored));
  // Damaged records simply fail to verify: an empty one, zero iterations, another scheme, a count
  // that is not a number.
  for (const char* bad : {"", "pbkdf2-sha256$0$aa$bb", "md5$1$aa$bb", "pbkdf2-sha256$x$aa$bb"})
    EXPECT_FALSE(verify_password("sesame", bad)) << bad;
}

TEST(Text, CountsCutsAndMeasuresAsTheDatabaseDoes) {
  // Nine bytes but five characters: three of one byte, one of two and one of four.
  EXPECT_EQ(utf8_chars("Ada\xc3\xa9\xf0\x9f\x98\x80"), 5u);  // two letters beyond ASCII, one emoji
  // The limit counts characters, so the cut falls after four bytes and never inside a letter.
  EXPECT_EQ(utf8_prefix("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(trim_space(" \t Mac \r\n"), "Mac");
  // PostgreSQL writes jsonb as {"a": 1, "b": [1, 2]}.
  EXPECT_EQ(jsonb_text_bytes(nlohmann::ordered_json::parse(R"({"a":1,"b":[1,2]})")), 21u);
  EXPECT_EQ(jsonb_text_bytes(nlohmann::ordered_json::object()), 2u);
  // The count is of UTF-8 bytes with the space after the colon: the value takes 6 (two quotes, two
  // for the escaped quote, two for é), and the remaining 7 are the braces, the key, the colon and
  // the space.
  EXPECT_EQ(jsonb_text_bytes(nlohmann::ordered_json::parse(R"({"t":"\"é"})")), 13u);
}

TEST(PostgresInput, ReadsUuidsBooleansAndQueryStrings) {
  const std::string id = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  // Case, surrounding braces and hyphens after any group of four digits are accepted, and all come
  // out in the one canonical form.
  for (const char* text :
       {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC999C0B4EF8BB6D6BB9BD380A11",
        "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11"})
    EXPECT_EQ(parse_pg_uuid(text), id) << text;
  for (const char* text : {"", "a0eebc99", "a0eebc99--9c0b-4ef8-bb6d-6bb9bd380a11",
                           "-a0eebc999c0b4ef8bb6d6bb9bd380a11", "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})
    EXPECT_FALSE(parse_pg_uuid(text).has_value()) << text;
  for (const char* yes : {"t", "TRUE", "yes", "on", "1", " tr "}) EXPECT_EQ(parse_pg_bool(yes), true) << yes;
  for (const char* no : {"f", "False", "n", "off", "0", "of"}) EXPECT_EQ(parse_pg_bool(no), false) << no;
  // "o" could begin either "on" or "off", so it is refused, whereas "of" above can only be "off".
  for (const char* neither : {"", "o", "maybe", "truex", "2"})
    EXPECT_FALSE(parse_pg_bool(neither).has_value());
  EXPECT_EQ(split_query_string("select=id,name&name=eq.Ada%27s+Mac&x"),
            (QueryParams{{"select", "id,name"}, {"name", "eq.Ada's Mac"}, {"x", ""}}));
}

TEST(TimeText, WritesUtcWithMillisecondsAndOffset) {
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00.000+00:00");
  EXPECT_EQ(rfc3339(1'797'325'200'123), "2026-12-15T09:00:00.123+00:00");
  // Times before 1970 must round down to the second: -1 ms is second -1 plus 999 ms.
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
  // As PostgreSQL writes a timestamptz in JSON.
  EXPECT_EQ(pg_json_time(1'797'325'200'000), "2026-12-15T09:00:00+00:00");
  // Trailing zeros of the fraction are dropped, but leading ones stay, as .007 below shows.
  EXPECT_EQ(pg_json_time(1'797'325'200'120), "2026-12-15T09:00:00.12+00:00");
  EXPECT_EQ(pg_json_time(1'797'325'200'007), "2026-12-15T09:00:00.007+00:00");
}

TEST(TimeText, ParsesRfc3339) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // Offsets are subtracted to reach UTC: 10:30 at +01:30 and 07:00 at -02:00 are both 09:00.
  // Digits past the milliseconds are accepted but not kept. Refused are a day that does not exist,
  // a missing offset, a dot without digits, hour 24, an offset without its colon, and trailing
  // text.
  const std::vector<Case> cases = {
      {"2026-12-15T09:00:00Z", 1'797'325'200'000},
      {"2026-12-15T09:00:00.5Z", 1'797'325'200'500},
      {"2026-12-15T09:00:00.123456789Z", 1'797'325'200'123},
      {"2026-12-15T10:30:00+01:30", 1'797'325'200'000},
      {"2026-12-15T07:00:00-02:00", 1'797'325'200'000},
      {"2026-12-15t09:00:00z", 1'797'325'200'000},
      {"2026-12-15T09:00:00.123+00:00", 1'797'325'200'123},
      {"2026-02-30T09:00:00Z", std::nullopt},
      {"2026-12-15T09:00:00", std::nullopt},
      {"2026-12-15T09:00:00.Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T09:00:00+0100", std::nullopt},
      {"2026-12-15T09:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_rfc3339(rfc3339(1'797'325'200'042)), 1'797'325'200'042);
}

}  // namespace
}  // namespace orvanta::devbackend
