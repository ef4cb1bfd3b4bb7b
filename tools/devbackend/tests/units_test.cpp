// Hashes, random values and time texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "crypto.h"
#include "timefmt.h"

namespace orvanta::devbackend {
namespace {

TEST(Crypto, Sha256IsLowercaseHexOfTheExactBytes) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(is_sha256_hex(sha256_hex("abc")));
  // One digit short, one too many, capitals, and a letter outside a to f at the right length.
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
  // Among a million possible codes, 200 even draws repeat about 0.02 times on average (200 * 199 /
  // 2 / 1,000,000), so the limit leaves ample room for chance.
  EXPECT_GT(codes.size(), 190u);
  // The fixed 4 is the UUID version, and 8, 9, a or b carries the variant bits.
  EXPECT_TRUE(std::regex_match(uuid_v4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                     "[0-9a-f]{12}")));
  // The argument counts bytes, and each byte gives two digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
  EXPECT_NE(random_hex(32), random_hex(32));
  EXPECT_TRUE(constant_time_equal("key", "key"));
  EXPECT_FALSE(constant_time_equal("key", "kez"));
  EXPECT_FALSE(constant_time_equal("key", "key2"));
}

TEST(TimeText, WritesUtcWithMillisecondsAndOffset) {
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00.000+00:00");
  EXPECT_EQ(rfc3339(1'797'325'200'123), "2026-12-15T09:00:00.123+00:00");
  // Times before 1970 must round down to the earlier second: -1 is 999 ms into 23:59:59, not a
  // negative fraction.
  EXPECT_EQ(rfc3339(-1), "1969-12-31T23:59:59.999+00:00");
}

TEST(TimeText, ParsesRfc3339) {
  struct Case {
    std::string text;
    std::optional<int64_t> ms;
  };
  // Offsets are taken off to reach UTC: 10:30 at +01:30 is 09:00Z. Digits past the milliseconds
  // are cut, so .123456789 gives 123. Impossible dates, hour 24, a missing offset, an offset
  // without its colon, a bare decimal point and trailing text yield no value.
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
  // What rfc3339 writes must be readable by parse_rfc3339 without losing milliseconds.
  EXPECT_EQ(parse_rfc3339(rfc3339(1'797'325'200'042)), 1'797'325'200'042);
}

}  // namespace
}  // namespace orvanta::devbackend
