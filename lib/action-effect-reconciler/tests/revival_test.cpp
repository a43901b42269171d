#include "fakes.hpp"
#include "pg_support.hpp"

#include <trelvon/action_effect_reconciler/adoption.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/action_effect_reconciler/reconciling_factory.hpp>

#include <gtest/gtest.h>

#include <set>

namespace trelvon::action_effect_reconciler {
namespace {

using namespace testing;
using pinning_testing::LogCapture;
using vm_value::ReadyValue;
using namespace std::chrono_literals;

// The wrapped factory: records which instances it revived, how many calls were delivered by
// then and what it was given to revive them from; `finished` answers 2.
struct InnerError {
  std::string message() const { return "no snapshot"; }
  std::string debug() const { return "NotFound"; }
};
struct FakeInner {
  std::shared_ptr<RequesterLog> requests;
  std::shared_ptr<std::vector<std::pair<InstanceId, std::size_t>>> revived;
  bool fail = false;
  std::shared_ptr<std::vector<std::optional<backend_postgres::ReviveData>>> reads;
  tl::expected<int, InnerError> revive(const InstanceId& vm,
                                       std::optional<backend_postgres::ReviveData> read) {
    if (fail) return tl::unexpected(InnerError{});
    revived->emplace_back(vm, requests->accepted.size());
    reads->push_back(std::move(read));
    return 1;
  }
  tl::expected<int, InnerError> finished(const InstanceId&) { return 2; }
};

class RevivalTest : public RequestPgTest {
 protected:
  struct RequesterFor {
    std::shared_ptr<RequesterLog> log;
    ScriptedRequester operator()(const InstanceId& vm) const { return ScriptedRequester{vm, log}; }
  };
  using Factory = reconciling_factory::ReconcilingFactory<FakeInner, RequesterFor>;

  RevivalTest() : locks(task_kit::unbounded_queue<HeldLock>()) {}

  lock_batcher::Submit lock_submit(const ids::NodeId& owner) {
    auto flush = std::make_shared<lock_batcher::Flush>(backend(), owner, std::chrono::seconds(15));
    return [flush](ids::InstanceId id) { return (*flush)(std::span(&id, 1))[0]; };
  }
  Factory factory(bool inner_fails = false) {
    return Factory(FakeInner{requests, revived, inner_fails, reads}, codec, lock_submit(node),
                   RequesterFor{requests}, locks.tx, adoption, ledger, stop, fences);
  }
  // Request rows whose payload is a real encoded call, as `owner` records them.
  void add_calls(const InstanceId& vm, std::vector<std::uint64_t> promises,
                 const ids::NodeId& owner) {
    std::vector<backend_postgres::ActionCallRequestItem> items;
    for (std::uint64_t p : promises) {
      backend_postgres::Bytes blob;
      ASSERT_TRUE(
          codec
              .encode(blob, payload_of("act", {ReadyValue::from_int(static_cast<std::int64_t>(p))}))
              .has_value());
      items.push_back({{vm, p}, p + 100, blob});
    }
    ASSERT_TRUE(backend()
                    .record_action_call_requests(
                        items, owner,
                        utc_plus(backend_postgres::UtcMicros::now(), std::chrono::seconds(15)))
                    .has_value());
  }
  std::vector<std::uint64_t> delivered_promises() {
    std::vector<std::uint64_t> out;
    for (const auto& [vm, r] : requests->accepted) out.push_back(r.metadata.promise_state_id);
    return out;
  }

