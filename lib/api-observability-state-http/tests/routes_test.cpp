/*
 * Drives the two routes end to end against a test database: events go in through a write store,
 * requests pass through the HTTP router, and the responses are compared with what the events
 * should have left behind. The fixture opens both stores, runs the migrations and mounts the
 * routes under "/api". Event times are whole-second offsets from one base instant, so the same
 * small number yields both an event's time and its expected text. The last test builds the API
 * document from the same routes and checks its parameters, statuses and references.
 */
#include <trelvon/api_observability_state_http/router.hpp>
#include <trelvon/observability_store_postgres/bringup.hpp>
#include <trelvon/observability_store_postgres_migrations/migrations.hpp>
#include <trelvon/pg_test_support/test_database.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trelvon::api_observability_state_http {
namespace {

namespace vd = vm_driver;
namespace oep = observability_events_payload;
namespace osp = observability_store_postgres;
namespace hr = http_router;
using json = nlohmann::ordered_json;
using secret_string::SecretString;
using timestamp::UtcMicros;
using namespace std::chrono_literals;

const std::string node = "00000000-0000-4000-8000-00000000000a";
// The ids differ in their first digit, which the paging test uses as a short name for each VM.
const std::string vm_done = "10000000-0000-4000-8000-000000000001";
const std::string vm_failed = "20000000-0000-4000-8000-000000000002";
const std::string vm_stop_only = "30000000-0000-4000-8000-000000000003";
constexpr std::int64_t t0 = 1'700'000'000'000'000;  // 2023-11-14T22:13:20Z

// All events come from the one `node`, so `seq` counts across VMs within a test, while `run_seq`
// starts again at 0 with each run. `vm` must be a parseable id, since the result is dereferenced
// directly.
osp::StoredEvent ev(const std::string& vm, std::uint64_t seq, int second, std::uint64_t run_seq,
                    vd::Observation o) {
  return osp::StoredEvent{
      *ids::NodeId::from_str(node), seq, UtcMicros{t0 + second * 1'000'000},
      oep::Payload{vd::VmDriverPayload{*ids::InstanceId::from_str(vm), run_seq, std::move(o)}}};
}

// The tests assert on the kind alone, so the reason's other member stays empty.
vd::Observation stop(vd::Error::Kind kind) {
  return vd::ObservedVmStopped{vd::StopReason{kind, std::nullopt}};
}

// The text of `t0` plus `second`. It holds for 0 to 39 only, because the offset is added to the
// seconds field without a carry: `iso(9)` gives "2023-11-14T22:13:29Z".
std::string iso(int second) {
  return fmt::format("2023-11-14T22:13:{:02}Z", 20 + second);
}

// Gives each test a migrated database, a store to write events with, a separate store that the
// routes read from, and a router to send requests to.
class StateRoutesTest : public pg_test_support::PgTest {
 protected:
  // The migrations run before the read pool opens and before any route is mounted, so no request
  // meets an unmigrated database. A failed assertion returns early, and gtest then skips the test
  // body.
  void SetUp() override {
    PgTest::SetUp();
    auto write = osp::open_write_pool(osp::PoolConfig{SecretString::from_str(db_url()), 2, 60s});
    ASSERT_TRUE(write.has_value()) << write.error().message();
    ASSERT_TRUE(observability_store_postgres_migrations::run(*write).has_value());
    write_.emplace(std::move(*write));
    auto read = osp::open_read_pool(osp::PoolConfig{SecretString::from_str(db_url()), 2, 10s});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    read_.emplace(std::move(*read));
    http_api::ApiRouter api;
    api.merge(router(*read_));
    // "/api" is the mount point, so the targets in the tests carry it in front of
    // "/observability-state".
    top_.nest("/api", http_api::router(std::move(api), {"/api"}));
  }
  // A failed assertion in here returns from this helper only; the test is marked as failed but
  // carries on with its next statement.
  void append(std::vector<osp::StoredEvent> batch) {
    auto r = write_->append_events(batch);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  hr::Response get(const std::string& target) {
    return top_.handle(hr::Request::make("GET", target, {}));
  }
  // The stores are optional because they can only be opened in `SetUp`, after the fixture has been
  // constructed.
  std::optional<osp::Store> write_;
  std::optional<osp::Store> read_;
  hr::Router top_;
};

// One scenario that grows: each append builds on the state left by the earlier ones, so the order
// of the blocks matters and later expectations count on earlier events.
TEST_F(StateRoutesTest, InstancesAsTheEventsLeftThem) {
  // Three histories in one batch: a named workflow that completes, an unnamed one that raises, and
  // a VM known only through a stop at run sequence 6, with no start before it.
  append({ev(vm_done, 0, 0, 0, vd::ObservedVmStarted{"order_flow", "v1"}),
          ev(vm_done, 1, 1, 1, vd::ObservedEffectEmitted{1, vd::SummaryComplete{}}),
          ev(vm_failed, 2, 2, 0, vd::ObservedVmStarted{}),
          ev(vm_failed, 3, 3, 1,
             vd::ObservedEffectEmitted{1, vd::SummaryUnhandledException{"ValueError"}}),
          ev(vm_stop_only, 4, 4, 6, stop(vd::Error::Kind::Cancelled))});
  // The completed run has not stopped yet: `stopped` is null.
  auto r = get("/api/observability-state/instances/" + vm_done);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as raw text, not as parsed JSON, so that member order and the explicit null are
  // pinned as well. The last event is the effect at second 1, not the start at second 0.
  EXPECT_EQ(r.body, "{\"vm_id\":\"" + vm_done + "\",\"latest_run\":{\"node_id\":\"" + node +
                        "\",\"started_at\":\"" + iso(0) +
                        "\",\"stopped\":null},\"outcome\":{\"at\":\"" + iso(1) +
                        "\",\"kind\":\"complete\"},\"last_event\":{\"at\":\"" + iso(1) +
                        "\",\"node_id\":\"" + node +
                        "\",\"node_sequence\":1,\"run_sequence\":1,\"kind\":\"vm_driver.effect_"
                        "emitted.complete\"},\"workflow\":{\"name\":\"order_flow\",\"version\":"
                        "\"v1\"}}");
  // Once the stop lands it is served; a newer run keeps the outcome.
  append({ev(vm_done, 5, 5, 2, stop(vd::Error::Kind::NoReadyFramesOrWaitingPromises))});
  auto stopped = json::parse(get("/api/observability-state/instances/" + vm_done).body);
  // The stop carries its own event's time, second 5, and the full event kind as its reason.
  EXPECT_EQ(stopped["latest_run"]["stopped"],
            (json{{"at", iso(5)},
                  {"reason", "vm_driver.vm_stopped.no_ready_frames_or_waiting_promises"}}));
  // A second start opens a new run: `started_at` moves from second 0 to second 6, and the stop at
  // second 5 disappears with the run it belonged to.
  append({ev(vm_done, 6, 6, 0, vd::ObservedVmStarted{})});
  auto rerun = json::parse(get("/api/observability-state/instances/" + vm_done).body);
  EXPECT_EQ(rerun["latest_run"]["started_at"], iso(6));
  EXPECT_TRUE(rerun["latest_run"]["stopped"].is_null());
  EXPECT_EQ(rerun["outcome"]["kind"], "complete");

  auto failed = json::parse(get("/api/observability-state/instances/" + vm_failed).body);
  EXPECT_EQ(failed["outcome"]["kind"], "unhandled_exception");
  // Without a start there is no run to attach the stop to, so it shows up only as the last event.
  auto stop_only = json::parse(get("/api/observability-state/instances/" + vm_stop_only).body);
  EXPECT_TRUE(stop_only["latest_run"].is_null());
  EXPECT_TRUE(stop_only["outcome"].is_null());
  EXPECT_EQ(stop_only["last_event"]["kind"], "vm_driver.vm_stopped.cancelled");
  EXPECT_EQ(stop_only["last_event"]["run_sequence"], 6);

  // The workflow, as the latest start named it: a start that names none keeps what an earlier
  // one named; a VM whose starts named none, or known without a start, has none.
  append({ev(vm_failed, 7, 7, 0, vd::ObservedVmStarted{"refund", "7c"})});
  // `vm` refers to one of the ids at namespace scope, which outlive the array.
  struct WorkflowCase {
    const char* name;
    const std::string& vm;
    json workflow;
  };
  const WorkflowCase cases[] = {
      {"a start named it, a later one did not",
       vm_done,
       {{"name", "order_flow"}, {"version", "v1"}}},
      {"a later start named it", vm_failed, {{"name", "refund"}, {"version", "7c"}}},
      {"no start", vm_stop_only, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = json::parse(get("/api/observability-state/instances/" + c.vm).body);
    EXPECT_EQ(one["workflow"], c.workflow);
  }
  // The range covers all three VMs. Their last events are now at seconds 7, 6 and 4, for
  // `vm_failed`, `vm_done` and `vm_stop_only`, so the first item is the one whose latest start
  // named "refund".
  auto listed = json::parse(
      get("/api/observability-state/instances?from=2023-11-14T22:00:00Z&to=2023-11-15T00:00:00Z&"
          "limit=10")
          .body);
  ASSERT_EQ(listed["items"].size(), 3u);
  EXPECT_EQ(listed["items"][0]["workflow"], (json{{"name", "refund"}, {"version", "7c"}}));

  // A well-formed id that was never stored gives 404; ids that cannot be read give 400 and are
  // covered further down.
  EXPECT_EQ(get("/api/observability-state/instances/40000000-0000-4000-8000-000000000004").status,
            404);
}

// The VMs are last active at seconds 1, 3 and 2, while their node sequences run 0, 1, 2. The
// expected order 2, 3, 1 thus follows from time, and neither from the sequence nor from the ids.
TEST_F(StateRoutesTest, TheListWalksMostRecentlyActiveFirst) {
  append({ev(vm_done, 0, 1, 0, vd::ObservedVmStarted{}),
          ev(vm_failed, 1, 3, 0, vd::ObservedVmStarted{}),
          ev(vm_stop_only, 2, 2, 0, stop(vd::Error::Kind::Cancelled))});
  // `pages` is the whole walk as text: the first digit of each VM id, a space between items and "
  // | " between pages.
  struct Case {
    std::string name;
    std::string query;
    std::string pages;
  };
  // With `to` at second 3 the VM last active at exactly that second drops out, leaving "3 1". With
  // both bounds at second 2 even the VM active at that second is left out.
  const Case cases[] = {
      {"pages of two", "from=" + iso(0) + "&to=" + iso(9) + "&limit=2", "2 3 | 1"},
      {"to is exclusive", "from=" + iso(0) + "&to=" + iso(3) + "&limit=100", "3 1"},
      {"from equal to to", "from=" + iso(2) + "&to=" + iso(2) + "&limit=100", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, after;
    // The bound makes a cursor that fails to advance end in a mismatch instead of an endless loop.
    for (int pages = 0; pages < 10; ++pages) {
      auto r = get("/api/observability-state/instances?" + c.query + after);
      ASSERT_EQ(r.status, 200) << r.body;
      auto body = json::parse(r.body);
      // The walk stops at an empty page, not at a short one. With limit 2 the pages hold two
      // items, one item and none, and only the last has a null `next`.
      if (body["items"].empty()) {
        EXPECT_TRUE(body["next"].is_null());
        break;
      }
      if (!out.empty()) out += " | ";
      for (std::size_t i = 0; i < body["items"].size(); ++i) {
        if (i > 0) out += ' ';
        out += body["items"][i]["vm_id"].get<std::string>().substr(0, 1);
      }
      // Reading a null as a string throws, so a page with items is expected to carry a `next` even
      // when nothing follows it. The range and limit stay the same from page to page.
      after = "&after=" + body["next"].get<std::string>();
    }
    EXPECT_EQ(out, c.pages);
  }
}

// Covers refusals made at different stages: missing fields, limits just outside the bounds,
// malformed cursors, reversed or too early times, and unusable ids.
TEST_F(StateRoutesTest, RefusedParametersAnswer400) {
  const std::string range = "from=" + iso(0) + "&to=" + iso(9);
  struct Case {
    std::string target;
    std::string reason;
  };
  // Each reason is looked for as a substring of the body, so "vm_id" merely asserts that the
  // parameter is named. A cursor with three parts fails to parse, while `-1/<vm id>` parses and is
  // refused by the handler for its time.
  const Case cases[] = {
      {"/api/observability-state/instances?" + range, "missing field `limit`"},
      {"/api/observability-state/instances?" + range + "&limit=101",
       "limit must be within 1..=100, got 101"},
      {"/api/observability-state/instances?" + range + "&limit=0",
       "limit must be within 1..=100, got 0"},
      {"/api/observability-state/instances?to=" + iso(9) + "&limit=5", "missing field `from`"},
      {"/api/observability-state/instances?" + range + "&limit=5&after=0/" + node + "/5",
       "not a cursor: \"0/" + node + "/5\""},
      {"/api/observability-state/instances?" + range + "&limit=5&after=abc",
       "not a cursor: \"abc\""},
      {"/api/observability-state/instances?from=" + iso(9) + "&to=" + iso(0) + "&limit=5",
       "Failed to deserialize query string: from: after `to`"},
      {"/api/observability-state/instances?from=0000-01-01T00:00:00Z&to=" + iso(9) + "&limit=5",
       "Failed to deserialize query string: from: before 1970-01-01T00:00:00Z"},
      {"/api/observability-state/instances?" + range + "&limit=5&after=-1/" + vm_done,
       "Failed to deserialize query string: after: position before 1970-01-01T00:00:00Z"},
      {"/api/observability-state/instances/not-an-id", "vm_id"},
      {"/api/observability-state/instances/00000000-0000-0000-0000-000000000000",
       "nil uuid is not allowed in IDs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
  }
  // The same range with the highest permitted limit is accepted, which shows that the cases above
  // failed for their own reasons and not because of the range.
  EXPECT_EQ(get("/api/observability-state/instances?" + range + "&limit=100").status, 200);
}

// Both routes must report a row that cannot be decoded as a failed read, not as a missing or
// partial instance.
TEST_F(StateRoutesTest, AFailedReadAnswers500) {
  {
    // The row is written with plain SQL, past the `append_events` path that the other tests use.
    // The block ends the connection handle's lifetime before the requests begin.
    auto conn = write_->pool().acquire();
    // A stop kind outside the stops: the row does not decode.
    ASSERT_TRUE(conn->execute_script(
                        ("INSERT INTO observability_vm_instances (vm_id, last_at, last_node_id, "
                         "last_node_sequence, last_run_sequence, last_kind, run_node_id, "
                         "run_started_at, stopped_at, stop_kind) VALUES ('" +
                         vm_done + "', '" + iso(1) + "', '" + node + "', 0, 0, " +
                         "'vm_driver.vm_started', '" + node + "', '" + iso(1) + "', '" + iso(1) +
                         "', 'vm_driver.vm_started')")
                            .c_str())
                    .has_value());
  }
  // The row's last activity is at second 1, inside the range from 0 to 9, so the list read comes
  // across it as well as the lookup by id.
  for (const std::string& target :
       {"/api/observability-state/instances/" + vm_done,
        "/api/observability-state/instances?from=" + iso(0) + "&to=" + iso(9) + "&limit=5"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 500);
    // The cause goes to the log, so nothing of the decoding error appears in the response.
    EXPECT_EQ(r.body, "");
  }
}

// Every "$ref" of `node` names a schema of the document.
void expect_refs_resolve(const json& doc, const json& node, const std::string& where) {
  // Walks the tree depth first and does not follow the references it finds, so schemas that refer
  // to each other cannot make it loop. `where` collects the path for the failure message.
  if (node.is_object()) {
    if (node.contains("$ref")) {
      const std::string ref = node["$ref"];
      const std::string prefix = "#/components/schemas/";
      // Searching backwards from position 0 can only match at the start, which makes this a prefix
      // test. It returns on a mismatch, so `substr` below is never given an offset past the end.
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

// Checks the generated document against the routes: a parameter, status or schema changed in a
// `docs` function has to be changed here too.
TEST_F(StateRoutesTest, TheDocumentDescribesEveryRoute) {
  // Built afresh, because `SetUp` moved its own `ApiRouter` into the HTTP router. The path keys
  // below do not include the "/api" given to `document`.
  http_api::ApiRouter api;
  api.merge(router(*read_));
  const json doc = http_api::document(api, {"/api"});
  // A parameter is written as name, place and a flag for required, so "after:query:0" is an
  // optional query parameter.
  struct Case {
    std::string path;
    std::vector<std::string> parameters;
    std::string ok_schema;
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"/observability-state/instances",
       {"from:query:1", "to:query:1", "limit:query:1", "after:query:0"},
       "InstancePage",
       {"200", "400", "500"}},
      {"/observability-state/instances/{vm_id}",
       {"vm_id:path:1"},
       "Instance",
       {"200", "400", "404", "500"}},
  };
  // Equal counts, together with the lookups in the loop, mean that the document has no path beyond
  // the two listed.
  ASSERT_EQ(doc["paths"].size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(doc["paths"].contains(c.path));
    const auto& op = doc["paths"][c.path]["get"];
    std::vector<std::string> parameters;
    for (const auto& p : op["parameters"]) {
      parameters.push_back(p["name"].get<std::string>() + ":" + p["in"].get<std::string>() + ":" +
                           (p["required"].get<bool>() ? "1" : "0"));
    }
    EXPECT_EQ(parameters, c.parameters);
    std::vector<std::string> statuses;
    // ordered_json keeps insertion order, so the comparison covers the order of the statuses as
    // well as which ones there are.
    for (const auto& [status, _] : op["responses"].items()) statuses.push_back(status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/" + c.ok_schema);
  }
  const auto& schemas = doc["components"]["schemas"];
  // `Run`, `Stopped`, `Outcome`, `OutcomeKind` and `Workflow` are referred to by name only, so an
  // entry missing from `add_parts` shows up here.
  for (const char* name :
       {"Instance", "InstancePage", "LastEvent", "Run", "Stopped", "Outcome", "OutcomeKind",
        "Workflow", "EventKind", "StopKind", "ListInstancesQuery", "GetInstancePath", "Limit100",
        "Cursor", "Timestamp", "InstanceId", "NodeId"}) {
    EXPECT_TRUE(schemas.contains(name)) << name;
  }
  // Arrays compare element by element, so a stop kind that is added, removed or moved changes this
  // expectation.
  EXPECT_EQ(
      schemas["StopKind"]["enum"],
      (json{"vm_driver.vm_stopped.step", "vm_driver.vm_stopped.no_ready_frames_or_waiting_promises",
            "vm_driver.vm_stopped.snapshot_serialization",
            "vm_driver.vm_stopped.snapshot_persistence", "vm_driver.vm_stopped.effect_handling",
            "vm_driver.vm_stopped.getting_promise_settlements", "vm_driver.vm_stopped.cancelled"}));
  // The document is both the root to look names up in and the tree to walk, so references in paths
  // are checked along with those between schemas.
  expect_refs_resolve(doc, doc, "");
}

}  // namespace
}  // namespace trelvon::api_observability_state_http
