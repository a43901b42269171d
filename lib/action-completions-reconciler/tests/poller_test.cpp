#include "support.hpp"

#include <trelvon/action_completions_reconciler/acker.hpp>
#include <trelvon/action_completions_reconciler/poller.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace trelvon::action_completions_reconciler {
namespace {

using namespace testing;
using action_runtime_core::ActionCallStage;
using pinning_testing::LogCapture;
using Ids = std::vector<std::uint64_t>;

struct ConcurrentCase;

class PollerTest : public pinning_testing::PinningPgTest {
 protected:
  void run_concurrent_rounds(const ConcurrentCase& c);
  void record(const std::vector<Completion>& completions) {
    auto records = writer::encode_batch(codec, completions);
    ASSERT_TRUE(backend().record_completions(records).has_value());
  }
  // Two stored results of `vm`: call 1's does not decode, call 2's is the value 9.
  void record_undecodable_then_value(const ids::InstanceId& vm) {
    exec(
        fmt::format("INSERT INTO action_call_completions (vm_id, promise_state_id, effect_number, "
                    "execution_result) VALUES ('{}'::uuid, 1, 1, '\\xc1')",
                    vm.to_string()));
    record({value_completion(vm, 2, 2, 9)});
  }
  vm_codec_msgpack::MsgPackCodec codec;
};

TEST_F(PollerTest, WithoutDemandNoQueryRuns) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  auto handle = reg.registrar.subscribe(ids::InstanceId::new_uuid_v4());
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  auto polled = poller::poll_once(reg.driver, backend(), codec);
  ASSERT_TRUE(polled.has_value()) << "a query would have failed";
  EXPECT_FALSE(*polled);
}

// VMs wait for results recorded later; each gets exactly its own, and the poller ends once every
// subscription and registrar is gone.
TEST_F(PollerTest, WaitingVmsReceiveTheirCompletionsOnceRecordedAndThePollerEndsOnClosing) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  constexpr int vms = 8;
  std::vector<ids::InstanceId> ids;
  std::vector<std::optional<SettlementsHandle>> handles;
  for (int i = 0; i < vms; ++i) {
    ids.push_back(ids::InstanceId::new_uuid_v4());
    handles.emplace_back(reg.registrar.subscribe(ids.back()));
  }
  { auto registrar = std::move(reg.registrar); }
  tl::expected<void, poller::Error> poller_end;
  auto poller = task_kit::Thread::spawn({"poller"}, [&, driver = std::move(reg.driver)]() mutable {
    poller_end = poller::run(std::move(driver), backend(), codec);
  });
  ASSERT_TRUE(poller.has_value());
  task_kit::JoinSet<std::optional<std::int64_t>> waiters;
  for (int i = 0; i < vms; ++i) {
    ASSERT_TRUE(waiters
                    .spawn({"vm"},
                           [&, i]() -> std::optional<std::int64_t> {
                             auto got = handles[i]->wait(Ids{1, 2}, task_kit::CancellationToken{});
                             if (!got || got->size() != 1) return std::nullopt;
                             const auto& r = (*got)[0];
                             const auto* o = std::get_if<0>(&r.outcome.result);
                             if (o == nullptr || r.promise_state_id != 2) return std::nullopt;
                             return std::get<0>(o->outcome).as_int();
                           })
                    .has_value());
  }
  std::vector<Completion> completions;
  for (int i = 0; i < vms; ++i) completions.push_back(value_completion(ids[i], 2, 5, 100 + i));
  record(completions);
  std::set<std::int64_t> got;
  while (auto r = waiters.join_next()) {
    ASSERT_TRUE(r->has_value());
    ASSERT_TRUE(r->value().has_value());
    got.insert(*r->value());
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(vms));
  handles.clear();
  poller->join();
  EXPECT_TRUE(poller_end.has_value());
}

// A VM that waits only for a call it dispatched itself signals nothing, and nothing else runs:
// a result recorded by someone other than this node's writer still reaches it, from the full
// pass that comes within `repoll` of an idle poller.
TEST_F(PollerTest, AnUnsignalledWaitFindsAResultRecordedElsewhereWhileNothingElseRuns) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::optional<SettlementsHandle> handle(reg.registrar.subscribe(vm));
  { auto registrar = std::move(reg.registrar); }
  tl::expected<void, poller::Error> poller_end;
  auto poller = task_kit::Thread::spawn({"poller"}, [&, driver = std::move(reg.driver)]() mutable {
    poller_end = poller::run(std::move(driver), backend(), codec);
  });
  ASSERT_TRUE(poller.has_value());
  // Let the poller find no demand and go idle before the wait begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Ids waiting{3};
  auto first = handle->examine(waiting, waiting);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  record({value_completion(vm, 3, 7, 42)});
  std::optional<std::vector<BufferedCompletion>> got;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!got && std::chrono::steady_clock::now() < bound) {
    (void)handle->entry_notify().wait(task_kit::CancellationToken{},
                                      task_kit::Deadline::after(std::chrono::seconds(1)));
    auto again = handle->examine(waiting, waiting);
    if (again && *again) got = std::move(**again);
  }
  // The subscription's end closes the registry and ends the poller, whatever the outcome.
  handle.reset();
  poller->join();
  EXPECT_TRUE(poller_end.has_value());
  ASSERT_TRUE(got.has_value()) << "the recorded result never reached the waiting VM";
  ASSERT_EQ(got->size(), 1u);
  const auto* outcome = std::get_if<0>(&(*got)[0].outcome.result);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(std::get<0>(outcome->outcome).as_int(), 42);
}