  ids::NodeId node = ids::NodeId::new_uuid_v4();
  ids::NodeId dead = ids::NodeId::new_uuid_v4();
  vm_codec_msgpack::MsgPackCodec codec;
  std::shared_ptr<RequesterLog> requests = std::make_shared<RequesterLog>();
  std::shared_ptr<std::vector<std::pair<InstanceId, std::size_t>>> revived =
      std::make_shared<std::vector<std::pair<InstanceId, std::size_t>>>();
  std::shared_ptr<std::vector<std::optional<backend_postgres::ReviveData>>> reads =
      std::make_shared<std::vector<std::optional<backend_postgres::ReviveData>>>();
  std::shared_ptr<AdoptionList> adoption = std::make_shared<AdoptionList>();
  std::shared_ptr<DeliveryLedger> ledger = std::make_shared<DeliveryLedger>();
  task_kit::QueuePair<HeldLock> locks;
  task_kit::CancellationToken stop;
  std::shared_ptr<InstanceFences> fences = std::make_shared<InstanceFences>();
};

TEST_F(RevivalTest, LapsedRequestsAreLockedDeliveredAndTrackedBeforeTheVmIsRevived) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2}, dead);
  lapse(vm);
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{1, 2}));
  for (const auto& [id, r] : requests->accepted) {
    EXPECT_EQ(id, vm);
    EXPECT_EQ(r.metadata.effect_number, r.metadata.promise_state_id + 100);
    EXPECT_EQ(r.arguments, (std::vector<ReadyValue>{ReadyValue::from_int(
                               static_cast<std::int64_t>(r.metadata.promise_state_id))}));
  }
  ASSERT_EQ(revived->size(), 1u);
  EXPECT_EQ((*revived)[0].second, 2u) << "delivered before the VM was revived";
  auto a = locks.rx.try_recv();
  auto b = locks.rx.try_recv();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->issued_at, b->issued_at) << "both tracked with the lock batch's instant";
  EXPECT_EQ(locked_by(vm, 1), node.to_string());
  EXPECT_FALSE(adoption->contains(vm));
}

TEST_F(RevivalTest, AnInstanceWithoutRequestsIsRevivedFromTheSnapshotItsLockBatchRead) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  const InstanceId none = InstanceId::new_uuid_v4();
  exec("INSERT INTO vm_runtime_snapshots (vm_id, executable_id, snapshot) VALUES ('" +
       vm.to_string() + "', '" + vm.to_string() + "', '\\x0a0b')");
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  ASSERT_TRUE(f.produce(none).has_value());
  EXPECT_TRUE(requests->accepted.empty());
  EXPECT_EQ(revived->size(), 2u);
  ASSERT_EQ(reads->size(), 2u);
  ASSERT_TRUE((*reads)[0].has_value());
  EXPECT_EQ((*reads)[0]->snapshot, (backend_postgres::Bytes{0x0a, 0x0b}));
  EXPECT_FALSE((*reads)[1].has_value()) << "no snapshot stored: nothing read";
}

// A stored outcome is found before anything of the instance is locked or delivered (storing it
// removed the instance's rows, whoever held them), and the inner factory revives it as
// finished.
TEST_F(RevivalTest, AnInstanceWithAStoredOutcomeIsFinishedWithoutItsRequestsLockedOrDelivered) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2}, dead);
  lapse(vm);
  const backend_postgres::OutcomeItem outcome{
      vm, backend_postgres::Outcome{backend_postgres::Outcome::Kind::value, {0xc0}}};
  ASSERT_TRUE(backend().record_outcomes(std::span(&outcome, 1)).has_value());
  auto f = factory();
  auto r = f.produce(vm);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);
  EXPECT_TRUE(requests->accepted.empty());
  EXPECT_TRUE(revived->empty());
  EXPECT_EQ(locked_by(vm, 1), "gone");
  EXPECT_FALSE(locks.rx.try_recv().has_value());
  EXPECT_FALSE(adoption->contains(vm));
}

TEST_F(RevivalTest, RowsHeldByALiveOwnerAreLeftAloneAndTheInstanceIsListedForAdoption) {
  LogCapture logs;
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2}, dead);
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  EXPECT_TRUE(requests->accepted.empty());
  EXPECT_EQ(revived->size(), 1u);
  EXPECT_EQ(
      logs.count({"requests held by another live owner; leaving them alone", "held_elsewhere=2"}),
      1u);
  EXPECT_TRUE(adoption->contains(vm));
}

