/*
 * Runs the event routes against a PostgreSQL database. SetUp migrates it, mounts the routes under
 * "/api" and stores four events of one VM across two nodes. The tests send requests through the
 * top router and check page order, exact wire text, refusals, waiting deep pages, failed reads and
 * the generated API document. Expected pages are short strings such as "a0 a1 | a2", so the stored
 * batch and those strings must change together.
 */
#include <trelvon/api_observability_events_http/router.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace trelvon::api_observability_events_http {
namespace {

namespace vd = vm_driver;
namespace oep = observability_events_payload;
namespace osp = observability_store_postgres;
namespace hr = http_router;
using json = nlohmann::ordered_json;
using secret_string::SecretString;
using timestamp::UtcMicros;
using namespace std::chrono_literals;

// positions prints this node as "a" and any other node as "b", so a third node with events would
// need a letter of its own.
const std::string node_a = "00000000-0000-4000-8000-00000000000a";
const std::string node_b = "00000000-0000-4000-8000-00000000000b";
const std::string vm_1 = "10000000-0000-4000-8000-000000000001";
constexpr std::int64_t t0 = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z

// `second` counts from t0. `seq` is used twice, as the node's sequence and as the payload's run
// sequence, which is why the two numbers are equal in the wire test. `node` must be a valid id,
// because the parsed value is dereferenced directly.
osp::StoredEvent ev(const std::string& node, std::uint64_t seq, int second, vd::Observation o) {
  return osp::StoredEvent{
      *ids::NodeId::from_str(node), seq, UtcMicros{t0 + second * 1'000'000},
      oep::Payload{vd::VmDriverPayload{*ids::InstanceId::from_str(vm_1), seq, std::move(o)}}};
}

// Keeps two stores on one database: write_ fills the table and, in one test, drops it; read_
// serves the routes and lets the tests watch the deep-read counters.
class EventsRoutesTest : public pg_test_support::PgTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since db_url() is needed right after it.
    PgTest::SetUp();
    auto write = osp::open_write_pool(osp::PoolConfig{SecretString::from_str(db_url()), 2, 60s});
    ASSERT_TRUE(write.has_value()) << write.error().message();
    // The tables must exist before append_events below can store the batch.
    ASSERT_TRUE(observability_store_postgres_migrations::run(*write).has_value());
    write_.emplace(std::move(*write));
    // Two connections give the pool a single turn for deep reads; the tests that wait for a turn
    // count on exactly one running.
    auto read = osp::open_read_pool(osp::PoolConfig{SecretString::from_str(db_url()), 2, 10s});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    read_.emplace(std::move(*read));
    http_api::ApiRouter api;
    // The router works on a copy of this store, but both share the deep-read counters, so read_
    // shows what the requests are doing.
    api.merge(router(*read_));
    top_.nest("/api", http_api::router(std::move(api), {"/api"}));
    // b7 is stamped between a1 and a2 although its sequence is the highest. Sorting by time gives
    // a0 a1 b7 a2 and sorting by sequence would give a0 a1 a2 b7, so a wrong sort key shows up.
    std::vector<osp::StoredEvent> batch{
        ev(node_a, 0, 0, vd::ObservedVmStarted{}),
        ev(node_a, 1, 1,
           vd::ObservedEffectEmitted{0, vd::SummaryActionCall{0, "fetch", std::nullopt}}),
        ev(node_b, 7, 2, vd::ObservedEffectEmitted{1, vd::SummaryComplete{}}),
        ev(node_a, 2, 3,
           vd::ObservedVmStopped{
               vd::StopReason{vd::Error::Kind::NoReadyFramesOrWaitingPromises, std::nullopt}}),
    };
    auto appended = write_->append_events(batch);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
  }
  // Calls the router in process. The target has to be percent-encoded already.
  hr::Response get(const std::string& target) {
    return top_.handle(hr::Request::make("GET", target, {}));
  }
  // Waits, at most 20 s, until `ready()`.
  template <typename Ready>
  static void wait_until(Ready ready) {
    // Running out of time is not reported, so callers assert the awaited state afterwards. The
    // steady clock keeps the limit independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!ready() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Takes the read pool's one turn of deep reads (two connections) until `released` is ready;
  // returns once the read holding it runs.
  auto hold_deep_reads(std::shared_future<void> released) {
    // std::launch::async gives the read its own thread. A deferred task would not start before
    // get(), and the turn would never be taken.
    auto held = std::async(std::launch::async, [this, released] {
      // 1000 makes this a deep read, so it takes the turn. The returned 0 is there because
      // run_read hands back a value; nobody looks at it.
      return read_->run_read(1000, [released] {
        released.wait();
        return 0;
      });
    });
    wait_until([&] { return read_->deep_reads().running() > 0; });
    // The destructor of this future waits for the task, so `released` has to be made ready before
    // the future goes away.
    return held;
  }
  // Both stores stay empty until SetUp has opened their pools.
  std::optional<osp::Store> write_;
  std::optional<osp::Store> read_;
  hr::Router top_;
};

