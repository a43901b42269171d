/*
 * Tests a node's action call requests against a real database: recording them already locked,
 * taking their locks when an instance is revived, and renewing those locks. Each test first
 * records rows through the backend as one of two nodes, sometimes changes lock expiries with plain
 * SQL to make them lapse, then calls again and checks both the answer and the rows. Completions
 * matter throughout, since storing one removes the request row, and a later recording or renewal
 * has to cope with that. Several tests also read the statement counters, to pin down which
 * statements a call runs and with what batch size.
 */
#include "fixture.hpp"

#include <fmt/format.h>

#include <future>

namespace trelvon::backend_postgres::testing {
namespace {

using namespace std::chrono_literals;

class RequestTest : public BackendTest {
 protected:
  // Two nodes compete for the same rows. Neither role is fixed: some tests record as `other` so
  // that `owner` has to take the locks over.
  const NodeId owner = id<NodeId>(100);
  const NodeId other = id<NodeId>(200);
  // The key is instance and promise; the effect number and the payload lie outside it, so two
  // items with one key can still differ in either.
  static ActionCallRequestItem item(std::uint32_t vm, std::uint64_t promise, std::uint64_t effect,
                                    Bytes request) {
    return ActionCallRequestItem{{id(vm), promise}, effect, std::move(request)};
  }
  // One string per row: instance/promise, locker and expiry, with '-' for NULL. The expiry is
  // printed in full, so comparing two calls' results shows a lock that was merely extended as well
  // as one that changed hands; the ordering keeps the comparison stable.
  std::vector<std::string> locks() {
    return column(
        "SELECT vm_id::text || '/' || promise_state_id || ' ' || coalesce(locked_by::text, '-') "
        "|| ' ' || coalesce(lock_expires_at::text, '-') FROM action_call_requests "
        "ORDER BY vm_id, promise_state_id");
  }
};

TEST_F(RequestTest, RecordIsBornLockedAndReplaysAreReportedWithoutTakingTheLock) {
  std::vector<ActionCallRequestItem> items{item(1, 3, 10, {1}), item(1, 1, 11, {2}),
                                           item(2, 1, 12, {3})};
  auto first = backend().record_action_call_requests(items, owner, in(15s));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, RecordedRequests{});
  // NOW() has moved on a little since the recording, so a 15 s lock is looked for between 14 and
  // 16 s ahead.
  EXPECT_EQ(scalar(fmt::format(
                "SELECT count(*) FROM action_call_requests WHERE locked_by = {} AND "
                "lock_expires_at BETWEEN NOW() + interval '14 s' AND NOW() + interval '16 s'",
                lit(owner))),
            "3");
  auto before = locks();

  // The replay comes from another node and with a longer lock on purpose: had it touched the rows,
  // either the locker or the expiry in `locks()` would differ.
  auto replay = backend().record_action_call_requests(items, other, in(60s));
  ASSERT_TRUE(replay.has_value()) << replay.error().message();
  // Replayed keys come back in the order of the batch, promise 3 before promise 1, not sorted by
  // key.
  EXPECT_EQ(replay->replayed,
            (std::vector<ActionCallRequestKey>{{id(1), 3}, {id(1), 1}, {id(2), 1}}));
  EXPECT_EQ(locks(), before);