TEST_F(PollerTest, AnUndecodableStoredResultSettlesThatCallAsLostAndThePollerGoesOn) {
  LogCapture logs;
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  auto handle = reg.registrar.subscribe(vm);
  record_undecodable_then_value(vm);
  auto first = handle.examine(Ids{1, 2});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(poller::poll_once(reg.driver, backend(), codec).value());
  auto got = handle.examine(Ids{1, 2});
  ASSERT_TRUE(got.has_value() && got->has_value());
  ASSERT_EQ((*got)->size(), 2u);
  for (const BufferedCompletion& c : **got) {
    SCOPED_TRACE(c.promise_state_id);
    if (c.promise_state_id == 1) {
      EXPECT_EQ(c.outcome.result.index(), 1u);
      EXPECT_EQ(std::get<1>(c.outcome.result).stage, ActionCallStage::Unknown);
    } else {
      EXPECT_EQ(c.outcome.result.index(), 0u);
    }
  }
  EXPECT_EQ(logs.count({"undecodable stored action-call execution result; settling the call as "
                        "lost",
                        "promise_state_id: 1"}),
            1u);
  EXPECT_FALSE(reg.driver.collect_demand().has_value()) << "the poison row is not demanded again";
}

// Each completion a pass finds is told to `found` before its VM can take it (the node ends its
// call's dispatches there first), the undecodable one included; keys not recorded are not.
TEST_F(PollerTest, EachCompletionFoundIsToldBeforeItsVmTakesIt) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  auto handle = reg.registrar.subscribe(vm);
  record_undecodable_then_value(vm);
  ASSERT_TRUE(handle.examine(Ids{1, 2, 3}).has_value());
  std::set<std::uint64_t> taken;  // what the VM took (examining takes what is ready)
  const auto take = [&] {
    if (auto ready = handle.examine(Ids{1, 2, 3}); ready.has_value() && ready->has_value()) {
      for (const BufferedCompletion& c : **ready) taken.insert(c.promise_state_id);
    }
  };
  std::vector<std::pair<std::uint64_t, bool>> told;  // key, its VM could take it by then
  const poller::Found found = [&](const CompletionKey& key) {
    EXPECT_EQ(key.vm_id, vm);
    take();
    told.emplace_back(key.promise_state_id, taken.count(key.promise_state_id) != 0);
  };
  ASSERT_TRUE(poller::poll_once(reg.driver, backend(), codec, poller::Demand::all, found).value());
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::pair<std::uint64_t, bool>>{{1, false}, {2, false}}));
  take();
  EXPECT_EQ(taken, (std::set<std::uint64_t>{1, 2}));
}

TEST_F(PollerTest, APollFailureEndsThePollerWithItsError) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  auto handle = reg.registrar.subscribe(ids::InstanceId::new_uuid_v4());
  (void)handle.examine(Ids{1});
  exec("ALTER TABLE action_call_completions RENAME TO action_call_completions_away");
  auto ended = poller::run(std::move(reg.driver), backend(), codec);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().message().rfind("polling completions: database error: ", 0), 0u)
      << ended.error().message();
  auto gone = handle.wait(Ids{1}, task_kit::CancellationToken{});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), promise_settlement_demand_registry::WaitError::poller_gone);
}

// The row is deleted only when the VM acknowledges (after its snapshot is stored).
TEST_F(PollerTest, TheAckerDeletesARowOnlyOnceItsSettlementIsAcknowledged) {
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  { auto sender = std::move(tx); }
  const auto vm = ids::InstanceId::new_uuid_v4();
  std::optional<SettlementsHandle> handle(reg.registrar.subscribe(vm));
  record({value_completion(vm, 1, 1, 1), value_completion(vm, 2, 2, 2)});
  (void)handle->examine(Ids{1, 2});
  ASSERT_TRUE(poller::poll_once(reg.driver, backend(), codec).value());
  auto got = handle->examine(Ids{1, 2});
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions"), "2")
      << "delivery alone deletes nothing";
  handle->ack(1).acknowledge_promise_settlement();
  handle.reset();
  { auto registrar = std::move(reg.registrar); }
  { auto driver = std::move(reg.driver); }
  acker::run(rx, backend(), task_kit::CancellationToken{}, std::chrono::seconds(1));
  EXPECT_EQ(scalar("SELECT string_agg(promise_state_id::text, ',') FROM action_call_completions"),
            "2");
}

}  // namespace
}  // namespace trelvon::action_completions_reconciler

