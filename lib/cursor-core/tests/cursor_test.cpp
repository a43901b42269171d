/*
 * Checks the cursor text helpers through their public functions, mostly with tables of input and
 * expected result, where an empty optional means the text must be refused. Integer and microsecond
 * values are also encoded again to show that both directions agree. Each table loop traces its
 * input, so a failure names the case.
 */
#include <trelvon/cursor_core/cursor.hpp>

#include <gtest/gtest.h>

namespace trelvon::cursor_core {
namespace {

TEST(DecodeI64, StandardRulesWithinTheSignedRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The limits come in pairs, the last accepted value and the one just past it. In "1/2" the slash
  // is the character right below '0', which tests the lower edge of the digit check.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_i64(c.text), c.value);
  }
}

TEST(EncodeI64, RoundTripsAtTheEdges) {
  // The explicit std::int64_t values keep one element type in the braced list, which its deduction
  // needs.
  for (std::int64_t v : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(decode_i64(encode_i64(v)), v);
  }
  EXPECT_EQ(encode_i64(-42), "-42");
}

TEST(Micros, FloorDivisionAndTheTimestampRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;
  };
  // 9223372036854775807 parses as an integer and is refused only by the timestamp range, whereas
  // "1.5" already fails in the integer parser.
  const Case cases[] = {
      {"0", 0},
      {"-1", -1},
      {"1700000000123456", 1'700'000'000'123'456},
      // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z, then one step past each.
      {"-62167219200000000", -62'167'219'200'000'000},
      {"253402300799999999", 253'402'300'799'999'999},
      {"-62167219200000001", std::nullopt},
      {"253402300800000000", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = decode_micros(c.text);
    // Stops the test on a mismatch, so the expected value is never dereferenced while empty.
    ASSERT_EQ(at.has_value(), c.micros.has_value());
    if (at) {
      EXPECT_EQ(at->micros, *c.micros);
      // Holds because the accepted texts are in the form the encoder writes; "+7" would decode but
      // come back as "7".
      EXPECT_EQ(encode_micros(*at), c.text);
    }
  }
}

TEST(DecodeId, RefusesNilAndMalformedText) {
  EXPECT_EQ(decode_id<ids::NodeId>("00000000-0000-0000-0000-000000000000"), std::nullopt);
  EXPECT_EQ(decode_id<ids::NodeId>("not-a-uuid"), std::nullopt);
  auto id = decode_id<ids::NodeId>("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
}

TEST(ParseCursorError, QuotesTheWholeTextAsALiteral) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The expected messages are raw strings, so their \n is a backslash and a letter, while the
  // input holds a real line feed.
  const Case cases[] = {
      {"0/x", R"(not a cursor: "0/x")"},
      {"", R"(not a cursor: "")"},
      {"a\"b\\c\n", R"(not a cursor: "a\"b\\c\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCursorError{c.text}.message(), c.message);
  }
  EXPECT_EQ(ParseCursorError{"x"}.debug(), R"(ParseCursorError { text: "x" })");
}

}  // namespace
}  // namespace trelvon::cursor_core