  // Both calls send all three items to the insert, but only one read compares payloads: a batch
  // made up of new rows does without it. That read reports a timing and no batch size.
  EXPECT_EQ(queries("insert:action_call_requests"), 2u);
  EXPECT_EQ(batch_sizes("insert:action_call_requests"), (std::vector<double>{3, 3}));
  EXPECT_EQ(queries("select:action_call_requests_divergence"), 1u);
  EXPECT_TRUE(batch_sizes("select:action_call_requests_divergence").empty());
  EXPECT_EQ(timings("record_action_call_requests", "select:action_call_requests_divergence").size(),
            1u);
}

// A call whose completion is stored already (its request row removed by the completion) is a
// replay: no row comes back, so nothing dispatches it again or waits for a second completion.
TEST_F(RequestTest, CallWithAStoredCompletionIsAReplayAndLeavesNoRow) {
  std::vector<ActionCallRequestItem> items{item(1, 1, 10, {1}), item(1, 2, 11, {2})};
  ASSERT_TRUE(backend().record_action_call_requests(items, owner, in(15s)).has_value());
  const CompletionRecord done{{id(1), 1}, 10, {7}};
  // The completion removes the request row of promise 1, which leaves one row, that of promise 2.
  ASSERT_TRUE(backend().record_completions(std::span<const CompletionRecord>(&done, 1)));
  auto before = locks();
  ASSERT_EQ(before.size(), 1u);

  auto again = backend().record_action_call_requests(items, other, in(60s));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The two keys are replays for different reasons: promise 1 has a stored completion and no row,
  // promise 2 still has its row. The unchanged locks below show that promise 1 got no new row and
  // that promise 2 stayed with `owner`.
  EXPECT_EQ(again->replayed, (std::vector<ActionCallRequestKey>{{id(1), 1}, {id(1), 2}}));
  EXPECT_EQ(locks(), before);
}

// The same call recorded again (a VM revived from a snapshot taken before the call) while its
// completion is being stored: the completion's transaction has removed the request row but has
// not committed yet. Whether the recording waits for that transaction or not, the call is a
// replay once the completion is in: recording it afresh would dispatch it a second time and
// leave a row that no completion removes.
TEST_F(RequestTest, CallRecordedWhileItsCompletionIsStoredIsAReplay) {
  std::vector<ActionCallRequestItem> items{item(1, 1, 10, {1})};
  ASSERT_TRUE(backend().record_action_call_requests(items, owner, in(15s)).has_value());

  // The completion is written by hand on a connection of its own, because the test must hold its
  // transaction open, with the request row deleted but not committed, while the backend records on
  // another.
  auto completing = pool().acquire();
  ASSERT_TRUE(completing.has_value()) << completing.error().message();
  auto begun = completing->execute_script(
      fmt::format("BEGIN; INSERT INTO action_call_completions "
                  "(vm_id, promise_state_id, effect_number, execution_result) "
                  "VALUES ({}, 1, 10, '\\x07'::bytea)",
                  lit(id(1)))
          .c_str());
  ASSERT_TRUE(begun.has_value()) << begun.error().message();

  // The recording may block on the open transaction, so it needs its own thread: called here
  // directly, it could wait for a COMMIT that this thread would never reach.
  auto recording = std::async(std::launch::async, [&] {
    return backend().record_action_call_requests(items, other, in(60s));
  });
  // Until the recording has returned or waits on the completion's transaction; that
  // transaction then commits.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Three things end the wait: the recording has returned, some session of this database waits for
  // a lock, or 60 s have passed. The COMMIT follows in each case, so a recording that is blocked
  // on it can finish before `get()` is called.
  while (recording.wait_for(0s) == std::future_status::timeout &&
         std::chrono::steady_clock::now() < give_up &&
         scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                "AND wait_event_type = 'Lock'") == "0") {
  }
  auto committed = completing->execute_script("COMMIT");
  ASSERT_TRUE(committed.has_value()) << committed.error().message();

  auto again = recording.get();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->replayed, (std::vector<ActionCallRequestKey>{{id(1), 1}}));
  EXPECT_TRUE(locks().empty());
}

TEST_F(RequestTest, DivergentPayloadIsAnErrorButNewItemsOfTheBatchStay) {
  std::vector<ActionCallRequestItem> first{item(1, 1, 10, {1})};
  // The stored original, payload 01 and effect number 10, which each case below contradicts in
  // just one of the two.
  ASSERT_TRUE(backend().record_action_call_requests(first, owner, in(15s)).has_value());
  struct Case {
    const char* name;
    ActionCallRequestItem changed;
  };
  const Case cases[] = {{"other payload", item(1, 1, 10, {9})},
                        {"other effect number", item(1, 1, 99, {1})}};
  // Each case uses its own instance, 10 and then 11, so the first item of its batch is a new row
  // both times.
  std::uint32_t fresh = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One item of each kind: a new row, one that contradicts the stored row, and an identical
    // repeat.
    std::vector<ActionCallRequestItem> batch{item(fresh, 1, 1, {7}), c.changed,
                                             item(1, 2, 11, {2})};
    // The row to be repeated is stored on the first pass only; the second pass finds it still
    // there.
    if (fresh == 10) {
      std::vector<ActionCallRequestItem> earlier{item(1, 2, 11, {2})};
      ASSERT_TRUE(backend().record_action_call_requests(earlier, owner, in(15s)).has_value());
    }
    auto r = backend().record_action_call_requests(batch, owner, in(15s));
    ASSERT_FALSE(r.has_value());
    const auto* divergent = r.error().get<DivergentPayload>();
    ASSERT_NE(divergent, nullptr) << r.error().debug();
    EXPECT_EQ(divergent->keys, (std::vector<ActionCallRequestKey>{{id(1), 1}}));
    EXPECT_EQ(divergent->replayed, (std::vector<ActionCallRequestKey>{{id(1), 2}}))
        << "the batch's identical re-recordings are told apart from its new rows";
    // The new row is there although the call returned an error: the divergence does not undo the
    // insert.
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM action_call_requests WHERE vm_id = {}",
                                 lit(id(fresh)))),
              "1");
    ++fresh;
  }
  // Payload 01 and effect number 10 are still the first recording's; neither 09 nor 99 replaced
  // them.
  EXPECT_EQ(scalar("SELECT encode(request, 'hex') || ' ' || effect_number FROM "
                   "action_call_requests WHERE promise_state_id = 1 AND vm_id = " +
                   lit(id(1))),
            "01 10");
}

