// When an instance's settlement wait puts it to sleep instead of waiting: the notes the effect
// path takes of its calls and sleeps, the wakes the database holds, and the settler's answer, on
// a real PostgreSQL. No sleeps poller runs: a wait that is not put to sleep lasts until the test
// cancels it.
#include "action_path.hpp"

#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace trelvon::node {
namespace {

using namespace std::chrono_literals;
using backend_postgres::SleepItem;
using backend_postgres::SleepKey;
using timestamp::UtcMicros;

constexpr auto threshold = 500ms;

UtcMicros in(std::chrono::milliseconds d) {
  return UtcMicros{UtcMicros::now().micros + d.count() * 1000};
}

// Stands for the instance's effect handler: every effect is handled.
struct Handled final : vm_driver::EffectHandler {
  tl::expected<vm_driver::EffectHandled, vm_driver::CauseError> handle_effect(
      vm_driver::EmittedEffect) override {
    return vm_driver::EffectHandled{};
  }
};

class DormancyTest : public backend_pg_test_support::BackendPgTest {};

TEST_F(DormancyTest, OnlyAnInstanceWaitingOnNothingButFarSleepsIsPutToSleepAtTheRecordedWake) {
  struct Case {
    const char* name;
    // Promise 5 is a sleep of this length as the VM emitted it since its revival (none: the
    // instance was revived waiting on it).
    std::optional<std::chrono::milliseconds> emitted;
    // What the database holds for promise 5 (none: no sleep, it is an action call).
    std::optional<std::chrono::milliseconds> recorded;
    bool call_beside = false;  // an action call (promise 6) waits too
    bool configured = true;
    // The answer: put to sleep at the recorded wake, or the wait goes on.
    bool dormant;
  };
  const Case cases[] = {
      {"a far sleep", 1h, 1h, false, true, true},
      // A replay keeps its first wake: the database's, earlier than the VM's estimate, counts.
      {"a replayed sleep recorded earlier", 1h, 30s, false, true, true},
      {"a replayed sleep whose recorded wake is near", 1h, 200ms, false, true, false},
      {"a near sleep", 200ms, 200ms, false, true, false},
      {"a far sleep beside an action call", 1h, 1h, true, true, false},
      {"a far sleep the instance was revived with", std::nullopt, 1h, false, true, true},
      {"an action call the instance was revived with", std::nullopt, std::nullopt, false, true,
       false},
      {"a far sleep without dormancy", 1h, 1h, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sleeps = promise_settlement_demand_registry::state<std::uint64_t, SleepKey>(
        task_kit::unbounded_queue<SleepKey>().tx);
    auto completions =
        promise_settlement_demand_registry::state<action_completions_reconciler::BufferedCompletion,
                                                  backend_postgres::CompletionKey>(
            task_kit::unbounded_queue<backend_postgres::CompletionKey>().tx);
    const ids::InstanceId vm = ids::InstanceId::new_uuid_v4();
    auto promises = std::make_shared<ActionCallPromises>();
    ActionCallNoting noting{std::make_unique<Handled>(), promises};
    std::optional<Dormancy> dormancy;
    if (c.configured) dormancy = Dormancy{vm, *backend_, threshold};
    DurableSettler settler{extcall_reconciler::PromiseSettler(completions.registrar.subscribe(vm),
                                                              sleeps.registrar.subscribe(vm)),
                           promises, dormancy};

    std::optional<UtcMicros> recorded_wake;
    if (c.recorded) {
      recorded_wake = in(*c.recorded);
      const SleepItem item{{vm, 5}, 1, *recorded_wake};
      ASSERT_TRUE(backend_->record_sleeps(std::span(&item, 1)).has_value());
    }
    if (c.emitted) {
      const vm_interpreter_extcallset::SleepEffect sleep{
          vm_runtime_promise_core::PromiseStateId{5},
          *nonzero_duration::NonZeroDuration::from_millis(
              static_cast<std::uint64_t>(c.emitted->count())),
          false};
      ASSERT_TRUE(noting
                      .handle_effect(
                          vm_driver::EmittedEffect{vm_interpreter_extcallset::Effect{sleep}, {1}})
                      .has_value());
    }
    if (c.call_beside) promises->ids.insert(6);

    std::vector<vm_driver::PromiseStateId> waiting{vm_driver::PromiseStateId{5}};
    if (c.call_beside) waiting.push_back(vm_driver::PromiseStateId{6});
    const task_kit::CancellationToken stop;
    std::optional<
        tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>>
        got;
    auto waiter = task_kit::Thread::spawn(
        {"vm"}, [&] { got = settler.get_promise_settlements(waiting, stop); });
    ASSERT_TRUE(waiter.has_value());
    if (!c.dormant) {
      // Past the threshold, after which a wait on promises of unknown kind looks them up: the
      // wait still goes on until it is cancelled.
      std::this_thread::sleep_for(threshold * 3);
      stop.cancel();
    }
    waiter->join();
    ASSERT_TRUE(got.has_value() && !got->has_value());
    const auto& error = got->error();
    if (!c.dormant) {
      EXPECT_TRUE(std::holds_alternative<vm_driver::SettlerCancelled>(error));
      continue;
    }
    const auto* asleep = std::get_if<vm_driver::SettlerDormant>(&error);
    ASSERT_NE(asleep, nullptr);
    // The recorded wake as read back, within the time the statements took; never a later one.
    EXPECT_LE(std::abs(asleep->wake_at.micros - recorded_wake->micros), 1'000'000);
  }
}

}  // namespace
}  // namespace trelvon::node
