/*
 * Tests the quantile helper on its own and the node metrics HTTP routes against a real Postgres
 * database. The fixture migrates the database, builds a store on the pool and a router on the
 * store. Tests then write rows with raw SQL through that same store's pool and read them back by
 * passing requests straight to the router. Expected bodies are therefore tied to the values that
 * the insert helper hard-codes, and a change there shifts the numbers in several tests.
 */
#include <trelvon/api_essential_metrics_http/nodes.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace trelvon::api_essential_metrics_http {
namespace {

using http_router::Request;
using http_router::Response;
using nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace store_pg = observability_store_postgres;

// The two ids differ only in their first byte, 0a against ff, so node_a sorts before node_b
// whether compared as text or as bytes.
constexpr const char* node_a = "0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";
constexpr const char* node_b = "ff1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3";

// Counts are cumulative and hold one entry more than the bounds, the last being the total. The
// rank is q times that total, and the result is interpolated linearly inside the first bucket
// whose count reaches it.
TEST(QuantileTest, InterpolatesWithinTheBucketOfTheRank) {
  using nodes::common::quantile;
  struct Case {
    std::string name;
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;
    double q;
    // Empty means no number can be given: nothing was counted, the rank lies above the last bound,
    // or the lengths don't fit together.
    std::optional<double> expected;
  };
  // For bounds 1, 2, 4 with counts 2, 2, 6, 6 and q 0.5 the rank is 3. The third bucket is the
  // first to reach it and spans 2 to 4, holding 6 - 2 = 4 observations, so the answer is 2 + (3 -
  // 2) / 4 * 2 = 2.5. With counts 1, 1, 3 the rank 1.5 is passed only in the overflow, which has
  // no upper bound to interpolate towards.
  const Case cases[] = {
      {"nothing observed", {1, 2}, {0, 0, 0}, 0.5, std::nullopt},
      {"all above the last bound", {1, 2}, {0, 0, 4}, 0.5, std::nullopt},
      {"rank reached at the first bound", {0.00001, 0.00003}, {2, 4, 4}, 0.5, 0.00001},
      {"interpolated in the first bucket", {1, 2}, {4, 4, 4}, 0.5, 0.5},
      {"interpolated in a later bucket", {1, 2, 4}, {2, 2, 6, 6}, 0.5, 2.5},
      {"whole total at q=1", {1, 2}, {1, 3, 3}, 1.0, 2.0},
      {"median in the overflow", {1, 2}, {1, 1, 3}, 0.5, std::nullopt},
      {"mismatched lengths", {1, 2}, {1, 1}, 0.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = quantile(c.bounds, c.counts, c.q);
    // Stops the test on a mismatch, so that the dereference of the expected value below happens
    // only when both sides hold one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

class EssentialMetricsApiTest : public pg_test_support::PgTest {
 protected:
  // The order matters: migrations need the open pool, the store then takes the pool over by move,
  // and the router is built from the finished store. Failures throw, which keeps the test body
  // from running on a half-built fixture.
  void SetUp() override {
    PgTest::SetUp();
    auto pool = store_pg::open_write_pool(
        store_pg::PoolConfig{secret_string::SecretString::from_str(db_url()), 4, 600s});
    if (!pool) throw std::runtime_error(pool.error().message());
    if (auto r = observability_store_postgres_migrations::run(*pool); !r) {
      throw std::runtime_error(r.error().message());
    }
    // Last use of the local pool, which is moved from here; later SQL has to go through the
    // store's pool.
    store_.emplace(std::move(*pool));
    served_ = http_api::router(router(*store_), {"/api"});
  }
  // Releases the store, and the pool it owns, while the base fixture's database setup is still in
  // place; the base teardown comes last.
  void TearDown() override {
    store_.reset();
    PgTest::TearDown();
  }
  // Throws on failure because a fatal assertion in a helper would only leave the helper, and the
  // test would go on without its rows.
  void exec(const std::string& sql) {
    auto conn = store_->pool().acquire();
    if (auto r = conn->execute_script(sql.c_str()); !r)
      throw std::runtime_error(r.error().message());
  }
  // There is no column list, so the values depend on the table's column order. The dequeue
  // argument is pasted in as an SQL expression, not a quoted string. Its default has 11 counts for
  // 10 bounds, while the handling histogram has 13 zeros for 12 bounds.
  void insert(const std::string& node, const std::string& at, int workers,
              const std::string& dequeue = "ARRAY[2,4,4,4,4,4,4,4,4,4,4]") {
    exec(fmt::format(
        "INSERT INTO essential_metrics_node_samples VALUES ('{}', '{}', {}, 40, 1, 2, 3, 10, NULL, "
        "{}, 0.25, ARRAY[0,0,0,0,0,0,0,0,0,0,0,0,0], 0, 7, 8)",
        node, at, workers, dequeue));
  }
  Response get(const std::string& target) {
    return served_.handle(Request::make("GET", target, {}));
  }

  std::optional<store_pg::Store> store_;
  http_router::Router served_;
};

// Also fixes that an empty table gives 200 with an empty array rather than an error.
TEST_F(EssentialMetricsApiTest, LatestAnswersEveryNodesNewestSample) {
  const Response empty = get("/essential-metrics/nodes/latest");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  // node_b goes in first, yet the answer is expected to start with node_a, so insertion order must
  // not leak into the result.
  insert(node_b, "2026-01-01T00:00:01Z", 1);
  insert(node_a, "2026-01-01T00:00:02Z", 2);
  insert(node_a, "2026-01-01T00:00:03.5Z", 3);
  const Response r = get("/essential-metrics/nodes/latest");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  const auto body = ordered_json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  // Compares the dumped text, so member order and number format count too. The half second comes
  // back as .500. The dequeue p50 has rank 0.5 * 4 = 2, which the first bucket reaches exactly,
  // giving its bound 1e-05; the handling p50 is null because nothing was counted.
  EXPECT_EQ(body[0].dump(),
            fmt::format(R"({{"node_id":"{}","sampled_at":"2026-01-01T00:00:03.500Z",)"
                        R"("worker_pool_size":3,"max_in_flight_actions":40,"in_flight_actions":1,)"
                        R"("queued_action_dispatches":2,"driven_vm_runtimes":3,)"
                        R"("actions_completed_total":10,"last_action_completed_at":null,)"
                        R"("action_dequeue_seconds":{{"bounds":[1e-05,3e-05,0.0001,0.0003,0.001,)"
                        R"(0.003,0.01,0.03,0.1,1.0],"counts":[2,4,4,4,4,4,4,4,4,4,4],"sum":0.25,)"
                        R"("p50":1e-05}},"action_handling_seconds":{{"bounds":[0.05,0.1,0.25,0.5,)"
                        R"(1.0,2.5,5.0,10.0,30.0,45.0,60.0,300.0],"counts":[0,0,0,0,0,0,0,0,0,0,0,)"
                        R"(0,0],"sum":0.0,"p50":null}},"essential_metrics_dropped_total":7,)"
                        R"("observability_events_dropped_total":8}})",
                        node_a));
  EXPECT_EQ(body[1]["node_id"], node_b);
}

// Samples at 0 s and 30 s share the first bucket, those at 70 s and 80 s the second. The one at
// 180 s equals the end of the range and is left out, as is node_b's. The bucket starting at 120 s
// has no samples and is omitted rather than returned empty.
TEST_F(EssentialMetricsApiTest, SeriesBucketsFromTheStartOfTheRange) {
  insert(node_a, "2026-01-01T00:00:00Z", 4);
  insert(node_a, "2026-01-01T00:00:30Z", 5);
  insert(node_a, "2026-01-01T00:01:10Z", 4);
  insert(node_a, "2026-01-01T00:01:20Z", 4);
  insert(node_a, "2026-01-01T00:03:00Z", 9);
  insert(node_b, "2026-01-01T00:00:10Z", 100);
  const Response r = get(fmt::format(
      "/essential-metrics/nodes/{}/series?from=2026-01-01T00:00:00Z&to=2026-01-01T00:03:00Z&"
      "bucket_seconds=60",
      node_a));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = ordered_json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["sampled_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(body[0]["worker_pool_size"], 5);  // 4.5 rounded
  // Histograms are added up over the bucket, not averaged like the pool size: 2 + 2 = 4 here, and
  // 0.25 + 0.25 = 0.5 for the sum.
  EXPECT_EQ(body[0]["action_dequeue_seconds"]["counts"][0], 4);
  EXPECT_EQ(body[0]["action_dequeue_seconds"]["sum"], 0.5);
  // The start of the bucket, not the time of its first sample, which was 00:01:10.
  EXPECT_EQ(body[1]["sampled_at"], "2026-01-01T00:01:00Z");
  EXPECT_EQ(body[1]["worker_pool_size"], 4);
  // An offset is converted to UTC; a start after the end gives nothing.
  const Response shifted =
      get(fmt::format("/essential-metrics/nodes/{}/series?from=2026-01-01T01:00:00%2B01:00&"
                      "to=2026-01-01T00:01:00Z&bucket_seconds=3600",
                      node_a));
  // 01:00 at offset +01:00 is 00:00 UTC, so the samples at 0 s and 30 s fall into one hour-long
  // bucket. Were the offset ignored, the start would lie after the end and the array would be
  // empty. The plus is written as %2B because a bare one can be decoded as a space.
  EXPECT_EQ(ordered_json::parse(shifted.body).size(), 1u);
  EXPECT_EQ(get(fmt::format("/essential-metrics/nodes/{}/series?from=2026-01-02T00:00:00Z&"
                            "to=2026-01-01T00:00:00Z&bucket_seconds=1",
                            node_a))
                .body,
            "[]");
}

TEST_F(EssentialMetricsApiTest, RefusedParametersAnswerBadRequestWithTheirReason) {
  struct Case {
    std::string target;
    std::string body;
  };
  const std::string base = std::string("/essential-metrics/nodes/") + node_a + "/series?";
  const std::string range = "from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z";
  const std::string q = "Failed to deserialize query string: ";
  // The bucket limits are checked in stages: 20 nines don't fit in 64 bits, whereas
  // 18446744073709551615 does and is then refused by the upper limit. 9223372036854 is the largest
  // number that still fits a signed 64-bit integer after multiplying by a million. For timestamps,
  // 23:59:59 at offset -23:59 moves into year 10000 in UTC, and year 0000 passes the instant range
  // but fails the 1970 check.
  const Case cases[] = {
      {base + range, q + "missing field `bucket_seconds`"},
      {base + "to=2026-01-02T00:00:00Z&bucket_seconds=1", q + "missing field `from`"},
      {base + "from=2026-01-01T00:00:00Z&bucket_seconds=1", q + "missing field `to`"},
      {base + range + "&bucket_seconds=0", q + "bucket_seconds: seconds must be at least 1"},
      {base + range + "&bucket_seconds=-5", q + "bucket_seconds: invalid digit found in string"},
      {base + range + "&bucket_seconds=99999999999999999999",
       q + "bucket_seconds: number too large to fit in target type"},
      {base + range + "&bucket_seconds=9223372036855",
       q + "bucket_seconds must be at most 9223372036854, got 9223372036855"},
      {base + range + "&bucket_seconds=18446744073709551615",
       q + "bucket_seconds must be at most 9223372036854, got 18446744073709551615"},
      {base + range + "&bucket_seconds=1&bucket_seconds=2", q + "duplicate field `bucket_seconds`"},
      {base + "from=yesterday&to=2026-01-02T00:00:00Z&bucket_seconds=1",
       q + "from: input contains invalid characters"},
      {base + "from=9999-12-31T23:59:59-23:59&to=2026-01-02T00:00:00Z&bucket_seconds=1",
       q + "from: the instant must be within 0000-01-01T00:00:00Z..=9999-12-31T23:59:59.999999Z, "
           "got +10000-01-01T23:58:59Z"},
      {base + "from=2026-01-01T00:00:00Z&to=2026-02-30T00:00:00Z&bucket_seconds=1",
       q + "to: input is out of range"},
      {base + "from=0000-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&bucket_seconds=1",
       q + "from: before 1970-01-01T00:00:00Z"},
      {base + "from=2026-01-01T00:00:00Z&to=1969-12-31T23:59:59Z&bucket_seconds=1",
       q + "to: before 1970-01-01T00:00:00Z"},
      {"/essential-metrics/nodes/00000000-0000-0000-0000-000000000000/series?" + range +
           "&bucket_seconds=1",
       "Invalid URL: Cannot parse `node_id` with value `00000000-0000-0000-0000-000000000000`: "
       "nil uuid is not allowed in IDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  const Response malformed =
      get("/essential-metrics/nodes/xyz/series?" + range + "&bucket_seconds=1");
  // Only the start of the message is compared, leaving the parser's own detail after the prefix
  // free to vary.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(
      malformed.body.starts_with("Invalid URL: Cannot parse `node_id` with value `xyz`: "
                                 "UUID parsing failed: "))
      << malformed.body;
}

// Ranges at the limits must yield 200 without overflowing.
TEST_F(EssentialMetricsApiTest, ExtremeButValidRangesAreServed) {
  insert(node_a, "2026-01-01T00:00:00Z", 4);
  struct Case {
    std::string query;
    std::size_t samples;
  };
  // One-second buckets over some 8000 years still give one sample, since empty buckets aren't
  // returned. With equal start and end the range is empty, even though a row sits exactly on that
  // instant. The last case starts a bucket of the greatest length just before the latest instant,
  // so its nominal end lies far beyond any accepted timestamp.
  const Case cases[] = {
      {"from=1970-01-01T00:00:00Z&to=9999-12-31T23:59:59.999999Z&bucket_seconds=1", 1},
      {"from=1970-01-01T00:00:00Z&to=9999-12-31T23:59:59.999999Z&bucket_seconds=9223372036854", 1},
      {"from=2026-01-01T00:00:00Z&to=2026-01-01T00:00:00Z&bucket_seconds=1", 0},
      {"from=9999-12-31T23:59:59Z&to=9999-12-31T23:59:59.999999Z&bucket_seconds=9223372036854", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r =
        get(std::string("/essential-metrics/nodes/") + node_a + "/series?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ordered_json::parse(r.body).size(), c.samples);
  }
}

TEST_F(EssentialMetricsApiTest, UndecodableRowsAnswerInternalServerErrorOnBothRoutes) {
  // Ten counts where ten bounds call for eleven. The database accepts the row, so the mismatch
  // surfaces only when a route reads it.
  insert(node_a, "2026-01-01T00:00:00Z", 4, "ARRAY[0,0,0,0,0,0,0,0,0,0]");
  for (const std::string& target :
       {std::string("/essential-metrics/nodes/latest"),
        std::string("/essential-metrics/nodes/") + node_a +
            "/series?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z&bucket_seconds=60"}) {
    SCOPED_TRACE(target);
    const Response r = get(target);
    EXPECT_EQ(r.status, 500);
    // Unlike the 400 answers, a server-side failure gives no reason in the body.
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(EssentialMetricsApiTest, DocumentDescribesBothRoutes) {
  const auto doc = ordered_json::parse(get("/openapi.json").body);
  const auto& latest = doc["paths"]["/essential-metrics/nodes/latest"]["get"];
  EXPECT_EQ(latest["summary"], "Every node's most recent sample.");
  EXPECT_EQ(latest["responses"]["200"]["content"]["application/json"]["schema"].dump(),
            R"({"type":"array","items":{"$ref":"#/components/schemas/NodeSample"}})");
  const auto& series = doc["paths"]["/essential-metrics/nodes/{node_id}/series"]["get"];
  // The node id from the path plus from, to and bucket_seconds from the query.
  EXPECT_EQ(series["parameters"].size(), 4u);
  EXPECT_EQ(series["responses"]["400"]["description"],
            "A parameter could not be read; the reason, as text.");
  for (const char* name : {"NodeSample", "Histogram", "NodeId", "Timestamp", "NonZeroSeconds",
                           "SeriesPath", "SeriesQuery"}) {
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
  }
  // Has to move together with the object spelled out in the latest-sample test, which has the same
  // 13 members.
  EXPECT_EQ(doc["components"]["schemas"]["NodeSample"]["properties"].size(), 13u);
}

}  // namespace
}  // namespace trelvon::api_essential_metrics_http