// A bigint ends at 2^63 - 1, so 1ULL << 63 is the smallest number that does not fit. The numbers
// are checked before the database is involved, hence the zero statement counts at the end.
TEST_F(RequestTest, NumbersBeyondBigintFailBeforeAnyStatement) {
  struct Case {
    const char* name;
    ActionCallRequestItem item;
    std::string message;
  };
  const Case cases[] = {
      {"promise", item(1, 1ULL << 63, 1, {1}),
       "value out of range for the database column: promise_state_id 9223372036854775808 does "
       "not fit a bigint"},
      {"effect", item(1, 1, UINT64_MAX, {1}),
       "value out of range for the database column: effect_number 18446744073709551615 does "
       "not fit a bigint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid item comes first, so writing items one by one up to the bad one would leave a row
    // behind; the table must stay empty.
    std::vector<ActionCallRequestItem> batch{item(2, 1, 1, {1}), c.item};
    auto r = backend().record_action_call_requests(batch, owner, in(15s));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::vector<ActionCallRequestKey> keys{{id(1), 1ULL << 63}};
  auto renew = backend().renew_action_call_request_locks(keys, owner, in(15s));
  ASSERT_FALSE(renew.has_value());
  EXPECT_NE(renew.error().get<OutOfRange>(), nullptr);
  EXPECT_EQ(queries("insert:action_call_requests"), 0u);
  EXPECT_EQ(queries("update:action_call_requests_renew"), 0u);
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests"), "0");
}

TEST_F(RequestTest, LockForRevivalTakesOnlyUnlockedOrLapsedRequests) {
  std::vector<ActionCallRequestItem> items{item(1, 2, 20, {2}), item(1, 1, 10, {1})};
  ASSERT_TRUE(backend().record_action_call_requests(items, other, in(15s)).has_value());

  // Instance 5 has no requests and still gets an outcome, in its own position.
  std::vector<InstanceId> instances{id(1), id(5)};
  auto held = backend().lock_action_call_requests(instances, owner, in(15s));
  ASSERT_TRUE(held.has_value()) << held.error().message();
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ((*held)[0].vm_id, id(1));
  EXPECT_TRUE((*held)[0].locked.empty());
  EXPECT_EQ((*held)[0].held_elsewhere.size(), 2u);
  EXPECT_EQ((*held)[1].vm_id, id(5));  // no requests: two empty lists
  EXPECT_TRUE((*held)[1].locked.empty());
  EXPECT_TRUE((*held)[1].held_elsewhere.empty());

  // Only the expiry moves; the rows still name `other` as locker. A lapsed lock can thus be taken
  // without its holder releasing it.
  exec("UPDATE action_call_requests SET lock_expires_at = NOW() - interval '1 ms'");
  auto taken = backend().lock_action_call_requests(instances, owner, in(15s));
  ASSERT_TRUE(taken.has_value());
  auto locked = (*taken)[0].locked;
  // The test does not rely on the order in which the locked rows come back.
  std::sort(locked.begin(), locked.end(),
            [](const auto& a, const auto& b) { return a.promise_state_id < b.promise_state_id; });
  EXPECT_EQ(locked,
            (std::vector<ActionCallRequestRecord>{{id(1), 1, 10, {1}}, {id(1), 2, 20, {2}}}));
  EXPECT_TRUE((*taken)[0].held_elsewhere.empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests WHERE locked_by = " + lit(owner)),
            "2");
  // The batch size counts the instances asked for, 2 each time, not the rows locked, which were 0
  // and then 2. The read of rows held elsewhere runs in both calls, even when none are left.
  EXPECT_EQ(batch_sizes("update:action_call_requests_lock"), (std::vector<double>{2, 2}));
  EXPECT_EQ(queries("select:action_call_requests_held_elsewhere"), 2u);
}

// The owner's own rows come back with the lapsed ones, their locks extended: the owner knows
// which of them it still has in flight; another owner's live rows stay listed elsewhere.
TEST_F(RequestTest, LockForRevivalReturnsTheOwnersOwnRowsToo) {
  std::vector<ActionCallRequestItem> own{item(1, 1, 10, {1})};
  ASSERT_TRUE(backend().record_action_call_requests(own, owner, in(1s)).has_value());
  std::vector<ActionCallRequestItem> theirs{item(1, 2, 20, {2})};
  ASSERT_TRUE(backend().record_action_call_requests(theirs, other, in(15s)).has_value());
  std::vector<InstanceId> instances{id(1)};
  auto r = backend().lock_action_call_requests(instances, owner, in(15s));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)[0].locked, (std::vector<ActionCallRequestRecord>{{id(1), 1, 10, {1}}}));
  EXPECT_EQ((*r)[0].held_elsewhere, (std::vector<ActionCallRequestKey>{{id(1), 2}}));
  // More than 10 s left cannot stem from the 1 s lock of the recording, so the call extended it.
  EXPECT_EQ(scalar("SELECT lock_expires_at > NOW() + interval '10 seconds' FROM "
                   "action_call_requests WHERE promise_state_id = 1"),
            "true");
}

