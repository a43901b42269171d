// The instance's settlement wait as the node wires it: the lock renewal that notes the calls the
// handler dispatched, and the settler that leaves their completions to the completions writer
// instead of asking the completions poller.
#include "action_path.hpp"

#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <optional>

namespace trelvon::node {
namespace {

using namespace std::chrono_literals;
using action_completions_reconciler::BufferedCompletion;
using action_runtime_core::ActionCallOutcome;
using backend_postgres::CompletionKey;
using backend_postgres::SleepKey;
using vm_value::ReadyValue;

struct CountingRenewal final : fullset_effect_handler::LockRenewal {
  std::vector<std::uint64_t> tracked;
  void track_for_renewal(fullset_effect_handler::HeldLock lock) override {
    tracked.push_back(lock.promise_state_id);
  }
};

// One instance's subscriptions to both sources, its promise notes and its settler.
struct Instance {
  task_kit::QueuePair<CompletionKey> completion_acks = task_kit::unbounded_queue<CompletionKey>();
  task_kit::QueuePair<SleepKey> sleep_acks = task_kit::unbounded_queue<SleepKey>();
  promise_settlement_demand_registry::RegistryHandles<BufferedCompletion, CompletionKey>
      completions = promise_settlement_demand_registry::state<BufferedCompletion, CompletionKey>(
          completion_acks.tx);
  promise_settlement_demand_registry::RegistryHandles<std::uint64_t, SleepKey> sleeps =
      promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(sleep_acks.tx);
  ids::InstanceId vm = ids::InstanceId::new_uuid_v4();
  std::shared_ptr<ActionCallPromises> promises = std::make_shared<ActionCallPromises>();
  std::shared_ptr<CountingRenewal> renewal = std::make_shared<CountingRenewal>();
  DispatchNoting noting{renewal, promises};
  DurableSettler settler{extcall_reconciler::PromiseSettler(completions.registrar.subscribe(vm),
                                                            sleeps.registrar.subscribe(vm)),
                         promises};
};

// The wait for promise 5 ends with the completion handed over meanwhile; afterwards, whether each
// poller was signalled. The notes are taken as the handler leaves them: every action call is
// noted as one, and only a call it dispatched has its lock handed to the renewal loop.
TEST(DurableSettler, OnlyCallsTheInstanceDidNotDispatchAreAskedOfTheCompletionsPoller) {
  struct Case {
    const char* name;
    bool action_call;
    bool dispatched;
    bool completions_polled;
    bool sleeps_polled;
  };
  const Case cases[] = {
      {"a call the handler dispatched", true, true, false, false},
      {"a call recorded before (a replay, not dispatched here)", true, false, true, false},
      {"a promise the instance was revived with (kind unknown)", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instance in;
    if (c.action_call) in.promises->ids.insert(5);
    if (c.dispatched) in.noting.track_for_renewal({in.vm, 5, task_kit::TimePoint{}});
    EXPECT_EQ(in.renewal->tracked,
              c.dispatched ? std::vector<std::uint64_t>{5} : std::vector<std::uint64_t>{})
        << "the lock still goes to the renewal loop";

    std::optional<
        tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>>
        got;
    auto waiting = task_kit::Thread::spawn({"vm"}, [&] {
      const vm_driver::PromiseStateId five{5};
      got = in.settler.get_promise_settlements(std::span(&five, 1), task_kit::CancellationToken{});
    });
    ASSERT_TRUE(waiting.has_value());
    // The demand is declared either way (a full pass of the poller looks it up).
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!in.completions.driver.collect_demand().has_value()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the instance never waited";
      std::this_thread::yield();
    }
    in.completions.driver.deliver(
        in.vm, BufferedCompletion{{ActionCallOutcome<ReadyValue>{ReadyValue::from_int(7)}}, 5});
    waiting->join();
    ASSERT_TRUE(got.has_value() && got->has_value());
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0].promise_state_id.value, 5u);
    EXPECT_EQ(in.completions.driver.poller_notify().try_take(), c.completions_polled);
    EXPECT_EQ(in.sleeps.driver.poller_notify().try_take(), c.sleeps_polled);
  }
}

}  // namespace
}  // namespace trelvon::node