TEST_F(RevivalTest, ACorruptPayloadFailsTheRevivalAndAnInnerFailureIsReportedAsInner) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_requests(vm, {1}, dead);  // the payload is one byte, not a call
  lapse(vm);
  auto f = factory();
  auto r = f.produce(vm);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug().rfind("Reconcile(Decode(", 0), 0u) << r.error().debug();
  EXPECT_TRUE(revived->empty());
  EXPECT_TRUE(adoption->contains(vm)) << "its locked but undelivered rows are adopted later";

  const InstanceId other = InstanceId::new_uuid_v4();
  auto failing = factory(true);
  auto inner = failing.produce(other);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "reviving the instance failed: no snapshot");
}

TEST_F(RevivalTest, AFailingLockStatementFailsEveryInstanceOfItsBatchAfterOneWarning) {
  LogCapture logs;
  exec("ALTER TABLE action_call_requests RENAME TO action_call_requests_away");
  lock_batcher::Flush flush(backend(), node, std::chrono::seconds(15));
  const std::vector<InstanceId> batch{InstanceId::new_uuid_v4(), InstanceId::new_uuid_v4()};
  auto replies = flush(batch);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), lock_batcher::LockError::NotTaken);
  }
  EXPECT_EQ(logs.count("locking a request batch failed"), 1u);
}

// The owner of an instance's requests dies with actions in flight; another node revives the
// instance while those locks are still live. Once they lapse, the adoption round takes the
// requests over, delivers and tracks them, and the instance's completions finish it.
TEST_F(RevivalTest, AdoptionTakesOverRequestsOfACrashedOwnerOnceTheirLocksLapse) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2}, dead);
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  ASSERT_TRUE(requests->accepted.empty());

  bool cached = true;
  Adopter<RequesterFor> adopter(
      adoption, lock_batcher::Flush(backend(), node, 15s, lock_batcher::Read::locks),
      [&](const InstanceId&) { return cached; }, RequesterFor{requests}, codec, ledger, stop);
  EXPECT_TRUE(adopter.pass().empty()) << "live locks are never stolen";
  EXPECT_TRUE(adoption->contains(vm));

  lapse(vm);  // the dead owner never renews
  auto taken = adopter.pass();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(locked_by(vm, 1), node.to_string());
  EXPECT_FALSE(adoption->contains(vm)) << "nothing outstanding any more";

  std::vector<backend_postgres::CompletionRecord> done;
  for (const auto& [id, r] : requests->accepted) {
    done.push_back({{id, r.metadata.promise_state_id}, r.metadata.effect_number, {0x90}});
  }
  ASSERT_TRUE(backend().record_completions(done).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests"), "0");
}

// A call this node recorded but could not hand over (its dispatch queue was closed) is
// delivered by the next adoption round while the VM is here, without waiting for its own lock
// to lapse; a call still in flight is not delivered a second time.
TEST_F(RevivalTest, AdoptionDeliversOwnUndeliveredRowsAndSkipsTheOnesInFlight) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2}, node);
  ASSERT_TRUE(ledger->claim({vm, 2}));  // delivered, its lock tracked
  adoption->add(vm);
  bool cached = true;
  Adopter<RequesterFor> adopter(
      adoption, lock_batcher::Flush(backend(), node, 15s, lock_batcher::Read::locks),
      [&](const InstanceId&) { return cached; }, RequesterFor{requests}, codec, ledger, stop);
  EXPECT_EQ(adopter.pass().size(), 1u);
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(ledger->contains({vm, 1}));
  EXPECT_FALSE(adoption->contains(vm)) << "nothing stranded any more";

  const InstanceId gone = InstanceId::new_uuid_v4();
  adoption->add(gone);
  cached = false;
  EXPECT_TRUE(adopter.pass().empty());
  EXPECT_FALSE(adoption->contains(gone)) << "a VM no longer here is dropped";
}

