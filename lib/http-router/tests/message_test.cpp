/*
 * Pins down the building blocks of a request and its answer: target splitting, header lookup,
 * percent-decoding, escaping for display and JSON bodies. Each test builds its own values and
 * shares nothing with the others, so their order does not matter. The two table-driven tests trace
 * a text from the current row, so a failure shows which case broke.
 */
#include <trelvon/http_router/message.hpp>

#include <gtest/gtest.h>

namespace trelvon::http_router {
namespace {

TEST(MessageTest, RequestSplitsTargetAtFirstQuestionMark) {
  // The second '?' belongs to the query; splitting at the last one would give the path
  // "/a/b?x=1&y=".
  const Request r = Request::make("GET", "/a/b?x=1&y=?", {});
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.query, "x=1&y=?");
  EXPECT_EQ(Request::make("GET", "/a", {}).query, "");
}

TEST(MessageTest, HeadersCompareNamesIgnoringCase) {
  Headers h;
  h.add("If-None-Match", "\"a\"");
  // `add` keeps both values under one name and `get` returns the first; the later `set` replaces
  // both.
  h.add("if-none-match", "\"b\"");
  EXPECT_EQ(h.get("IF-NONE-MATCH"), "\"a\"");
  EXPECT_EQ(h.get_all("if-none-match").size(), 2u);
  h.set("IF-None-Match", "*");
  EXPECT_EQ(h.get_all("if-none-match"), (std::vector<std::string_view>{"*"}));
  EXPECT_EQ(h.get("etag"), std::nullopt);
}

TEST(MessageTest, PercentDecoding) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::optional<std::string> decoded;
  };
  // One bad escape refuses the whole text. "%2B" gives '+' even with `plus_as_space`, so a decoded
  // plus is not converted again.
  const Case cases[] = {
      {"a%20b", false, "a b"},      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},         {"%2B", true, "+"},
      {"%3a%3A", false, "::"},      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},  {"%zz", false, std::nullopt},
      {"100%", true, std::nullopt}, {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded);
  }
}

TEST(MessageTest, PrintableKeepsPrintableUtf8AndEscapesEveryOtherByte) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Explicit lengths keep the NUL bytes, where a plain literal would end. Invalid sequences are
  // escaped byte by byte: E2 82 lacks the last byte of E2 82 AC.
  const Case cases[] = {
      {"plain `text` 12", "plain `text` 12"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), "a\\x00b"},
      {std::string("\xFF\x00", 2), "\\xFF\\x00"},
      {"tab\tnl\ndel\x7F", "tab\\x09nl\\x0Adel\\x7F"},
      {"c1 \xC2\x85", "c1 \\xC2\\x85"},  // U+0085, a control character
      {"\xC2\xA0", "\xC2\xA0"},          // U+00A0 is printable
      {"over \xC0\xAF \xE0\x80\xAF", "over \\xC0\\xAF \\xE0\\x80\\xAF"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x82", "cut \\xE2\\x82"},
      {"beyond \xF4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
      {"lone \x80 continuation", "lone \\x80 continuation"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

TEST(MessageTest, JsonResponseIsCompactWithItsContentType) {
  const Response r = Response::json(200, nlohmann::ordered_json{{"status", "ok"}});
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace trelvon::http_router