// One lock statement hands out at most `max_bytes` of requests (the first always): the rest stay
// unlocked, listed as held elsewhere, and each later statement takes the next ones, the rows this
// owner does not hold yet before its own, so its own (in flight already) never keep the others
// out.
TEST_F(RequestTest, LockHandsOutRequestsWithinItsBytesRoundByRound) {
  // Sizes by promise, over two instances: 40, 60 | 100 | 30, 30, 30 | 250 (alone) | 10.
  const std::vector<std::pair<std::uint32_t, std::size_t>> rows{
      {1, 40}, {1, 60}, {1, 100}, {2, 30}, {2, 30}, {2, 30}, {2, 250}, {2, 10}};
  std::vector<ActionCallRequestItem> items;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Promises run from 1 to 8 across both instances, so a promise alone identifies a row, and
    // each payload is filled with its own index so that a mixed-up one is noticed.
    items.push_back(item(rows[i].first, i + 1, i + 1, Bytes(rows[i].second, std::uint8_t(i))));
  }
  ASSERT_TRUE(backend().record_action_call_requests(items, other, in(15s)).has_value());
  exec("UPDATE action_call_requests SET lock_expires_at = NOW() - interval '1 ms'");

  // What each statement returns: the rows not held by the owner first, its own after them
  // (rounds 4 and 5: rows 1 and 2 again, their locks extended).
  std::vector<InstanceId> instances{id(1), id(2)};
  // With 100 bytes per statement: 40 + 60 just fits; 100 fills the next; 30 + 30 + 30 is 90 and
  // 250 more would not fit; 250 goes alone as the first of its statement. Then row 8 (10) comes
  // before the owner's own row 1 (40), and row 2 (60) would make 110. With nothing new left, the
  // last round returns rows 1 and 2 again.
  const std::vector<std::vector<std::uint64_t>> rounds{{1, 2}, {3}, {4, 5, 6}, {7}, {1, 8}, {1, 2}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto r = backend().lock_action_call_requests(instances, owner, in(15s), 100);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::vector<std::uint64_t> taken;
    std::size_t elsewhere = 0;
    for (const VmLockOutcome& outcome : *r) {
      for (const auto& record : outcome.locked) {
        taken.push_back(record.promise_state_id);
        EXPECT_EQ(record.request, items[record.promise_state_id - 1].request);
      }
      elsewhere += outcome.held_elsewhere.size();
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, rounds[round]);
    // The list also covers rows this owner already holds: round 1 takes row 3 and lists the other
    // seven, rows 1 and 2 among them.
    EXPECT_EQ(elsewhere, rows.size() - taken.size()) << "every row not taken is listed";
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests WHERE locked_by = " + lit(owner)),
            "8");
}

