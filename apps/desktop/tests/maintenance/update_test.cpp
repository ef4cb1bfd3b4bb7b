#include <gtest/gtest.h>

#include "fake_backend.h"
#include "fixture.h"
#include "maintenance/update.h"

namespace orvanta {
namespace {

using testing::FakeBackend;

TEST(UpdateVersion, ParseTable) {
  struct Case {
    const char* text;
    bool valid;
    uint64_t major, minor, patch;
    const char* pre;
  };
  const Case cases[] = {
      {"0.1.8", true, 0, 1, 8, nullptr},
      {"v0.1.7", true, 0, 1, 7, nullptr},
      {"  0.1.7 ", true, 0, 1, 7, nullptr},
      {"0.1.7+build.5", true, 0, 1, 7, nullptr},
      {"0.2", true, 0, 2, 0, nullptr},
      {"1", true, 1, 0, 0, nullptr},
      {"0.1.7-beta.1", true, 0, 1, 7, "beta.1"},
      {"0.1.7-rc-1+x", true, 0, 1, 7, "rc-1"},
      {"0.1.7-", true, 0, 1, 7, nullptr},
      {"V2.0.0", true, 2, 0, 0, nullptr},
      {"0.1.7.1", false, 0, 0, 0, nullptr},
      {"0.1.x", false, 0, 0, 0, nullptr},
      {"", false, 0, 0, 0, nullptr},
      {"latest", false, 0, 0, 0, nullptr},
      {"1..2", false, 0, 0, 0, nullptr},
      {"18446744073709551616", false, 0, 0, 0, nullptr},
      {"vv1", false, 0, 0, 0, nullptr},
      {"-beta", false, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto v = update::parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.valid) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre ? std::optional<std::string>(c.pre) : std::nullopt) << c.text;
  }
}

TEST(UpdateVersion, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.1.8", "0.1.7", 1},
      {"0.1.7", "v0.1.7", 0},
      {"0.1.7+build.5", "0.1.7", 0},
      {"0.2", "0.1.7", 1},
      {"1", "0.1.7", 1},
      {"0.1.7", "0.1.7-beta.1", 1},
      {"0.1.7-beta.2", "0.1.7-beta.10", 1},
      {"0.1.7-beta", "0.1.7-beta.1", -1},
      {"0.1.6", "0.1.7-beta", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update::compare(*update::parse_version(c.a), *update::parse_version(c.b)), c.expected)
        << c.a << " vs " << c.b;
}

struct ManifestEnv {
  explicit ManifestEnv(const std::string& url) {
    ::setenv("ORVANTA_UPDATE_MANIFEST_URL", url.c_str(), 1);
    ::setenv("ORVANTA_DOWNLOAD_URL", "https://dl.test.example/#download", 1);
  }
  ~ManifestEnv() {
    ::unsetenv("ORVANTA_UPDATE_MANIFEST_URL");
    ::unsetenv("ORVANTA_DOWNLOAD_URL");
  }
};

TEST(UpdateCheck, ManifestOutcomes) {
  FakeBackend fake;
  ManifestEnv env(fake.url() + "/latest.json");
  struct Case {
    testing::FakeAnswer answer;
    std::optional<std::string> latest;
    bool available;
    std::optional<std::string> notes;
    std::string error_prefix;  // empty: no error
  };
  const Case cases[] = {
      {{200, R"({"version":"0.1.8","notes":"Faster","url":"x"})"}, "0.1.8", true, "Faster", ""},
      {{200, R"({"version":" 0.1.7 "})"}, " 0.1.7 ", false, std::nullopt, ""},
      {{200, R"({"version":"latest"})"}, "latest", false, std::nullopt, ""},
      {{200, R"({"notes":"no version"})"}, std::nullopt, false, std::nullopt, "parse manifest: "},
      {{200, R"({"version":1})"}, std::nullopt, false, std::nullopt, "parse manifest: "},
      {{200, R"({"version":"0.2","notes":5})"}, std::nullopt, false, std::nullopt, "parse manifest: "},
      {{200, "not json"}, std::nullopt, false, std::nullopt, "parse manifest: "},
      {{404, "gone"}, std::nullopt, false, std::nullopt, "fetch " + fake.url() + "/latest.json: "},
  };
  for (const auto& c : cases) {
    fake.push("/latest.json", c.answer);
    auto r = update::check();
    EXPECT_EQ(r.current, "0.1.7");
    EXPECT_EQ(r.latest, c.latest) << c.answer.body;
    EXPECT_EQ(r.update_available, c.available) << c.answer.body;
    EXPECT_EQ(r.notes, c.notes) << c.answer.body;
    EXPECT_EQ(r.download_url, "https://dl.test.example/#download");
    if (c.error_prefix.empty()) {
      EXPECT_FALSE(r.error.has_value()) << *r.error;
    } else {
      ASSERT_TRUE(r.error.has_value()) << c.answer.body;
      EXPECT_TRUE(r.error->starts_with(c.error_prefix)) << *r.error;
    }
  }
  EXPECT_EQ(fake.requests()[0].method, "GET");
}

TEST(UpdateCheck, JsonMembersInOrder) {
  auto j = update::to_json(update::failed("fetch x: down"));
  EXPECT_EQ(j.dump(), R"({"current":"0.1.7","latest":null,"update_available":false,"download_url":")" +
                          update::download_url() + R"(","notes":null,"error":"fetch x: down"})");
}

}  // namespace
}  // namespace orvanta