// Writes t0 plus `second` as text: iso(4) is 2023-11-14T22:13:24Z. Nothing carries over into the
// minutes, so `second` must stay below 40.
std::string iso(int second) {
  return fmt::format("2023-11-14T22:13:{:02}Z", 20 + second);
}

// "a0 a1 | b7": the node and sequence of every item, pages separated.
std::string positions(const json& items) {
  std::string out;
  for (const auto& e : items) {
    if (!out.empty()) out += ' ';
    out += e["node_id"] == node_a ? 'a' : 'b';
    out += std::to_string(e["node_sequence"].get<std::uint64_t>());
  }
  return out;
}

// Follows `next` from page to page until an empty one, then compares the whole walk, page breaks
// included, with the expected string.
TEST_F(EventsRoutesTest, PagesWalkEachReadInItsOrder) {
  struct Case {
    std::string name;
    std::string first;  // the first page's target; `after` is appended for the next ones
    std::string pages;
  };
  // `to` is exclusive, so iso(4) is needed to take in a2 at second 3.
  const std::string range = "from=" + iso(0) + "&to=" + iso(4);
  // In the offset case 23:13:21+01:00 is 22:13:21Z, second 1, and `to` is second 3, which leaves
  // b7 and a1. The plus sign is written %2B because a bare one can be read as a space in a query.
  const Case cases[] = {
      {"list, newest first", "/api/observability-events?" + range + "&limit=3", "a2 b7 a1 | a0"},
      {"list with an offset in the range",
       "/api/observability-events?from=2023-11-14T23:13:21%2B01:00&to=" + iso(3) + "&limit=1000",
       "b7 a1"},
      {"list, from equal to to",
       "/api/observability-events?from=" + iso(2) + "&to=" + iso(2) + "&limit=5", ""},
      {"tail of a", "/api/observability-events/nodes/" + node_a + "/tail?limit=2", "a0 a1 | a2"},
      {"tail past 0", "/api/observability-events/nodes/" + node_b + "/tail?limit=2&after=0", "b7"},
      {"tail past the last event",
       "/api/observability-events/nodes/" + node_a + "/tail?limit=2&after=2", ""},
      {"tail of a silent node",
       "/api/observability-events/nodes/00000000-0000-4000-8000-00000000000c/tail?limit=9", ""},
      {"timeline, oldest first", "/api/observability-events/vms/" + vm_1 + "/timeline?limit=3",
       "a0 a1 b7 | a2"},
      {"timeline of an unknown VM",
       "/api/observability-events/vms/30000000-0000-4000-8000-000000000003/timeline?limit=3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::string target = c.first;
    // Ten is a stop for a cursor that never runs out; the longest walk here takes three requests,
    // two with items and one empty.
    for (int pages = 0; pages < 10; ++pages) {
      auto r = get(target);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
      auto body = json::parse(r.body);
      ASSERT_TRUE(body.contains("items") && body.contains("next"));
      // An empty page is what ends a walk. A short last page still carries a `next`, so after "a0"
      // alone one more request follows.
      if (body["items"].empty()) {
        EXPECT_TRUE(body["next"].is_null());
        break;
      }
      ASSERT_TRUE(body["next"].is_string());
      if (!out.empty()) out += " | ";
      out += positions(body["items"]);
      // Cuts off a case's own `after` before the new one is added, as a field given twice is
      // refused: "limit=2&after=0" goes on as "limit=2&after=7". The cursor needs no encoding,
      // since digits, hyphens and slashes may stand in a query.
      auto cut = c.first.find("&after=");
      target = (cut == std::string::npos ? c.first : c.first.substr(0, cut)) +
               "&after=" + body["next"].get<std::string>();
    }
    EXPECT_EQ(out, c.pages);
  }
}

TEST_F(EventsRoutesTest, TheWireEventCarriesItsKindAndPayload) {
  auto r = get("/api/observability-events/nodes/" + node_a + "/tail?limit=2");
  ASSERT_EQ(r.status, 200);
  // Compares the raw text and not parsed JSON, so a change in key order, or a null member left
  // out, fails the test. The tail's `next` is the last sequence, written as the string "1".
  EXPECT_EQ(
      r.body,
      "{\"items\":[{\"node_id\":\"" + node_a +
          "\",\"node_sequence\":0,\"at\":\"2023-11-14T22:13:20Z\",\"kind\":\"vm_driver.vm_"
          "started\",\"payload\":{\"source\":\"vm_driver\",\"vm_id\":\"" +
          vm_1 +
          "\",\"run_sequence\":0,\"observation\":{\"kind\":\"vm_started\"}}},{\"node_id\":\"" +
          node_a +
          "\",\"node_sequence\":1,\"at\":\"2023-11-14T22:13:21Z\",\"kind\":\"vm_driver."
          "effect_emitted.action_call\",\"payload\":{\"source\":\"vm_driver\",\"vm_id\":\"" +
          vm_1 +
          "\",\"run_sequence\":1,\"observation\":{\"kind\":\"effect_emitted\",\"effect_"
          "number\":0,\"effect\":{\"kind\":\"action_call\",\"promise_state_id\":0,\"action_"
          "name\":\"fetch\",\"module_name\":null}}}}],\"next\":\"1\"}");
  auto list = get("/api/observability-events?from=" + iso(0) + "&to=" + iso(4) + "&limit=1");
  // The newest event is a2 at second 3, so the list cursor is its time in microseconds, its node
  // and its sequence: 1700000003000000, node_a and 2, joined by slashes.
  EXPECT_EQ(json::parse(list.body)["next"], fmt::format("{}/{}/2", t0 + 3'000'000, node_a));
}

TEST_F(EventsRoutesTest, RefusedParametersAnswer400WithTheReason) {
  const std::string range = "from=" + iso(0) + "&to=" + iso(4);
  const std::string tail = "/api/observability-events/nodes/" + node_a + "/tail?";
  const std::string timeline = "/api/observability-events/vms/" + vm_1 + "/timeline?";
  struct Case {
    std::string target;
    std::string reason;  // a part of the plain-text body
  };
  // The cases cover parameters that are absent, repeated, unreadable or out of range, and cursors
  // in another read's form: the list refuses "5", which a tail would take, and the tail refuses a
  // time/node/sequence cursor. -9223372036854775808 is the least 64-bit value, so it still parses
  // and is refused for being negative.
  const Case cases[] = {
      {"/api/observability-events?" + range, "missing field `limit`"},
      {"/api/observability-events?" + range + "&limit=0", "limit must be within 1..=1000, got 0"},
      {"/api/observability-events?" + range + "&limit=1001",
       "limit must be within 1..=1000, got 1001"},
      {"/api/observability-events?" + range + "&limit=-1", "limit"},
      {"/api/observability-events?" + range + "&limit=ten", "limit"},
      {"/api/observability-events?" + range + "&limit=1&limit=2", "duplicate field `limit`"},
      {"/api/observability-events?to=" + iso(4) + "&limit=5", "missing field `from`"},
      {"/api/observability-events?from=yesterday&to=" + iso(4) + "&limit=5", "from"},
      {"/api/observability-events?" + range + "&limit=5&after=5", "not a cursor: \"5\""},
      {"/api/observability-events?" + range + "&limit=5&after=0/" + node_a,
       "not a cursor: \"0/" + node_a + "\""},
      {"/api/observability-events?" + range +
           "&limit=5&after=0/00000000-0000-0000-0000-000000000000/5",
       "not a cursor: \"0/00000000-0000-0000-0000-000000000000/5\""},
      {"/api/observability-events?" + range +
           "&limit=5&after=x%27%3B%20DROP%20TABLE%20observability_events%3B--",
       "not a cursor: \"x'; DROP TABLE observability_events;--\""},
      {tail + "limit=5&after=0/" + node_a + "/5", "not a cursor: \"0/" + node_a + "/5\""},
      {tail + "limit=5&after=", "not a cursor: \"\""},
      {tail + "limit=5&after=-", "not a cursor: \"-\""},
      {tail + "after=5", "missing field `limit`"},
      {timeline + "limit=1000&after=7", "not a cursor: \"7\""},
      {"/api/observability-events/nodes/not-a-node/tail?limit=5", "node_id"},
      {"/api/observability-events/nodes/00000000-0000-0000-0000-000000000000/tail?limit=5",
       "nil uuid is not allowed in IDs"},
      {"/api/observability-events/vms/nope/timeline?limit=5", "vm_id"},
      {"/api/observability-events?from=" + iso(4) + "&to=" + iso(0) + "&limit=5",
       "Failed to deserialize query string: from: after `to`"},
      {"/api/observability-events?from=0000-01-01T00:00:00Z&to=" + iso(4) + "&limit=5",
       "Failed to deserialize query string: from: before 1970-01-01T00:00:00Z"},
      {"/api/observability-events?from=" + iso(0) + "&to=1969-12-31T23:59:59Z&limit=5",
       "Failed to deserialize query string: to: before 1970-01-01T00:00:00Z"},
      {"/api/observability-events?" + range + "&limit=5&after=-1/" + node_a + "/5",
       "Failed to deserialize query string: after: position before 1970-01-01T00:00:00Z"},
      {"/api/observability-events?" + range + "&limit=5&after=0/" + node_a + "/-1",
       "Failed to deserialize query string: after: negative position -1"},
      {tail + "limit=5&after=-1",
       "Failed to deserialize query string: after: negative position -1"},
      {tail + "limit=5&after=-9223372036854775808",
       "Failed to deserialize query string: after: negative position -9223372036854775808"},
      {timeline + "limit=5&after=0/" + node_a + "/-5",
       "Failed to deserialize query string: after: negative position -5"},
      {timeline + "limit=5&after=-1000000/" + node_a + "/5",
       "Failed to deserialize query string: after: position before 1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // Looks for a part of the body, since some cases name just the parameter and leave the rest of
    // the wording open.
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    // Holds the list targets and the valid timeline targets to the prefix of query failures; rfind
    // with position 0 tests how the body begins. The last pattern also matches node_a's id, so for
    // tail targets the reason alone is compared.
    if (c.target.find("?") != std::string::npos &&
        c.target.find("/nodes/not") == std::string::npos &&
        c.target.find("/vms/nope") == std::string::npos &&
        c.target.find("/nodes/0000") == std::string::npos) {
      EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
    }
  }
  // The largest limit is taken, and the table survived the text above.
  EXPECT_EQ(get("/api/observability-events?" + range + "&limit=1000").status, 200);
}

// Deep pages share a part of the read pool (here the one turn of two connections): while it
// is taken, a deep page waits for it and shorter pages are read at once.
TEST_F(EventsRoutesTest, DeepPagesWaitForTheirShareOfTheReadPool) {
  std::promise<void> release;
  // share() makes the future copyable, so that the holding thread can keep its own copy.
  auto held = hold_deep_reads(release.get_future().share());
  // Shows that hold_deep_reads came back because the read runs, and not because its wait ran out.
  ASSERT_EQ(read_->deep_reads().running(), 1u);
  const std::string tail = "/api/observability-events/nodes/" + node_a + "/tail?limit=";
  // 100 is not deep. If this page had to wait for the turn, it would hold up the very thread that
  // releases it further down.
  EXPECT_EQ(get(tail + "100").status, 200);
  // Needs its own thread, because this request is meant to block until release is set below.
  auto deep = std::async(std::launch::async, [&] { return get(tail + "1000"); });
  wait_until([&] { return read_->deep_reads().waiting() > 0; });
  ASSERT_EQ(read_->deep_reads().waiting(), 1u);
  // Asked again now that a deep page is queued: a waiting page must not hold up shorter ones
  // either.
  EXPECT_EQ(get(tail + "100").status, 200);
  // A wait of zero seconds just polls; timeout means the deep page has not been answered yet.
  EXPECT_EQ(deep.wait_for(0s), std::future_status::timeout);
  // Ends the held read, which frees the turn for the queued deep page.
  release.set_value();
  EXPECT_TRUE(held.get().has_value());
  const auto answer = deep.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(positions(json::parse(answer.body)["items"]), "a0 a1 a2");
}

// A deep page whose connection closed while it waited for its turn is not read: each route
// answers at once, while the share is still taken, with 503 (nobody reads it), not the 500 of
// a failed read.
TEST_F(EventsRoutesTest, ADeepPageWhoseRequestIsAbandonedIsNotRead) {
  std::promise<void> release;
  auto held = hold_deep_reads(release.get_future().share());
  ASSERT_EQ(read_->deep_reads().running(), 1u);
  // The timeline asks for 500, which counts as deep as well, so each of the targets has to queue.
  for (const std::string& target :
       {"/api/observability-events?from=" + iso(0) + "&to=" + iso(4) + "&limit=1000",
        "/api/observability-events/nodes/" + node_a + "/tail?limit=1000",
        "/api/observability-events/vms/" + vm_1 + "/timeline?limit=500"}) {
    SCOPED_TRACE(target);
    // Each target gets a new token, because the one before it is already cancelled.
    task_kit::CancellationToken abandoned;
    auto deep = std::async(std::launch::async, [&] {
      auto request = hr::Request::make("GET", target, {});
      // The request's copy shares its state with the test's token, so cancel() below reaches the
      // waiting request.
      request.abandoned = abandoned;
      return top_.handle(request);
    });
    // Cancels only once the page is queued, so that giving up during the wait is what gets tested.
    wait_until([&] { return read_->deep_reads().waiting() > 0; });
    ASSERT_EQ(read_->deep_reads().waiting(), 1u);
    abandoned.cancel();
    // Returns while the held read still has the turn, so this answer cannot have come from a read.
    const auto answer = deep.get();
    EXPECT_EQ(answer.status, 503);
    // The abandoned page has left the queue and the held read keeps its turn. The next target
    // relies on this, as it expects to be the one page waiting.
    EXPECT_EQ(read_->deep_reads().waiting(), 0u);
    EXPECT_EQ(read_->deep_reads().running(), 1u);
  }
  release.set_value();
  EXPECT_TRUE(held.get().has_value());
}

// The list path with a trailing slash and a bare node id are near misses of real routes; both have
// to be 404.
TEST_F(EventsRoutesTest, OnlyTheRoutesAnswer) {
  EXPECT_EQ(get("/api/observability-events/?from=" + iso(0) + "&to=" + iso(4) + "&limit=5").status,
            404);
  EXPECT_EQ(get("/api/observability-events/nodes/" + node_a).status, 404);
}

TEST_F(EventsRoutesTest, AFailedReadAnswers500WithAnEmptyBody) {
  {
    // The inner scope ends the use of this connection before the requests start. With the table
    // gone, reads fail in the store although their parameters are valid.
    auto conn = write_->pool().acquire();
    ASSERT_TRUE(conn->execute_script("DROP TABLE observability_events CASCADE").has_value());
  }
  for (const std::string& target :
       {"/api/observability-events?from=" + iso(0) + "&to=" + iso(4) + "&limit=5",
        "/api/observability-events/nodes/" + node_a + "/tail?limit=5",
        "/api/observability-events/vms/" + vm_1 + "/timeline?limit=5"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 500);
    // The database's message must not reach the client; the failure's detail goes to the log.
    EXPECT_EQ(r.body, "");
  }
}

// Every "$ref" of `node` names a schema of the document.
void expect_refs_resolve(const json& doc, const json& node, const std::string& where) {
  // Walks the whole document recursively. `where` grows by a key or an index at each step, so a
  // failure names the place of the bad reference.
  if (node.is_object()) {
    if (node.contains("$ref")) {
      const std::string ref = node["$ref"];
      const std::string prefix = "#/components/schemas/";
      // A failed ASSERT leaves just this call, so the callers go on with the remaining nodes. With
      // the prefix checked, cutting it off leaves the bare name: "#/components/schemas/Event"
      // gives "Event".
      ASSERT_EQ(ref.rfind(prefix, 0), 0u) << where;
      EXPECT_TRUE(doc["components"]["schemas"].contains(ref.substr(prefix.size())))
          << ref << " at " << where;
    }
    for (const auto& [k, v] : node.items()) expect_refs_resolve(doc, v, where + "/" + k);
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      expect_refs_resolve(doc, node[i], where + "/" + std::to_string(i));
    }
  }
}

TEST_F(EventsRoutesTest, TheDocumentDescribesEveryRoute) {
  // A second router is built because SetUp moved its own into top_.
  http_api::ApiRouter api;
  api.merge(router(*read_));
  const json doc = http_api::document(api, {"/api"});
  struct Case {
    std::string path;
    std::vector<std::string> parameters;  // name:in:required
    std::string summary;
  };
  // The expected paths lack "/api", since that prefix is passed to document separately.
  const Case cases[] = {
      {"/observability-events",
       {"from:query:1", "to:query:1", "limit:query:1", "after:query:0"},
       "Events across every node in a time range, newest first, one page at a time."},
      {"/observability-events/nodes/{node_id}/tail",
       {"node_id:path:1", "limit:query:1", "after:query:0"},
       "One node's stream in its own order, one page at a time."},
      {"/observability-events/vms/{vm_id}/timeline",
       {"vm_id:path:1", "limit:query:1", "after:query:0"},
       "One VM's events across the nodes it ran on, oldest first, one page at a time."},
  };
  // Comparing the count first makes an additional route without a case here fail too.
  ASSERT_EQ(doc["paths"].size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(doc["paths"].contains(c.path));
    const auto& op = doc["paths"][c.path]["get"];
    EXPECT_EQ(op["summary"], c.summary);
    // Flattening each parameter to text such as "after:query:0" compares order, place and the
    // required flag in a single check.
    std::vector<std::string> parameters;
    for (const auto& p : op["parameters"]) {
      parameters.push_back(p["name"].get<std::string>() + ":" + p["in"].get<std::string>() + ":" +
                           (p["required"].get<bool>() ? "1" : "0"));
      EXPECT_TRUE(p.contains("schema"));
    }
    EXPECT_EQ(parameters, c.parameters);
    const auto& ok = op["responses"]["200"]["content"]["application/json"]["schema"];
    // The extra parentheses keep the comma between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ok, (json{{"$ref", "#/components/schemas/EventPage"}}));
    EXPECT_TRUE(op["responses"]["400"]["content"].contains("text/plain"));
    EXPECT_EQ(op["responses"]["500"]["description"],
              "The events could not be read from the store.");
  }
  const auto& schemas = doc["components"]["schemas"];
  // Some of these, such as StopReason, are not named by any route's own docs; they show that
  // nested types reach the document too.
  for (const char* name :
       {"Event", "EventPage", "EventKind", "Payload", "VmDriverPayload", "Observation",
        "EffectSummary", "Settlement", "StopReason", "ListEventsQuery", "TailPath", "TailQuery",
        "VmTimelinePath", "VmTimelineQuery", "Limit1000", "Cursor", "Timestamp", "NodeId",
        "InstanceId"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
  // A new event kind has to raise this count.
  EXPECT_EQ(schemas["EventKind"]["enum"].size(), 15u);
  EXPECT_EQ(schemas["EventKind"]["enum"][0], "vm_driver.vm_started");
  // The document is both the place to look names up and the tree to walk.
  expect_refs_resolve(doc, doc, "");
}

}  // namespace
}  // namespace trelvon::api_observability_events_http