namespace trelvon::action_completions_reconciler {
namespace {

using namespace testing;
using Ids = std::vector<std::uint64_t>;

// Many VMs wait round after round while the writer records their results concurrently; every
// VM receives every result (a lost wake-up hangs a VM and fails the join below), and the rows
// are deleted only by the acknowledgements each VM gives after taking its settlement. Rows the
// writer records reach the VMs through its request for a full pass alone, or through its
// hand-out alone (no repoll within the test's time); rows recorded without either, as another
// node's writer does, through the repoll's full passes.
enum class AfterRecording { signal, hand_out, nothing };
struct ConcurrentCase {
  const char* name;
  AfterRecording writer;
  task_kit::Duration repoll;
};

TEST_F(PollerTest, NoLostWakeUpUnderConcurrentDemandAndSettlement) {
  const ConcurrentCase cases[] = {
      {"the writer asks for a full pass", AfterRecording::signal, std::chrono::hours(1)},
      {"this node's writer hands its results out", AfterRecording::hand_out, std::chrono::hours(1)},
      {"rows recorded without a signal", AfterRecording::nothing, poller::Options{}.repoll},
  };
  for (const ConcurrentCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_concurrent_rounds(c);
    if (HasFatalFailure()) return;
  }
}

void PollerTest::run_concurrent_rounds(const ConcurrentCase& c) {
  constexpr int vms = 24;
  constexpr std::uint64_t rounds = 15;
  auto [ack_tx, ack_rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(ack_tx);
  { auto sender = std::move(ack_tx); }
  auto [done_tx, done_rx] = task_kit::unbounded_queue<Completion>();

  std::vector<ids::InstanceId> ids;
  for (int i = 0; i < vms; ++i) ids.push_back(ids::InstanceId::new_uuid_v4());
  writer::Options writer_options;
  switch (c.writer) {
    case AfterRecording::signal:
      writer_options.on_recorded = [wake = reg.driver.full_waker()](auto) { wake(); };
      break;
    case AfterRecording::hand_out:
      writer_options.on_recorded = [deliver = reg.driver.deliverer(), this](
                                       std::span<const backend_postgres::CompletionRecord> rows) {
        poller::deliver_recorded(deliver, codec, rows);
      };
      break;
    case AfterRecording::nothing:
      break;
  }
  tl::expected<void, poller::Error> poller_end;
  auto poller = task_kit::Thread::spawn({"poller"}, [&, driver = std::move(reg.driver)]() mutable {
    poller_end = poller::run(std::move(driver), backend(), codec, poller::Options{c.repoll});
  });
  ASSERT_TRUE(poller.has_value());
  auto acker_thread = task_kit::Thread::spawn({"acker"}, [&, rx = std::move(ack_rx)]() mutable {
    acker::run(rx, backend(), task_kit::CancellationToken{}, std::chrono::seconds(1));
  });
  ASSERT_TRUE(acker_thread.has_value());

  // The "worker pool": answers each call as soon as the VM issued it.
  struct Provider {
    task_kit::Receiver<Completion> rx;
    using Error = ScriptedProvider::Error;
    ScriptedProvider::Batch wait_for_completions(const task_kit::CancellationToken&) {
      auto first = rx.recv();
      if (!first)
        return tl::unexpected(ScriptedProvider::WaitError{ScriptedProvider::WaitError::Ended{}});
      std::vector<Completion> out{std::move(*first)};
      while (auto more = rx.try_recv()) out.push_back(std::move(*more));
      return out;
    }
  } provider{std::move(done_rx)};
  tl::expected<void, writer::Error> writer_end;
  auto writer_thread =
      task_kit::Thread::spawn({"writer"}, [&, options = std::move(writer_options)]() mutable {
        // The waker goes with the writer: it holds the registry's state and with it the
        // acknowledgement queue's sender, which must be gone for the acker to end.
        writer_end = writer::run(provider, backend(), codec, std::move(options));
      });
  ASSERT_TRUE(writer_thread.has_value());

  std::atomic<int> wrong = 0;
  {
    task_kit::JoinSet<void> set;
    for (int i = 0; i < vms; ++i) {
      ASSERT_TRUE(
          set.spawn(
                 {"vm"},
                 [&, i, tx = done_tx,
                  handle = std::make_shared<SettlementsHandle>(reg.registrar.subscribe(ids[i]))]() {
                   for (std::uint64_t p = 1; p <= rounds; ++p) {
                     (void)tx.try_send(value_completion(ids[i], p, p, static_cast<int>(p)));
                     auto got = handle->wait(Ids{p}, task_kit::CancellationToken{});
                     if (!got || got->size() != 1 || (*got)[0].promise_state_id != p) {
                       ++wrong;
                       return;
                     }
                     handle->ack(p).acknowledge_promise_settlement();
                   }
                 })
              .has_value());
    }
    { auto sender = std::move(done_tx); }
    while (set.join_next()) {
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  { auto registrar = std::move(reg.registrar); }
  writer_thread->join();
  poller->join();
  acker_thread->join();
  EXPECT_TRUE(writer_end.has_value());
  EXPECT_TRUE(poller_end.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM action_call_completions"), "0")
      << "every settled row is deleted once acknowledged";
}

}  // namespace
}  // namespace trelvon::action_completions_reconciler
