#include "support.hpp"

#include <trelvon/action_completions_reconciler/acker.hpp>
#include <trelvon/action_completions_reconciler/poller.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace trelvon::action_completions_reconciler {
namespace {

using namespace testing;
using action_runtime_core::ActionCallStage;
using pinning_testing::LogCapture;
using Ids = std::vector<std::uint64_t>;

class PollerTest : public pinning_testing::PinningPgTest {
 protected:
  void record(const std::vector<Completion>& completions) {
    auto records = writer::encode_batch(codec, completions);
    ASSERT_TRUE(backend().record_completions(records).has_value());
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

TEST_F(PollerTest, AnUndecodableStoredResultSettlesThatCallAsLostAndThePollerGoesOn) {
  LogCapture logs;
  auto [tx, rx] = task_kit::unbounded_queue<CompletionKey>();
  auto reg = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(tx);
  const auto vm = ids::InstanceId::new_uuid_v4();
  auto handle = reg.registrar.subscribe(vm);
  exec(
      fmt::format("INSERT INTO action_call_completions (vm_id, promise_state_id, effect_number, "
                  "execution_result) VALUES ('{}'::uuid, 1, 1, '\\xc1')",
                  vm.to_string()));
  record({value_completion(vm, 2, 2, 9)});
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