TEST_F(RequestTest, LockGivesOneOutcomePerGivenIdEvenWhenRepeated) {
  std::vector<ActionCallRequestItem> items{item(1, 1, 10, {1}), item(2, 1, 20, {2})};
  ASSERT_TRUE(backend().record_action_call_requests(items, other, in(15s)).has_value());
  exec("UPDATE action_call_requests SET lock_expires_at = NOW() - interval '1 ms' WHERE vm_id = " +
       lit(id(1)));

  // Instance 1 is given twice, its request lapsed; instance 2's is still locked by `other`;
  // instance 3 has none. The outcome at each index answers the id at that index.
  std::vector<InstanceId> instances{id(1), id(2), id(1), id(3)};
  auto r = backend().lock_action_call_requests(instances, owner, in(15s));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) EXPECT_EQ((*r)[i].vm_id, instances[i]);
  // The request locked for id(1) is handed out once, to the first of its outcomes.
  EXPECT_EQ((*r)[0].locked, (std::vector<ActionCallRequestRecord>{{id(1), 1, 10, {1}}}));
  EXPECT_TRUE((*r)[2].locked.empty());
  EXPECT_EQ((*r)[1].held_elsewhere, (std::vector<ActionCallRequestKey>{{id(2), 1}}));
  EXPECT_TRUE((*r)[3].locked.empty());
  EXPECT_TRUE((*r)[3].held_elsewhere.empty());
}

TEST_F(RequestTest, RenewalByOwnerOnlyAndItsStatuses) {
  std::vector<ActionCallRequestItem> items{item(1, 1, 1, {1}), item(1, 2, 2, {2}),
                                           item(1, 3, 3, {3})};
  ASSERT_TRUE(backend().record_action_call_requests(items, owner, in(15s)).has_value());
  // Key 2 completes (the trigger deletes its request); key 3 lapses and another node takes it.
  std::vector<CompletionRecord> done{{{id(1), 2}, 2, {0xc0}}};
  ASSERT_TRUE(backend().record_completions(done).has_value());
  exec(
      "UPDATE action_call_requests SET lock_expires_at = NOW() - interval '1 ms' "
      "WHERE promise_state_id = 3");
  std::vector<InstanceId> vm{id(1)};
  auto stolen = backend().lock_action_call_requests(vm, other, in(15s));
  ASSERT_TRUE(stolen.has_value());
  // Just key 3 changes hands: key 1 is still under its owner's live lock and key 2 has no row any
  // more.
  ASSERT_EQ((*stolen)[0].locked.size(), 1u);

  // The last key was never recorded. It gets the same status as the completed one, since neither
  // has a row.
  std::vector<ActionCallRequestKey> keys{{id(1), 1}, {id(1), 2}, {id(1), 3}, {id(9), 9}};
  auto renewed = backend().renew_action_call_request_locks(keys, owner, in(60s));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  // Results need not follow the order of the keys, so they are looked up by key; the size check
  // guards against missing or repeated ones.
  std::map<ActionCallRequestKey, RenewalStatus> by_key;
  for (const auto& r : *renewed) by_key[r.key] = r.status;
  EXPECT_EQ(renewed->size(), 4u);
  EXPECT_EQ(by_key[(ActionCallRequestKey{id(1), 1})], RenewalStatus::renewed);
  EXPECT_EQ(by_key[(ActionCallRequestKey{id(1), 2})], RenewalStatus::gone);
  EXPECT_EQ(by_key[(ActionCallRequestKey{id(1), 3})], RenewalStatus::held_elsewhere);
  EXPECT_EQ(by_key[(ActionCallRequestKey{id(9), 9})], RenewalStatus::gone);
  // The key held elsewhere came from the verification, after the first statement's rows.
  EXPECT_EQ(renewed->back(), (RenewalResult{{id(1), 3}, RenewalStatus::held_elsewhere}));
  EXPECT_EQ(scalar("SELECT locked_by FROM action_call_requests WHERE promise_state_id = 3"),
            other.to_string());
  // More than 50 s left can only come from the 60 s renewal, as the recording gave 15 s.
  EXPECT_EQ(scalar("SELECT lock_expires_at > NOW() + interval '50 s' FROM action_call_requests "
                   "WHERE promise_state_id = 1"),
            "true");
  // One verification covers all the keys that were not renewed, rather than one for each.
  EXPECT_EQ(queries("select:action_call_requests_verify"), 1u);
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
