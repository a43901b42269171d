/*
 * Checks what the hooks make of a run's events: numbered observations, short previews of values,
 * and log lines. No driver runs here; the tests call the hook methods directly, in the order a run
 * would. Observations end up in a RecordingEmitter, where payloads are compared whole or by their
 * observation, and log lines are read from a LogCapture. The wrappers that join hooks or make them
 * optional are checked by what reaches the hooks inside them.
 */
#include "support.hpp"

#include <trelvon/vm_driver/hooks.hpp>
#include <trelvon/vm_driver/observability.hpp>

#include <gtest/gtest.h>

namespace trelvon::vm_driver::testing {
namespace {

// Keeps the payloads in order of arrival. The tests share it with the hooks through a shared_ptr,
// so they can read the events while the hooks still hold it.
class RecordingEmitter final : public ObservabilityEmitter {
 public:
  void emit(VmDriverPayload payload) override { events.push_back(std::move(payload)); }
  std::vector<VmDriverPayload> events;
};

const ids::InstanceId vm =
    ids::InstanceId::from_str("0a1b2c3d-4e5f-4a7b-8c9d-aebfc0d1e2f3").value();

// A completion with its value left at the default, which the summary previews as "None".
Effect complete() {
  return vm_interpreter_coreset::Effect{vm_interpreter_coreset::Complete{}};
}

TEST(ObservabilityHooks, NumbersEventsWithinTheRun) {
  // With snapshot events off, a stored snapshot gives no payload and also uses up no number, so
  // the numbers of a run have no gaps under either policy.
  for (const bool record_snapshots : {false, true}) {
    SCOPED_TRACE(record_snapshots);
    auto emitter = std::make_shared<RecordingEmitter>();
    ObservabilityHooks hooks(vm, emitter, {record_snapshots});
    hooks.vm_started();
    hooks.effect_emitted(EffectNumber{0}, complete());
    hooks.snapshot_persisted(120);
    hooks.vm_stopped(Error::of(Error::Kind::NoReadyFramesOrWaitingPromises));
    // Two counts are at work: the payload's own number counts events from 0, while the effect
    // keeps the number it was emitted with. Effect 0 is therefore event 1.
    std::vector<VmDriverPayload> want{
        {vm, 0, ObservedVmStarted{}},
        {vm, 1, ObservedEffectEmitted{0, SummaryComplete{"None"}}},
    };
    if (record_snapshots) want.push_back({vm, 2, ObservedSnapshotPersisted{120}});
    // The size before this push is the number the next event must have: 2 when the snapshot was
    // left out, 3 when it was recorded.
    want.push_back(
        {vm, want.size(),
         ObservedVmStopped{{Error::Kind::NoReadyFramesOrWaitingPromises, std::nullopt}}});
    EXPECT_EQ(emitter->events, want);
  }
}

TEST(ObservabilityHooks, TheStartNamesTheWorkflow) {
  struct Case {
    const char* name;
    WorkflowLabel workflow;
    ObservedVmStarted want;
  };
  // The long name is 1023 bytes and a two-byte character, 1025 in all. Cutting at 1024 would leave
  // half a character, so the whole character goes and 1023 bytes remain.
  const Case cases[] = {
      {"no workflow given", {}, ObservedVmStarted{}},
      {"a name and version", {"order_flow", "3f2a"}, ObservedVmStarted{"order_flow", "3f2a"}},
      {"a name longer than an observation keeps",
       {std::string(1023, 'n') + "\xc3\xa9", "v"},
       ObservedVmStarted{std::string(1023, 'n'), "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emitter = std::make_shared<RecordingEmitter>();
    ObservabilityHooks hooks(vm, emitter, {}, c.workflow);
    hooks.vm_started();
    ASSERT_EQ(emitter->events.size(), 1u);
    EXPECT_EQ(emitter->events[0], (VmDriverPayload{vm, 0, c.want}));
  }
}

TEST(ObservabilityHooks, ACompletionPreviewsItsValue) {
  using vm_value::Dict;
  using vm_value::PromiseValue;
  // The keys are not in alphabetical order, and the preview must list them as they were inserted.
  // The string holds a quote and a newline, both of which have to come out escaped.
  Dict order;
  order.insert_or_assign("id", ReadyValue::from_string("it's\n"));
  order.insert_or_assign("total", ReadyValue::from_float(3.0));
  order.insert_or_assign("paid", ReadyValue::from_bool(true));
  order.insert_or_assign("note", ReadyValue::none());
  vm_value::List big;
  for (int i = 0; i < 100000; ++i) big.push_back(ReadyValue::from_int(i));
  vm_value::List nested{ReadyValue::from_float(0.5)};
  // Starts from [0.5] and wraps it three times, which gives the four brackets of [[[[0.5]]]].
  for (int i = 0; i < 3; ++i) nested = vm_value::List{ReadyValue::from_list(std::move(nested))};
  struct Case {
    const char* name;
    ReadyValue value;
    std::string want;
  };
  // Previews read like Python literals: True and None by name, 3.0 with its point, strings in
  // single quotes, and an exception as a call of its type with its argument.
  const Case cases[] = {
      {"an int", ReadyValue::from_int(-3), "-3"},
      {"a dict of every scalar", ReadyValue::from_dict(order),
       "{'id': 'it\\'s\\n', 'total': 3.0, 'paid': True, 'note': None}"},
      {"nested lists", ReadyValue::from_list(nested), "[[[[0.5]]]]"},
      {"an exception value",
       ReadyValue::from_exception(vm_value::Exception{"KeyError", ReadyValue::from_string("k")}),
       "KeyError('k')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FullSetEffectSummarizer::summarize_effect(
                  vm_interpreter_coreset::Effect{vm_interpreter_coreset::Complete{c.value}}),
              EffectSummary{SummaryComplete{c.want}});
  }
  // A large value is cut: the text stops at the limit and says so.
  auto summary = FullSetEffectSummarizer::summarize_effect(vm_interpreter_coreset::Effect{
      vm_interpreter_coreset::Complete{ReadyValue::from_list(std::move(big))}});
  const auto& preview = std::get<SummaryComplete>(summary).result_preview;
  // At most 1024 bytes of text, plus the 3 bytes that the ellipsis takes in UTF-8.
  EXPECT_LE(preview.size(), 1024u + 3u);
  EXPECT_TRUE(preview.starts_with("[0, 1, 2, 3, ")) << preview;
  EXPECT_TRUE(preview.ends_with("\u2026")) << preview;
}

TEST(ObservabilityHooks, ObservationsCarryTheirSummaries) {
  using vm_interpreter_extcallset::ActionCallEffect;
  using vm_interpreter_extcallset::SleepEffect;
  struct Case {
    const char* name;
    std::function<void(Hooks&)> call;
    Observation want;
  };
  // Effect and promise numbers differ within a case, such as effect 3 on promise 4, so a summary
  // that mixed them up would fail. A resolved settlement is the one case whose value is left out:
  // its 1 appears nowhere in the observation.
  const Case cases[] = {
      {"an action call from a module",
       [](Hooks& h) {
         h.effect_emitted(EffectNumber{3},
                          vm_interpreter_extcallset::Effect{ActionCallEffect{
                              PromiseStateId{4}, {"fetch", "shop.actions", {}}, {}}});
       },
       ObservedEffectEmitted{3, SummaryActionCall{4, "fetch", "shop.actions"}}},
      {"an action call without a module",
       [](Hooks& h) {
         h.effect_emitted(EffectNumber{3},
                          vm_interpreter_extcallset::Effect{ActionCallEffect{
                              PromiseStateId{4}, {"fetch", std::nullopt, {}}, {}}});
       },
       ObservedEffectEmitted{3, SummaryActionCall{4, "fetch", std::nullopt}}},
      {"a sleep",
       [](Hooks& h) {
         h.effect_emitted(EffectNumber{1},
                          vm_interpreter_extcallset::Effect{SleepEffect{
                              PromiseStateId{2},
                              nonzero_duration::NonZeroDuration::make(1, 500).value(), true}});
       },
       ObservedEffectEmitted{1, SummarySleep{2, 1, 500, true}}},
      {"an unhandled exception",
       [](Hooks& h) {
         h.effect_emitted(EffectNumber{0},
                          vm_interpreter_coreset::Effect{vm_interpreter_coreset::UnhandledException{
                              ReadyException{"KeyError", ReadyValue::none()}}});
       },
       ObservedEffectEmitted{0, SummaryUnhandledException{"KeyError"}}},
      {"a rejected settlement",
       [](Hooks& h) {
         // The exception's argument is None, so the summary has a type and no message. The next
         // case differs only in having a string there, and that string becomes the message.
         h.promise_settled(PromiseStateId{7},
                           tl::unexpected(ReadyException{"ValueError", ReadyValue::none()}));
       },
       ObservedPromiseSettled{7, SettlementRejected{"ValueError"}}},
      {"a rejected settlement with a message",
       [](Hooks& h) {
         h.promise_settled(PromiseStateId{7}, tl::unexpected(ReadyException{
                                                  "OSError", ReadyValue::from_string("busy")}));
       },
       ObservedPromiseSettled{7, SettlementRejected{"OSError", "busy"}}},
      {"a message longer than an observation keeps, cut before a split character",
       [](Hooks& h) {
         // 1023 bytes, then a two-byte character across the 1024-byte limit.
         h.promise_settled(PromiseStateId{7},
                           tl::unexpected(ReadyException{
                               "OSError", ReadyValue::from_string(std::string(1023, 'a') +
                                                                  "\xc3\xa9" + "tail")}));
       },
       ObservedPromiseSettled{7, SettlementRejected{"OSError", std::string(1023, 'a')}}},
      {"an unhandled exception with a message",
       [](Hooks& h) {
         // The message is the string itself and not a preview of it: the quotes here are part of
         // the text, and no further ones are added or escaped.
         h.effect_emitted(EffectNumber{0},
                          vm_interpreter_coreset::Effect{vm_interpreter_coreset::UnhandledException{
                              ReadyException{"KeyError", ReadyValue::from_string("'k'")}}});
       },
       ObservedEffectEmitted{0, SummaryUnhandledException{"KeyError", "'k'"}}},
      {"a resolved settlement",
       [](Hooks& h) { h.promise_settled(PromiseStateId{7}, ReadyValue::from_int(1)); },
       ObservedPromiseSettled{7, SettlementResolved{}}},
      {"a stop because the snapshot batcher is gone",
       [](Hooks& h) { h.vm_stopped(Error::of(Error::Kind::SnapshotPersistence, "Closed")); },
       ObservedVmStopped{{Error::Kind::SnapshotPersistence, "Closed"}}},
      {"a finished run", [](Hooks& h) { h.vm_stopped(Error::of(Error::Kind::Finished)); },
       ObservedVmStopped{{Error::Kind::Finished, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New hooks and a new emitter for each case, so a call must produce exactly one event. Only
    // its observation is compared, as the numbering has its own test.
    auto emitter = std::make_shared<RecordingEmitter>();
    ObservabilityHooks hooks(vm, emitter, {});
    c.call(hooks);
    ASSERT_EQ(emitter->events.size(), 1u);
    EXPECT_EQ(emitter->events[0].observation, c.want);
  }
}

TEST(Hooks, PairCallsFirstThenSecondAndOptionalMayBeEmpty) {
  auto journal = std::make_shared<Journal>();
  auto emitter = std::make_shared<RecordingEmitter>();
  // Each half is watched through its own record: the first writes to the journal, the second to
  // the emitter from behind an OptionalHooks that holds something. Both must see the start and the
  // stop.
  HookPair pair(std::make_unique<RecordingHooks>(journal),
                std::make_unique<OptionalHooks>(
                    std::make_unique<ObservabilityHooks>(vm, emitter, VmDriverHooksPolicy{})));
  pair.vm_started();
  pair.vm_stopped(Error::of(Error::Kind::Cancelled));
  EXPECT_EQ(journal->entries(), (std::vector<std::string>{"vm_started", "vm_stopped Cancelled"}));
  EXPECT_EQ(emitter->events.size(), 2u);

  // Holds no hooks at all. There is nothing to compare afterwards; the test is that the call
  // returns.
  OptionalHooks empty;
  empty.vm_started();  // nothing to call
}

TEST(Tracing, LogsStartSnapshotsAndStops) {
  struct Case {
    Error end;
    std::string line;
  };
  // The level is part of the expected text: the three ordinary ends are logged at DEBUG and only
  // the failure at ERROR. The failure's line is given up to "error=", and its cause is looked for
  // separately below.
  const Case cases[] = {
      {Error::of(Error::Kind::NoReadyFramesOrWaitingPromises),
       "DEBUG trelvon_vm_driver_hooks_tracing: vm driver exhausted: no ready frames or waiting "
       "promises"},
      {Error::of(Error::Kind::Cancelled),
       "DEBUG trelvon_vm_driver_hooks_tracing: vm driver cancelled"},
      {Error::of(Error::Kind::Finished),
       "DEBUG trelvon_vm_driver_hooks_tracing: vm driver finished: outcome recorded"},
      {Error::of(Error::Kind::SnapshotPersistence, "Closed"),
       "ERROR trelvon_vm_driver_hooks_tracing: vm driver failed error="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end.debug());
    // A new capture for each case, since the counts of one would otherwise include the lines of
    // the cases before.
    LogCapture logs;
    Tracing tracing;
    tracing.vm_started();
    tracing.snapshot_persisted(99);
    tracing.effect_emitted(EffectNumber{0}, complete());
    tracing.vm_stopped(c.end);
    EXPECT_EQ(logs.matching("vm driver started").size(), 1u);
    EXPECT_EQ(logs.matching("vm snapshot persisted size_in_bytes=99").size(), 1u);
    EXPECT_EQ(logs.matching(c.line).size(), 1u);
    if (c.end.kind() == Error::Kind::SnapshotPersistence) {
      EXPECT_EQ(logs.matching("SnapshotPersistence(Closed)").size(), 1u);
    }
  }
}

// The settlement pollers end only with the node (a lost database ends it): the hundreds of drives
// that end with them make one line an operator sees, not one error each.
TEST(Tracing, DrivesEndedByGonePollersAreSaidOnce) {
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    // A new Tracing for each drive, as separate drives would have. The memory that the warning was
    // given must therefore outlive a single Tracing object and be shared between them.
    Tracing tracing;
    tracing.vm_stopped(
        Error::of(Error::Kind::GettingPromiseSettlements, "PollActionSettlements(PollerGone)"));
  }
  // Of the three drives the first warns and the other two say the same at DEBUG, so none goes
  // unlogged.
  EXPECT_EQ(logs.matching("WARN trelvon_vm_driver_hooks_tracing: vm drivers ending: the "
                          "settlement pollers are gone")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("DEBUG trelvon_vm_driver_hooks_tracing: vm driver ended: the "
                          "settlement pollers are gone")
                .size(),
            2u);
  // This cause is an exception to the rule that a failed run logs an error: not one of the three
  // may do so.
  EXPECT_TRUE(logs.matching("ERROR").empty());
}

}  // namespace
}  // namespace trelvon::vm_driver::testing
