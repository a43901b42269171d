/*
 * Checks how query strings and path parameters are read, and the exact refusal texts a client
 * gets. The query cases go through one helper that turns success and failure alike into a string,
 * so a single table can hold both. The other tests look at the responses made from refusals, above
 * all at how bytes sent by the client are escaped.
 */
#include <trelvon/http_api_types/limit.hpp>
#include <trelvon/http_api_types/nonzero_seconds.hpp>
#include <trelvon/http_api_types/query.hpp>
#include <trelvon/http_api_types/timestamp.hpp>
#include <trelvon/http_api_types/uuid_id.hpp>

#include <gtest/gtest.h>

namespace trelvon::http_api_types {
namespace {

// The shape of a paged read's query: a required limit, an optional cursor-like text, a time.
struct ReadQuery {
  limit::Limit<1000> limit;
  std::optional<nonzero_seconds::NonZeroSeconds> step;
  timestamp::Timestamp from;
};

// The fields of q are printed only after a successful parse; on failure the message is the whole
// result.
std::string read(std::string_view text) {
  ReadQuery q;
  auto r = query::parse(text, {query::required("limit", q.limit), query::optional("step", q.step),
                               query::required("from", q.from)});
  if (!r) return r.error().message();
  return "limit=" + std::to_string(q.limit.value) +
         " step=" + (q.step ? std::to_string(q.step->seconds) : "none") +
         " from=" + q.from.to_rfc3339();
}

TEST(QueryTest, ReadsFieldsAndRefusesWithExactTexts) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::string prefix = "Failed to deserialize query string: ";
  // The table also pins which refusal wins. An unreadable value is reported at once, so
  // "limit=ten" complains about digits although `from` is missing too. The 1..=1000 range comes
  // after the missing field check, so "limit=1001" alone reports `from`. Unknown keys may repeat,
  // empty pairs are skipped, and a bare "limit" counts as an empty value. A raw "+" in the offset
  // is refused, while %2B is read as a plus sign.
  const Case cases[] = {
      {"limit=10&from=2026-01-01T00:00:00Z", "limit=10 step=none from=2026-01-01T00:00:00Z"},
      {"from=2026-01-01T00:00:00Z&step=5&limit=1000&other=x&other=y",
       "limit=1000 step=5 from=2026-01-01T00:00:00Z"},
      {"limit=10&from=2026-01-01T01%3A00%3A00%2B01%3A00",
       "limit=10 step=none from=2026-01-01T00:00:00Z"},
      {"&&limit=1&from=2026-01-01T00:00:00Z&", "limit=1 step=none from=2026-01-01T00:00:00Z"},
      {"from=2026-01-01T00:00:00Z", prefix + "missing field `limit`"},
      {"", prefix + "missing field `limit`"},
      {"limit=5", prefix + "missing field `from`"},
      {"limit=0&from=2026-01-01T00:00:00Z", prefix + "limit must be within 1..=1000, got 0"},
      {"limit=1001&from=2026-01-01T00:00:00Z", prefix + "limit must be within 1..=1000, got 1001"},
      {"limit=1001", prefix + "missing field `from`"},
      {"limit=-1&from=2026-01-01T00:00:00Z", prefix + "limit: invalid digit found in string"},
      {"limit=ten", prefix + "limit: invalid digit found in string"},
      {"limit", prefix + "limit: cannot parse integer from empty string"},
      {"limit=1&limit=2&from=2026-01-01T00:00:00Z", prefix + "duplicate field `limit`"},
      {"limit=x&limit=2", prefix + "limit: invalid digit found in string"},
      {"limit=1&step=0&from=2026-01-01T00:00:00Z", prefix + "step: seconds must be at least 1"},
      {"limit=1&from=2026-01-01T00:00:00+01:00",
       prefix + "from: input contains invalid characters"},
      {"limit=1&from=9999-12-31T23:59:59-01:00",
       prefix + "from: the instant must be within "
                "0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, got +10000-01-01T00:59:59Z"},
  };
  for (const auto& c : cases) {
    // Names the query in a failure, since all cases share one assertion.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(read(c.query), c.expected);
  }
}

TEST(QueryTest, RefusalIsBadRequestWithPlainText) {
  const auto r = query::QueryRejection{"missing field `limit`"}.response();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `limit`");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  // The length 16 is given because the text holds a zero byte, which would otherwise end it early.
  // \xC3 is escaped since no continuation byte follows it, while \x28 is a plain "(" and stays.
  EXPECT_EQ(query::QueryRejection{std::string("after: bad `\xC3\x28\x00`", 16)}.response().body,
            "Failed to deserialize query string: after: bad `\\xC3(\\x00`");
}

TEST(QueryTest, PathParameterRefusals) {
  using NodeId = uuid_id::UuidId<ids::NodeTag>;
  http_router::Request request;
  request.path_params = {{"node_id", "00000000-0000-0000-0000-000000000000"}};
  const auto nil = query::path_param<NodeId>(request, "node_id");
  // Must stop the test here, because the next lines read the error.
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().response().status, 400);
  EXPECT_EQ(nil.error().message(),
            "Invalid URL: Cannot parse `node_id` with value "
            "`00000000-0000-0000-0000-000000000000`: nil uuid is not allowed in IDs");
  // What the client sent is shown escaped, never as raw bytes.
  request.path_params = {{"node_id", std::string("\xFF\x00\n", 3)}};
  // The value is three raw bytes, again with an explicit length to keep the zero byte.
  const auto raw = query::path_param<NodeId>(request, "node_id");
  ASSERT_FALSE(raw);
  const std::string body = raw.error().response().body;
  // Only the start is compared; what follows the colon is the reason given by the identifier's own
  // parser.
  EXPECT_TRUE(
      body.starts_with("Invalid URL: Cannot parse `node_id` with value `\\xFF\\x00\\x0A`: "))
      << body;
  request.path_params = {{"node_id", "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"}};
  // A well-formed identifier passes through unchanged, which shows the refusals above come from
  // the values and not from the lookup.
  const auto ok = query::path_param<NodeId>(request, "node_id");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id.to_string(), "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3");
}

}  // namespace
}  // namespace trelvon::http_api_types
