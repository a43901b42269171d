#include "fixture.hpp"

#include <fmt/format.h>

#include <chrono>

namespace trelvon::backend_postgres::testing {
namespace {

using namespace std::chrono_literals;

class PinnedWritesTest : public BackendTest {
 protected:
  const NodeId owner = id<NodeId>(100);
  const NodeId other = id<NodeId>(200);

  // The instance's pin as the case wants it; `node` empty means released.
  void pin(const InstanceId& vm, std::optional<NodeId> node, const std::string& expires) {
    register_instance(vm);
    if (node) {
      exec(
          fmt::format("UPDATE runnable_workloads SET node_id = {}, expires_at = {} "
                      "WHERE workload_id = {}",
                      lit(*node), expires, lit(vm)));
    }
  }
  // A request row of `vm`, locked by `locker` (none: unlocked) for a minute.
  void request(const InstanceId& vm, std::uint64_t promise, std::optional<NodeId> locker) {
    exec(
        fmt::format("INSERT INTO action_call_requests "
                    "(vm_id, promise_state_id, effect_number, request, locked_by, lock_expires_at) "
                    "VALUES ({}, {}, 1, '\\x01', {}, {})",
                    lit(vm), promise, locker ? lit(*locker) : "NULL",
                    locker ? "NOW() + interval '60 s'" : "NULL"));
  }
  std::string lock_of(const InstanceId& vm, std::uint64_t promise) {
    return scalar(
        fmt::format("SELECT coalesce(locked_by::text, '-') || ' ' || "
                    "coalesce((lock_expires_at > NOW() + interval '90 s')::text, '-') "
                    "FROM action_call_requests WHERE vm_id = {} AND promise_state_id = {}",
                    lit(vm), promise));
  }
};

// Each write a node makes for an instance it runs is refused, in its own statement, once the
// instance's pin is no longer that node's, whatever the node believes: nothing is written, and
// the answer names the instance. A node frozen past its pins, or one that lost an instance to
// another node, thus records, locks, snapshots and finishes nothing of it. The renewal alone
// does not read the pin (it must go on while the pin table is locked): it renews in every case,
// and the node's own pin refresh ends it.
TEST_F(PinnedWritesTest, AStaleOwnerWritesNothingForTheInstance) {
  struct Case {
    const char* name;
    std::optional<NodeId> node;
    const char* expires;
    bool writes;  // request, lock, snapshot and outcome
    bool renews;
  };
  const Case cases[] = {
      {"pinned here", owner, "NOW() + interval '60 s'", true, true},
      {"pinned by another node", other, "NOW() + interval '60 s'", false, true},
      {"pinned here, lapsed", owner, "NOW() - interval '1 s'", false, true},
      {"released", std::nullopt, "NULL", false, true},
  };
  std::uint32_t next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceId recorded = id(next++), locked = id(next++), renewed = id(next++),
                     snapshot = id(next++), outcome = id(next++);
    for (const InstanceId& vm : {recorded, locked, renewed, snapshot, outcome}) {
      pin(vm, c.node, c.expires);
    }

    const ActionCallRequestItem item{{recorded, 1}, 1, {0x01}};
    auto r = backend().record_action_call_requests(std::span(&item, 1), owner, in(120s));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->refused.size(), c.writes ? 0u : 1u);
    EXPECT_TRUE(r->replayed.empty());
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM action_call_requests WHERE vm_id = {}",
                                 lit(recorded))),
              c.writes ? "1" : "0");

    request(locked, 1, std::nullopt);
    auto l = backend().lock_action_call_requests(std::span(&locked, 1), owner, in(120s));
    ASSERT_TRUE(l.has_value()) << l.error().message();
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].refused, !c.writes);
    EXPECT_EQ((*l)[0].locked.size(), c.writes ? 1u : 0u);
    EXPECT_TRUE((*l)[0].held_elsewhere.empty());
    EXPECT_EQ(lock_of(locked, 1), c.writes ? owner.to_string() + " true" : "- -");

    request(renewed, 1, owner);
    const ActionCallRequestKey key{renewed, 1};
    auto n = backend().renew_action_call_request_locks(std::span(&key, 1), owner, in(120s));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, (std::vector<RenewalResult>{
                      {key, c.renews ? RenewalStatus::renewed : RenewalStatus::not_pinned}}));
    EXPECT_EQ(lock_of(renewed, 1), owner.to_string() + (c.renews ? " true" : " false"));

    const SnapshotItem snap{snapshot, {0x07}};
    auto s = backend().store_snapshots(std::span(&snap, 1), owner);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(*s, c.writes ? std::vector<InstanceId>{} : std::vector<InstanceId>{snapshot});
    EXPECT_EQ(scalar(fmt::format("SELECT snapshot = '\\x07'::bytea FROM vm_runtime_snapshots "
                                 "WHERE vm_id = {}",
                                 lit(snapshot))),
              c.writes ? "true" : "false");

    const OutcomeItem done{outcome, Outcome{Outcome::Kind::value, {0x09}}};
    auto o = backend().record_outcomes(std::span(&done, 1), owner);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_TRUE(o->differing.empty());
    EXPECT_EQ(o->refused, c.writes ? std::vector<InstanceId>{} : std::vector<InstanceId>{outcome});
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm_execution_results WHERE vm_id = {}",
                                 lit(outcome))),
              c.writes ? "1" : "0");
  }
}