// Every row an adoption round locks is one it delivers in that round: the rows a dispatch of
// this node claims (in flight, or being recorded again by the instance's own replay) are left
// alone by its statement, so they are not locked to lapse undelivered and the statement's bytes
// go to the rows it can deliver. Once such a claim goes (the replay found its row), the next round
// takes the row. Rows of 100 bytes under a 250-byte bound: two per statement.
TEST_F(RevivalTest, AnAdoptionRoundLocksOnlyRowsItDeliversAndLeavesClaimedOnesAlone) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  std::vector<backend_postgres::ActionCallRequestItem> items;
  for (std::uint64_t p = 1; p <= 5; ++p) {
    backend_postgres::Bytes blob;
    ASSERT_TRUE(
        codec
            .encode(blob, payload_of("act", {ReadyValue::from_string(std::string(80, 'x')),
                                             ReadyValue::from_int(static_cast<std::int64_t>(p))}))
            .has_value());
    items.push_back({{vm, p}, p + 100, blob});
  }
  ASSERT_TRUE(backend()
                  .record_action_call_requests(items, dead,
                                               utc_plus(backend_postgres::UtcMicros::now(), 15s))
                  .has_value());
  lapse(vm);  // the dead owner never renews
  // Being recorded again by the replay of the revived VM, and in flight here.
  ASSERT_TRUE(ledger->claim({vm, 1}));
  ASSERT_TRUE(ledger->claim({vm, 2}));
  adoption->add(vm);
  const auto bytes = std::stoul(scalar(
      fmt::format("SELECT max(octet_length(request)) FROM action_call_requests WHERE vm_id = "
                  "'{}'::uuid",
                  vm.to_string())));
  const auto lock_many = [&](std::span<const InstanceId> ids) {
    std::vector<lock_batcher::Reply> replies;
    auto locked = backend().lock_action_call_requests(
        ids, node, utc_plus(backend_postgres::UtcMicros::now(), 15s), 2 * bytes + bytes / 2,
        ledger->claimed_of(ids));
    EXPECT_TRUE(locked.has_value());
    for (auto& outcome : *locked) {
      backend_postgres::RevivalRead read{outcome.vm_id, false, std::nullopt, std::nullopt};
      replies.push_back(lock_batcher::Locked{std::move(read), std::move(outcome),
                                             task_kit::system_clock().now()});
    }
    return replies;
  };
  Adopter<RequesterFor> adopter(
      adoption, lock_many, [](const InstanceId&) { return true; }, RequesterFor{requests}, codec,
      ledger, stop);
  EXPECT_EQ(adopter.pass().size(), 2u);
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{3, 4}));
  for (std::uint64_t p : {1, 2}) {
    EXPECT_EQ(locked_by(vm, p), dead.to_string()) << "a claimed row is left alone: " << p;
  }
  for (std::uint64_t p : {3, 4}) EXPECT_EQ(locked_by(vm, p), node.to_string()) << p;
  EXPECT_TRUE(adoption->contains(vm));

  ledger->release({vm, 1});  // the replay found its row recorded: no dispatch of it here
  EXPECT_EQ(adopter.pass().size(), 2u);
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{3, 4, 1, 5}));
  EXPECT_EQ(locked_by(vm, 2), dead.to_string());
  EXPECT_TRUE(adoption->contains(vm)) << "row 2 is not this node's yet";

  // The lock batcher's flush leaves the claimed rows alone the same way.
  lapse(vm);
  lock_batcher::Flush flush(backend(), node, 15s, lock_batcher::Read::locks,
                            task_kit::system_clock(), nullptr, ledger);
  const auto replies = flush(std::span(&vm, 1));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].has_value());
  EXPECT_TRUE(replies[0]->outcome.locked.empty()) << "every row not claimed is taken already";
  EXPECT_EQ(replies[0]->outcome.held_elsewhere, (std::vector<ActionCallRequestKey>{{vm, 2}}));
  EXPECT_EQ(locked_by(vm, 2), dead.to_string());
}

