#include <trelvon/http_router/message.hpp>

#include <gtest/gtest.h>

namespace trelvon::http_router {
namespace {

TEST(MessageTest, RequestSplitsTargetAtFirstQuestionMark) {
  const Request r = Request::make("GET", "/a/b?x=1&y=?", {});
  EXPECT_EQ(r.path, "/a/b");
  EXPECT_EQ(r.query, "x=1&y=?");
  EXPECT_EQ(Request::make("GET", "/a", {}).query, "");
}

TEST(MessageTest, HeadersCompareNamesIgnoringCase) {
  Headers h;
  h.add("If-None-Match", "\"a\"");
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

TEST(MessageTest, JsonResponseIsCompactWithItsContentType) {
  const Response r = Response::json(200, nlohmann::ordered_json{{"status", "ok"}});
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
}

}  // namespace
}  // namespace trelvon::http_router
