/*
 * Checks the wire format and the text helpers as plain string functions, with no socket or daemon
 * process involved. Request frames go through parse_request, which must yield one operation or an
 * error text, and replies from encode_reply are compared byte for byte, newline included. The
 * UTF-8 and blank-text tables pin the helpers on their edge inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "protocol.h"

namespace orvanta::helperd {
namespace {

TEST(ParseRequest, AcceptsTheThreeOperationsAndWhiteSpaceAroundTheObject) {
  const struct {
    std::string frame;
    RequestOp op;
  } cases[] = {
      {R"({"op":"enable"})", RequestOp::enable},
      {R"({"op":"ping"})", RequestOp::ping},
      {R"({"op":"disable"})", RequestOp::disable},
      {" \t{ \"op\" : \"ping\" }\r ", RequestOp::ping},
  };
  for (const auto& c : cases) {
    const auto request = parse_request(c.frame);
    // The message after << is built only when the assertion fails, so error() is read only when
    // there is no value. A failed ASSERT also leaves the test before the dereference below.
    ASSERT_TRUE(request.has_value()) << c.frame << ": " << request.error();
    EXPECT_EQ(request->op, c.op) << c.frame;
  }
}

// Two equal `op` fields must fail even though both say ping, so a parser that quietly keeps one of
// them is not enough. The last frame holds U+FFFD as valid UTF-8, so it gets past the syntax check
// and fails as an unknown variant.
TEST(ParseRequest, RefusesAnythingButExactlyOneKnownOp) {
  const struct {
    std::string frame;
    std::string detail_part;
  } cases[] = {
      {R"({"op":"ping","x":1})", "unknown field `x`"},
      {R"({"x":1,"op":"ping"})", "unknown field `x`"},
      {R"({"OP":"ping"})", "unknown field `OP`"},
      {R"({})", "missing field `op`"},
      {R"({"op":"ping","op":"ping"})", "duplicate field `op`"},
      {R"({"op":"sleep"})", "unknown variant `sleep`, expected one of `enable`, `ping`, `disable`"},
      {R"({"op":1})", "invalid type: number"},
      {R"({"op":null})", "invalid type: null"},
      {R"(["op","ping"])", "invalid type: array"},
      {R"("ping")", "invalid type: string"},
      {R"({"op":"ping"} {})", "syntax error"},
      {R"({"op":"ping")", "syntax error"},
      {"{\"op\":\"pi\xEF\xBF\xBDng\"}", "unknown variant"},
  };
  for (const auto& c : cases) {
    const auto request = parse_request(c.frame);
    ASSERT_FALSE(request.has_value()) << c.frame;
    EXPECT_NE(request.error().find(c.detail_part), std::string::npos) << c.frame << " -> " << request.error();
  }
}

TEST(EncodeReply, IsCompactWithOkFirstAndErrorOnlyWhenPresent) {
  EXPECT_EQ(encode_reply(Response::success()), "{\"ok\":true}\n");
  EXPECT_EQ(encode_reply(Response::failure("no active session")),
            "{\"ok\":false,\"error\":\"no active session\"}\n");
  EXPECT_EQ(encode_reply(Response::failure("bad request: a \"quoted\" word")),
            "{\"ok\":false,\"error\":\"bad request: a \\\"quoted\\\" word\"}\n");
  // Error texts from the system are not guaranteed UTF-8; the reply must still be valid JSON.
  EXPECT_EQ(encode_reply(Response::failure("bad \xFF byte")),
            "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
}

// E2 82 at the end gives one mark because both bytes begin a valid three-byte sequence. E0 80 80
// gives three: 80 may not follow E0, so E0 stands alone and the two 80 bytes are lone
// continuations.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 kept
      {"a\x80z", "a" + r + "z"},                                                         // lone continuation
      {"\xC0\xAF", r + r},                                                               // overlong lead
      {"\xE0\x80\x80", r + r + r},                                                       // overlong 3-byte
      {"\xED\xA0\x80", r + r + r},                                                       // surrogate
      {"\xE2\x82", r},                                                                   // truncated at end
      {"\xF0\x9F\x98z", r + "z"},           // truncated mid-frame
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xFF\xFE", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_lossy(c.in), c.out) << c.in;
}

TEST(IsBlank, TrimsUnicodeWhiteSpaceOnly) {
  // The last string is U+00A0, U+3000 and U+2028; the empty string counts as blank too.
  for (std::string blank : {"", " ", "\t \r\v\f", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"}) {
    EXPECT_TRUE(is_blank(blank)) << blank;
  }
  for (std::string text :
       {" x ", "\xEF\xBF\xBD", "{}", "\xE2\x80\x8B" /* zero width space is not white space */}) {
    EXPECT_FALSE(is_blank(text)) << text;
  }
}

}  // namespace
}  // namespace orvanta::helperd