// A revival takes over this node's own rows that no live dispatch claims (its driver stopped
// after recording them), waits for room while the dispatch queue is full, and leaves the calls
// still in flight alone.
TEST_F(RevivalTest, RevivalDeliversOwnStrandedRowsWaitingForRoomInTheQueue) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2, 3}, node);
  ASSERT_TRUE(ledger->claim({vm, 2}));
  requests->refusals = {RequesterError::Kind::full, RequesterError::Kind::full};
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(requests->calls, 4) << "the first hand-off was refused twice for a full queue";
  ASSERT_EQ(revived->size(), 1u);
  EXPECT_EQ((*revived)[0].second, 2u);
  for (std::uint64_t p : {1, 2, 3}) EXPECT_TRUE(ledger->contains({vm, p})) << p;
  EXPECT_TRUE(locks.rx.try_recv().has_value());
  EXPECT_TRUE(locks.rx.try_recv().has_value());
  EXPECT_FALSE(locks.rx.try_recv().has_value()) << "the call in flight is tracked already";

  // A closed queue fails the revival; the undelivered row is released for the next one.
  const InstanceId other = InstanceId::new_uuid_v4();
  add_calls(other, {1}, node);
  requests->refusals = {RequesterError::Kind::full, RequesterError::Kind::closed};
  auto failed = f.produce(other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "reconciling the instance's requests failed: delivering a request failed: dispatch "
            "queue closed");
  EXPECT_FALSE(ledger->contains({other, 1}));
  EXPECT_TRUE(adoption->contains(other));
  ASSERT_TRUE(f.produce(other).has_value());
  EXPECT_TRUE(ledger->contains({other, 1}));
}

// Every row a revival takes has its lock tracked before the first hand-off, so its lock is
// renewed while the hand-offs wait for room; a row whose lock renewal found it gone meanwhile
// (its completion recorded elsewhere) is not handed over.
TEST_F(RevivalTest, EveryLockIsTrackedBeforeTheFirstHandOffAndARowGoneMeanwhileIsSkipped) {
  const InstanceId vm = InstanceId::new_uuid_v4();
  add_calls(vm, {1, 2, 3}, node);
  std::size_t tracked_at_first_refusal = 0;
  requests->refusals = {RequesterError::Kind::full, RequesterError::Kind::full};
  requests->on_refusal = [&] {
    if (tracked_at_first_refusal == 0) tracked_at_first_refusal = locks.rx.len();
    ledger->release({vm, 2});
  };
  auto f = factory();
  ASSERT_TRUE(f.produce(vm).has_value());
  EXPECT_EQ(tracked_at_first_refusal, 3u);
  EXPECT_EQ(delivered_promises(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_FALSE(ledger->contains({vm, 2}));
  EXPECT_EQ(revived->size(), 1u);
}

// The instance's fence ends its revival's wait for room, and a revival of a fenced instance
// locks and delivers nothing; the rows are left for adoption, their claims released.
TEST_F(RevivalTest, TheInstancesFenceEndsItsRevivalsHandOffs) {
  struct Case {
    const char* name;
    bool fenced_before;  // else: fenced while the first hand-off waits for room
    std::size_t tracked;
    const char* locked_by;  // "node" or "dead"
  };
  const Case cases[] = {
      {"fenced while waiting for room", false, 2, "node"},
      {"fenced before the revival", true, 0, "dead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceId vm = InstanceId::new_uuid_v4();
    add_calls(vm, {1, 2}, dead);
    lapse(vm);
    const task_kit::CancellationToken fence;
    const auto entered = fences->enter(vm, fence);
    requests->accepted.clear();
    requests->refusals = {RequesterError::Kind::full, RequesterError::Kind::full};
    requests->on_refusal = [fence] { fence.cancel(); };
    if (c.fenced_before) fence.cancel();
    while (locks.rx.try_recv()) {
    }
    auto f = factory();
    auto r = f.produce(vm);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "reconciling the instance's requests failed: delivering a request failed: "
              "abandoned: Stopped");
    EXPECT_TRUE(requests->accepted.empty());
    EXPECT_EQ(locks.rx.len(), c.tracked);
    EXPECT_FALSE(ledger->contains({vm, 1}));
    EXPECT_FALSE(ledger->contains({vm, 2}));
    EXPECT_EQ(locked_by(vm, 1),
              std::string(c.locked_by) == "node" ? node.to_string() : dead.to_string());
    EXPECT_EQ(adoption->contains(vm), !c.fenced_before);
  }
  EXPECT_TRUE(revived->empty());
}

}  // namespace
}  // namespace trelvon::action_effect_reconciler