// A stored outcome removes the instance's completions as it removes its requests, and a late
// completion of a finished instance is not stored: nothing would ever read or remove it.
TEST_F(PinnedWritesTest, AnOutcomeRemovesTheInstancesCompletionsAndKeepsOutLateOnes) {
  register_instance(id(1));
  register_instance(id(2));
  const CompletionRecord early[] = {{{id(1), 1}, 1, {0x01}}, {{id(2), 1}, 1, {0x01}}};
  ASSERT_TRUE(backend().record_completions(early).has_value());
  const OutcomeItem done{id(1), Outcome{Outcome::Kind::value, {0x09}}};
  ASSERT_TRUE(backend().record_outcomes(std::span(&done, 1)).has_value());
  EXPECT_EQ(column("SELECT vm_id::text FROM action_call_completions"),
            std::vector<std::string>{id(2).to_string()});

  const CompletionRecord late{{id(1), 2}, 2, {0x02}};
  auto r = backend().record_completions(std::span(&late, 1));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, RecordedCompletions{});
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions WHERE vm_id = " + lit(id(1))),
            "0");
}

// The renewal's cost follows its keys whatever plan the server keeps for it: with every
// statement on a generic plan (as a prepared statement soon is), thousands of keys renew in a
// fraction of a second, not in the seconds a key-by-key comparison of the whole batch takes.
// The bound is loose on purpose; bench/backend-postgres measures it.
TEST_F(PinnedWritesTest, RenewingThousandsOfLocksOnAGenericPlanStaysLinear) {
  constexpr std::uint32_t keys = 8192;
  exec(fmt::format(
      "INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) "
      "SELECT ('01000000-0000-0000-0000-' || lpad(to_hex(n), 12, '0'))::uuid, "
      "gen_random_uuid(), '\\x00' FROM generate_series(1, {0}) AS n; "
      "INSERT INTO runnable_workloads (workload_id, node_id, expires_at) "
      "SELECT vm_id, {1}, NOW() + interval '5 min' FROM vm_runtime_snapshots; "
      "INSERT INTO action_call_requests "
      "(vm_id, promise_state_id, effect_number, request, locked_by, lock_expires_at) "
      "SELECT vm_id, 1, 1, '\\x01', {1}, NOW() + interval '1 min' FROM vm_runtime_snapshots; "
      "ANALYZE action_call_requests; ANALYZE runnable_workloads",
      keys, lit(owner)));
  const std::string url = db_url() + (db_url().find('?') == std::string::npos ? "?" : "&") +
                          "options=-c%20plan_cache_mode%3Dforce_generic_plan";
  auto generic = postgres_pool::Pool::connect(secret_string::SecretString::from_str(url),
                                              postgres_pool::PoolOptions{.max_connections = 1});
  ASSERT_TRUE(generic.has_value()) << generic.error().message();
  const PostgresBackend on_generic{*generic};
  std::vector<ActionCallRequestKey> batch;
  for (std::uint32_t n = 1; n <= keys; ++n) batch.push_back({id(n), 1});

  const auto start = std::chrono::steady_clock::now();
  auto r = on_generic.renew_action_call_request_locks(batch, owner, in(120s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), keys);
  for (const RenewalResult& k : *r) ASSERT_EQ(k.status, RenewalStatus::renewed);
  EXPECT_LT(took, 2500ms) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
