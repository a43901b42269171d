/*
 * Runs the VM driver against recording and scripted collaborators and compares the exact order of
 * what it did with an expected list. A test fills a Rig with settler answers, handler behaviour,
 * settings and snapshot failures, starts a small workflow, then checks the Error the run ended
 * with and the journal. Handler, persister, settler, hooks and settlement acks write to that one
 * journal, so the lists fix the order between them: above all that a settlement is acknowledged
 * only after the snapshot or outcome that makes it safe to forget. Answers have to be queued
 * before run, which moves them into the settler.
 */
#include "support.hpp"

#include <trelvon/vm_codec_msgpack/runtime.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace trelvon::vm_driver::testing {
namespace {

using Answer = ScriptedSettler::Answer;
using Strings = std::vector<std::string>;

// One driver run over recording collaborators.
struct Rig {
  // Shared by the collaborators and by the acks inside the settlements, so one list shows their
  // order relative to each other. A test builds its settlements with this same pointer; another
  // journal would lose their "ack" lines.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Kept outside the persister, which is moved into the run: a test sets the failures here
  // beforehand and reads the stored snapshots here afterwards.
  std::shared_ptr<RecordingPersister::Shared> stored =
      std::make_shared<RecordingPersister::Shared>();
  RecordingHandler::Script handler_script;
  // One answer for each wait, used from the front. The run takes the queue with it, so a rig
  // serves one run and a second run needs a second rig.
  std::deque<Answer> answers;
  // Copies share one cancellation: the driver gets this token through its inputs, and a test
  // cancels the run through this one or through a copy handed to another thread.
  task_kit::CancellationToken token;
  std::function<void()> on_start;
  std::function<void(const Effect&)> on_effect;
  Settings settings{};
  // When set, the handler also writes "batch N" ahead of the effects handed over together. Left
  // off, the journal shows the single effects only, whatever their grouping.
  bool journal_batches = false;

  // Wraps fresh collaborators around the shared journal and returns when the driver stops, with
  // the reason as a value. The runtime may be newly started or decoded from a stored snapshot; the
  // driver is given both in the same way.
  Error run(vm_runtime::Runtime runtime) {
    return vm_driver::run(Inputs{
        std::move(runtime),
        std::make_unique<RecordingHandler>(journal, handler_script, journal_batches),
        std::make_unique<ScriptedSettler>(journal, std::move(answers)),
        std::make_unique<RecordingPersister>(journal, stored),
        {},
        std::make_unique<RecordingHooks>(journal, on_start, on_effect),
        token,
        settings,
    });
  }
  // Answers with the settlements `make` builds.
  Answer settle(std::function<std::vector<PromiseSettlement>(Journal&)> make) {
    // The batch is built when the driver asks, not captured ready-made: a settlement owns its ack
    // through a unique_ptr, so a lambda holding one could not be copied. The journal is held by
    // shared pointer and `make` by copy, but what `make` itself captures by reference must outlive
    // the run.
    return
        [j = journal, make](const task_kit::CancellationToken&)
            -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> { return make(*j); };
  }
};

// An initializer list would copy its element, which the unique_ptr inside a settlement forbids, so
// the settlement is moved in.
std::vector<PromiseSettlement> one(PromiseSettlement s) {
  std::vector<PromiseSettlement> v;
  v.push_back(std::move(s));
  return v;
}

// The outcome effect takes no snapshot: an instance whose outcome is recorded is never revived.
TEST(Driver, WorkflowThatReturnsAtOnce) {
  Rig rig;
  // No answer is queued: the run has to end without a single wait for settlements.
  const Error end = rig.run(start(workflows::returns_at_once()));
  // Once the outcome is handled the VM has neither a frame to run nor a promise to wait for, and
  // that is the ordinary end of a workflow. A run whose outcome leaves promises waiting ends as
  // Finished instead.
  EXPECT_EQ(end, Error::of(Error::Kind::NoReadyFramesOrWaitingPromises));
  EXPECT_TRUE(end.ends_instance());
  EXPECT_EQ(rig.journal->entries(), (Strings{"vm_started", "effect_emitted 0", "handle 0",
                                             "vm_stopped NoReadyFramesOrWaitingPromises"}));
}

// A settlement is acknowledged only once a snapshot holding it is stored, the one taken with
// the call it leads to; the settlement that leads to the outcome is acknowledged at once.
TEST(Driver, SettlementsAreAcknowledgedAfterTheSnapshotWithTheirNextCall) {
  Rig rig;
  // Numbers and promises run in step in this workflow: the first call is effect 0 on promise 0,
  // the second is effect 1 on promise 1, and the outcome is effect 2 with no promise.
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 1, 43)); }));
  const Error end = rig.run(start(workflows::two_sequential_actions()));
  EXPECT_EQ(end.kind(), Error::Kind::NoReadyFramesOrWaitingPromises);
  // Settlement 0 leads to call 1, so "ack 0" stands behind the second "snapshot_persisted" and not
  // behind the first, which was taken before the settlement arrived. Settlement 1 leads to effect
  // 2, the outcome, so "ack 1" follows "handle 2" with no persist between them.
  EXPECT_EQ(rig.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
                     "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1",
                     "persist", "snapshot_persisted", "ack 0", "settlements for 1",
                     "promise_settled 1", "effect_emitted 2", "handle 2", "ack 1",
                     "vm_stopped NoReadyFramesOrWaitingPromises"}));

  // A failed snapshot releases no acknowledgement.
  Rig failing;
  failing.stored->fail_at = 1;  // the first call's snapshot is stored, the second one's fails
  failing.answers.push_back(
      failing.settle([&](Journal&) { return one(resolved(failing.journal, 0, 42)); }));
  EXPECT_EQ(failing.run(start(workflows::two_sequential_actions())).debug(),
            "SnapshotPersistence(Store)");
  // The second "persist" is the attempt, written even though it fails; no "snapshot_persisted" and
  // no "ack 0" follow. Settlement 0 thus stays unacknowledged, and a later owner reviving from the
  // first snapshot can receive it again.
  EXPECT_EQ(failing.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
                     "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1",
                     "persist", "vm_stopped SnapshotPersistence(Store)"}));
}

// A snapshot the persister says can never be stored ends the run with an unhandled
// "ResourceLimitError" of its message, handled as the VM's own outcome: no revival would do
// better. The settlements it held are released once that outcome is handled.
TEST(Driver, UnstorableSnapshotEndsTheRunWithAnOutcome) {
  Rig rig;
  rig.stored->fail_at = 1;
  // Changes what the failure of attempt 1 means. Without this text the run would stop with
  // SnapshotPersistence, as in the test above; with it the driver turns the text into an outcome
  // and hands that to the handler.
  rig.stored->ends_run = "the snapshot is too large";
  std::string outcome;
  rig.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
    // Effect 2 is the outcome the driver makes itself. The two calls took 0 and 1, and the outcome
    // takes the next number although the snapshot with call 1 was not stored.
    if (e.number.value == 2) outcome = vm_interpreter_fullset::debug(e.effect);
    return EffectHandled{};
  };
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
  const Error end = rig.run(start(workflows::two_sequential_actions()));
  // Finished, not NoReadyFramesOrWaitingPromises: promise 1 belongs to a call already handed over
  // and is still unsettled when the outcome is recorded.
  EXPECT_EQ(end, Error::of(Error::Kind::Finished));
  EXPECT_TRUE(end.ends_instance());
  EXPECT_EQ(rig.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
                     "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1",
                     "persist", "effect_emitted 2", "handle 2", "ack 0", "vm_stopped Finished"}));
  EXPECT_NE(outcome.find("ResourceLimitError"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("the snapshot is too large"), std::string::npos) << outcome;
}

// Both calls are emitted before the first wait, so the settler is asked for promises 0 and 1 at
// once. Each case answers that wait with one batch and checks the order in which it is applied and
// acknowledged.
TEST(Driver, SettlementBatchesAndStaleOnes) {
  struct Case {
    const char* name;
    std::function<std::vector<PromiseSettlement>(const std::shared_ptr<Journal>&)> batch;
    Error::Kind end;
    Strings tail;  // the journal after "settlements for 0 1"
  };
  const Case cases[] = {
      {"two settlements that lead to the outcome: no snapshot, two acks in the order applied",
       [](auto& j) {
         std::vector<PromiseSettlement> v;
         // Promise 1 is put first on purpose: the driver applies a batch in the order given, not
         // by promise id, and the acks keep that order, "ack 1" before "ack 0".
         v.push_back(resolved(j, 1, 2));
         v.push_back(resolved(j, 0, 1));
         return v;
       },
       Error::Kind::NoReadyFramesOrWaitingPromises,
       {"promise_settled 1", "promise_settled 0", "effect_emitted 2", "handle 2", "ack 1", "ack 0",
        "vm_stopped NoReadyFramesOrWaitingPromises"}},
      {"a stale settlement is acknowledged after the next snapshot",
       [](auto& j) {
         // A settlement that matches no promise still gets its event and its ack, and the ack
         // still waits for a snapshot. The workflow does not move on, so the driver asks again for
         // the same two promises.
         std::vector<PromiseSettlement> v;
         v.push_back(resolved(j, 9, 2));  // no such promise
         return v;
       },
       Error::Kind::Cancelled,
       {"promise_settled 9", "persist", "snapshot_persisted", "ack 9", "settlements for 0 1",
        "vm_stopped Cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.answers.push_back(rig.settle([&](Journal&) { return c.batch(rig.journal); }));
    // The stale case then waits for more; cancel it once it asks again.
    rig.answers.push_back([&](const task_kit::CancellationToken& token)
                              -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
      // Cancels the run's token first and then waits on the one the settler was given, so the
      // answer comes only when the cancellation has reached the settler. The first case ends with
      // its outcome and never uses this answer.
      rig.token.cancel();
      token.wait();
      return tl::unexpected(SettleWaitError{SettlerCancelled{}});
    });
    const Error end = rig.run(start(workflows::two_actions()));
    EXPECT_EQ(end.kind(), c.end);
    // The beginning is the same for both cases: the two calls are emitted, then handled, and a
    // single snapshot holds them before the first wait.
    Strings want{"vm_started", "effect_emitted 0", "effect_emitted 1",   "handle 0",
                 "handle 1",   "persist",          "snapshot_persisted", "settlements for 0 1"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rig.journal->entries(), want);
  }
}

TEST(Driver, Cancellation) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    Strings journal;
  };
  const Case cases[] = {
      {"cancelled before the run starts: the VM never steps",
       [](Rig& rig) { rig.token.cancel(); },
       {"vm_started", "vm_stopped Cancelled"}},
      {"cancelled while waiting for settlements",
       [](Rig& rig) {
         rig.answers.push_back(
             [&rig](const task_kit::CancellationToken& token)
                 -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
               // The cancel comes from another thread while this one blocks in the wait, so it is
               // the wait that has to be woken. The thread owns a copy of the token, so being
               // detached it needs nothing from the rig.
               std::thread([t = rig.token] { t.cancel(); }).detach();
               token.wait();
               return tl::unexpected(SettleWaitError{SettlerCancelled{}});
             });
       },
       {"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
        "settlements for 0", "vm_stopped Cancelled"}},
      {"settlements ready with the cancellation are taken, then dropped unapplied",
       [](Rig& rig) {
         rig.answers.push_back(
             [&rig](const task_kit::CancellationToken&)
                 -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
               // The settler succeeds although the token is already cancelled. The driver looks at
               // the token before applying what it got: the journal shows neither "promise_settled
               // 0" nor "ack 0", so the settlement is left for a later owner.
               rig.token.cancel();
               return one(resolved(rig.journal, 0, 1));
             });
       },
       {"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
        "settlements for 0", "vm_stopped Cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Arranged here and not in the table, because the answers capture this case's own rig by
    // reference, and it has to stay alive through the run.
    c.arrange(rig);
    EXPECT_EQ(rig.run(start(workflows::one_action())), Error::of(Error::Kind::Cancelled));
    // Even the run cancelled before its first step reports both "vm_started" and "vm_stopped", so
    // hooks that pair the two see a complete run.
    EXPECT_EQ(rig.journal->entries(), c.journal);
  }
}

TEST(Driver, EndlessLoopDoesNotHoldOffCancellation) {
  // The workflow neither waits nor returns, so the cancellation can only be noticed while the VM
  // is stepping. Both budgets must give the same end.
  for (const std::uint64_t budget : {0ull, 1000ull}) {
    SCOPED_TRACE(budget);
    Rig rig;
    rig.settings.instruction_budget = budget;
    rig.settings.cancellation_check_interval = 64;
    // Cancelled from another thread once the driver is running.
    std::thread canceller;
    // The lambda only assigns the thread; the variable lives outside it so that the test can join
    // after the run. A thread object destroyed while still joinable would terminate the test
    // program.
    rig.on_start = [&] { canceller = std::thread([t = rig.token] { t.cancel(); }); };
    EXPECT_EQ(rig.run(start(workflows::spins())), Error::of(Error::Kind::Cancelled));
    // Relies on the start hook having run, since joining a thread that was never started throws.
    canceller.join();
    EXPECT_EQ(rig.journal->entries(), (Strings{"vm_started", "vm_stopped Cancelled"}))
        << "an interrupted run writes no snapshot";
  }
}

// Memory running out while the run's effects are handled (its outcome or a call encoded) or
// its snapshot is encoded and stored is the run's own failure, a step error that ends the
// instance; nothing escapes the driver's thread.
TEST(Driver, MemoryRunningOutWhileStoringIsTheRunsOwnFailure) {
  struct Case {
    const char* name;
    int handler_throws_at;    // the effect number whose handling throws, or -1
    int persister_throws_at;  // the snapshot attempt that throws, or -1
    Strings journal;
  };
  const std::vector<Case> cases = {
      {"outcome",
       2,
       -1,
       {"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
        "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1", "persist",
        "snapshot_persisted", "ack 0", "settlements for 1", "promise_settled 1", "effect_emitted 2",
        "handle 2", "vm_stopped Step(Panic(std::bad_alloc))"}},
      {"call",
       1,
       -1,
       {"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
        "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1",
        "vm_stopped Step(Panic(std::bad_alloc))"}},
      {"snapshot",
       -1,
       1,
       {"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
        "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1", "persist",
        "vm_stopped Step(Panic(std::bad_alloc))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Attempts are counted from 0: attempt 0 stores the first call and attempt 1 the second, so 1
    // fails the snapshot taken after settlement 0. With -1 no attempt matches and the persister
    // works normally.
    rig.stored->fail_at = c.persister_throws_at;
    // Makes the chosen attempt throw bad_alloc instead of returning a store error. It is set for
    // every case but matters only in the snapshot one, where an attempt is chosen.
    rig.stored->out_of_memory = true;
    rig.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
      // The number is cast to int so that it is compared as signed with -1, which then matches no
      // effect. The throw leaves the handler as a real exception, not as the CauseError it could
      // return.
      if (static_cast<int>(e.number.value) == c.handler_throws_at) throw std::bad_alloc();
      return EffectHandled{};
    };
    rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
    // Used only by the outcome case; the other two stop while the first settlement's pass is still
    // being handled or stored.
    rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 1, 43)); }));
    const Error end = rig.run(start(workflows::two_sequential_actions()));
    // The exception comes back as an error value with its text as the cause, the same wherever it
    // was thrown.
    EXPECT_EQ(end, Error::of(Error::Kind::Step, "Panic(std::bad_alloc)"));
    // The settlement whose pass ran out of memory is not acknowledged: "ack 1" is missing in the
    // outcome case and "ack 0" in the other two. In the outcome case "ack 0" is there, since the
    // snapshot before had already stored its effects.
    EXPECT_EQ(rig.journal->entries(), c.journal);
  }
}

TEST(Driver, FailuresOfCollaboratorsStopTheRun) {
  Rig rig;
  rig.handler_script = [](const EmittedEffect&) -> tl::expected<EffectHandled, CauseError> {
    // The cause travels as plain text, and the driver puts the kind of failure around it: this
    // text comes out inside "EffectHandling(...)".
    return tl::unexpected(CauseError{"Extcall(Action(Record(Closed)))"});
  };
  EXPECT_EQ(rig.run(start(workflows::one_action())).debug(),
            "EffectHandling(Extcall(Action(Record(Closed))))");
  // A failed handler ends the pass at once: no "persist" follows, so no snapshot claims a call
  // that was not handed over.
  EXPECT_EQ(rig.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0",
                     "vm_stopped EffectHandling(Extcall(Action(Record(Closed))))"}));

  Rig failing_settler;
  failing_settler.answers.push_back(
      [](const task_kit::CancellationToken&)
          -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
        // The alternative held by SettleWaitError decides how the run ends: a CauseError is a
        // failure with its cause, SettlerCancelled ends it as Cancelled, and SettlerDormant as
        // Dormant with a wake time.
        return tl::unexpected(SettleWaitError{CauseError{"Action(Closed)"}});
      });
  EXPECT_EQ(failing_settler.run(start(workflows::one_action())).debug(),
            "GettingPromiseSettlements(Action(Closed))");
}

// A settler that finds nothing but sleeps far ahead stops the run Dormant with their earliest
// wake, and only at its wait: the snapshot holding the applied settlement and the call it led to
// is stored, and the settlement acknowledged, before the driver asks.
TEST(Driver, DormantSettlerStopsTheRunWithEverythingStored) {
  Rig rig;
  // Any time would do; the test only needs the same value to come back from wake_at unchanged.
  const timestamp::UtcMicros wake{1'700'000'000'000'000};
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
  rig.answers.push_back([wake](const task_kit::CancellationToken&)
                            -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
    return tl::unexpected(SettleWaitError{SettlerDormant{wake}});
  });
  const Error end = rig.run(start(workflows::two_sequential_actions()));
  EXPECT_EQ(end, Error::dormant(wake));
  EXPECT_EQ(end.wake_at(), wake);
  EXPECT_EQ(end.debug(), "Dormant");
  // Dormant is a pause, not an end: the instance still has promise 1 to wait for and can be
  // revived at its wake time. It carries no cause because nothing failed.
  EXPECT_FALSE(end.ends_instance());
  EXPECT_FALSE(end.has_cause());
  EXPECT_EQ(
      rig.journal->entries(),
      (Strings{"vm_started", "effect_emitted 0", "handle 0", "persist", "snapshot_persisted",
               "settlements for 0", "promise_settled 0", "effect_emitted 1", "handle 1", "persist",
               "snapshot_persisted", "ack 0", "settlements for 1", "vm_stopped Dormant"}));
}

// The calls one run of the VM emits before it waits are handed to the handler together, up to
// the batch's maximum, and one snapshot holds them all.
TEST(Driver, EffectsOfOneRunAreHandedOverTogether) {
  struct Case {
    const char* name;
    // The most effects handed over together. At 256 both calls fit in one batch with one snapshot
    // after it; at 1 the first call is handled and stored before the second is even emitted.
    std::size_t batch_max;
    Strings journal;
  };
  const Case cases[] = {
      {"one batch",
       256,
       {"vm_started", "effect_emitted 0", "effect_emitted 1", "batch 2", "handle 0", "handle 1",
        "persist", "snapshot_persisted", "settlements for 0 1", "vm_stopped Cancelled"}},
      {"batches of one",
       1,
       {"vm_started", "effect_emitted 0", "batch 1", "handle 0", "persist", "snapshot_persisted",
        "effect_emitted 1", "batch 1", "handle 1", "persist", "snapshot_persisted",
        "settlements for 0 1", "vm_stopped Cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.journal_batches = true;
    rig.settings.effect_batch_max = c.batch_max;
    rig.answers.push_back([&](const task_kit::CancellationToken& token)
                              -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
      // Nothing settles in this test, so the first wait would last for ever; cancelling from
      // inside it ends the run right after the part being checked.
      rig.token.cancel();
      token.wait();
      return tl::unexpected(SettleWaitError{SettlerCancelled{}});
    });
    EXPECT_EQ(rig.run(start(workflows::two_actions())), Error::of(Error::Kind::Cancelled));
    EXPECT_EQ(rig.journal->entries(), c.journal);
  }
}

// Each item of work counts one byte toward the next snapshot here, so that any state is large
// beside the work since the last snapshot: after the first snapshot (due at once) the next one
// waits for work as large as it, or for its deadline.
TEST(Driver, SnapshotOfALargeStateWaitsForWorkInProportion) {
  struct Case {
    const char* name;
    task_kit::Duration delay;  // the unstored work's deadline (least and most)
    std::function<void(Rig&)> arrange;
    Error::Kind end;
    Strings tail;  // the journal after the first settlement's pass handled call 1
  };
  // Queues an answer that cancels the run from inside its wait, for the cases that have no outcome
  // to end them. It holds the rig by reference, so the rig must outlive the run.
  const auto cancel_next = [](Rig& rig) {
    rig.answers.push_back([&rig](const task_kit::CancellationToken& token)
                              -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
      rig.token.cancel();
      token.wait();
      return tl::unexpected(SettleWaitError{SettlerCancelled{}});
    });
  };
  // "(until)" marks a wait that has a deadline, used while something is still unstored. A plain
  // "settlements for 1" is a wait with nothing left to store, so it may last as long as it likes.
  const Case cases[] = {
      {"the outcome comes first: no snapshot, both settlements acknowledged with it",
       std::chrono::hours(1),
       [](Rig& rig) {
         rig.answers.push_back(
             rig.settle([&rig](Journal&) { return one(resolved(rig.journal, 1, 43)); }));
       },
       Error::Kind::NoReadyFramesOrWaitingPromises,
       {"settlements for 1 (until)", "promise_settled 1", "effect_emitted 2", "handle 2", "ack 0",
        "ack 1", "vm_stopped NoReadyFramesOrWaitingPromises"}},
      {"the wait reaches the deadline: the snapshot is stored, then the wait goes on",
       std::chrono::milliseconds(20),
       [&](Rig& rig) {
         rig.answers.push_back(
             [](const task_kit::CancellationToken&)
                 -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
               // An empty batch means that the deadline came and nothing had settled. The driver
               // then stores and acknowledges what was pending and asks again, this time without a
               // deadline.
               return std::vector<PromiseSettlement>{};
             });
         cancel_next(rig);
       },
       Error::Kind::Cancelled,
       {"settlements for 1 (until)", "persist", "snapshot_persisted", "ack 0", "settlements for 1",
        "vm_stopped Cancelled"}},
      {"the deadline passed while the VM ran: the snapshot is stored before the wait",
       std::chrono::milliseconds(0),
       cancel_next,
       Error::Kind::Cancelled,
       {"persist", "snapshot_persisted", "ack 0", "settlements for 1", "vm_stopped Cancelled"}},
      {"dormant: what is unstored is stored and acknowledged before the run stops",
       std::chrono::hours(1),
       [](Rig& rig) {
         // The settler gives up at once, long before the hour is over. Stopping there without a
         // snapshot would lose the progress made since the first one, so the driver stores it and
         // releases "ack 0" before it reports Dormant.
         rig.answers.push_back(
             [](const task_kit::CancellationToken&)
                 -> tl::expected<std::vector<PromiseSettlement>, SettleWaitError> {
               return tl::unexpected(SettleWaitError{SettlerDormant{timestamp::UtcMicros{5}}});
             });
       },
       Error::Kind::Dormant,
       {"settlements for 1 (until)", "persist", "snapshot_persisted", "ack 0",
        "vm_stopped Dormant"}},
      {"cancelled while waiting: the unstored settlement is neither stored nor acknowledged",
       std::chrono::hours(1),
       cancel_next,
       Error::Kind::Cancelled,
       {"settlements for 1 (until)", "vm_stopped Cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings.snapshot_bytes_per_item = 1;
    // Least and most are equal, so the deadline is exactly the case's delay and does not depend on
    // how the driver would choose between the two.
    rig.settings.snapshot_delay_bounds = {c.delay, c.delay};
    rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
    c.arrange(rig);
    EXPECT_EQ(rig.run(start(workflows::two_sequential_actions())).kind(), c.end);
    // The cases part from the same point: settlement 0 is applied and call 1 handled, but the only
    // snapshot was taken before either. What the tail shows is when, if at all, those two get
    // stored.
    Strings want{"vm_started",        "effect_emitted 0",   "handle 0",
                 "persist",           "snapshot_persisted", "settlements for 0",
                 "promise_settled 0", "effect_emitted 1",   "handle 1"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(rig.journal->entries(), want);
  }
}

// A persister that keeps nothing gets no snapshot: nothing is encoded, and each settlement is
// acknowledged at the end of its pass.
TEST(Driver, PersisterThatKeepsNothingIsGivenNoSnapshot) {
  Rig rig;
  rig.stored->keeps = false;
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 0, 42)); }));
  rig.answers.push_back(rig.settle([&](Journal&) { return one(resolved(rig.journal, 1, 43)); }));
  EXPECT_EQ(rig.run(start(workflows::two_sequential_actions())).kind(),
            Error::Kind::NoReadyFramesOrWaitingPromises);
  // No "persist" line appears anywhere. "ack 0" comes straight after "handle 1" and before the
  // next wait, where a storing persister would have put its snapshot first.
  EXPECT_EQ(rig.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0", "settlements for 0",
                     "promise_settled 0", "effect_emitted 1", "handle 1", "ack 0",
                     "settlements for 1", "promise_settled 1", "effect_emitted 2", "handle 2",
                     "ack 1", "vm_stopped NoReadyFramesOrWaitingPromises"}));
}

// The workflow makes a call, effect 0, and returns without waiting for it, so the outcome is
// effect 1 while promise 0 is still open. The driver must not wait for that promise: no answer is
// queued, and the journal shows no wait and no snapshot.
TEST(Driver, RecordedOutcomeFinishesTheRunEvenWithWaitingPromises) {
  Rig rig;
  const Error end = rig.run(start(workflows::abandons_a_call()));
  EXPECT_EQ(end, Error::of(Error::Kind::Finished));
  EXPECT_TRUE(end.ends_instance());
  EXPECT_EQ(rig.journal->entries(), (Strings{"vm_started", "effect_emitted 0", "effect_emitted 1",
                                             "handle 0", "handle 1", "vm_stopped Finished"}));
}

TEST(Driver, ImmediateRejectionFailsTheCallInsideTheWorkflow) {
  Rig rig;
  std::vector<EmittedEffect> seen;
  rig.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
    seen.push_back(e);
    // Only the call is refused. The outcome that the refusal leads to passes through this same
    // handler and has to be accepted.
    if (e.number.value != 0) return EffectHandled{};
    // The handler settles the promise itself, so the settler is never asked and no answer is
    // queued. No ack is written either, as there is no settlement from outside to acknowledge.
    return EffectHandled{ImmediateRejection{
        PromiseStateId{0},
        ReadyException{"ValueError", ReadyValue::from_string("argument nested too deeply")}}};
  };
  EXPECT_EQ(rig.run(start(workflows::one_action())).kind(),
            Error::Kind::NoReadyFramesOrWaitingPromises);
  ASSERT_EQ(seen.size(), 2u);
  const auto& core = std::get<vm_interpreter_coreset::Effect>(seen[1].effect);
  const auto& unhandled = std::get<vm_interpreter_coreset::UnhandledException>(core);
  // The workflow does not catch the exception, so the refusal of its call becomes its outcome,
  // with the type name kept.
  EXPECT_EQ(unhandled.exception.type_id, "ValueError");
  // The call's event is followed by its failure's, as any settlement's.
  EXPECT_EQ(rig.journal->entries(),
            (Strings{"vm_started", "effect_emitted 0", "handle 0", "promise_settled 0", "persist",
                     "snapshot_persisted", "effect_emitted 1", "handle 1",
                     "vm_stopped NoReadyFramesOrWaitingPromises"}));
}

// An outcome no client could read (its reply over the message limit, or nested deeper than a
// client decodes) is refused before its event: the event and the handler, and so what is stored,
// carry the one "ResourceLimitError" that says why. One within both is handed on as it is.
TEST(Driver, OutcomeNoClientCanReadIsRefusedBeforeItsEvent) {
  // Builds `count` lists inside each other: lists(1) is [], lists(3) is [[[]]]. The loop starts at
  // 1 because the empty list it begins with is already the first.
  const auto lists = [](int count) {
    ReadyValue v = ReadyValue::from_list({});
    for (int k = 1; k < count; ++k)
      v = ReadyValue::from_list({vm_value::PromiseValue{std::move(v)}});
    return v;
  };
  struct Case {
    const char* name;
    ReadyValue result;
    std::string refused;  // empty: kept
  };
  // The cases sit on both sides of each limit. 50 nested lists pass and 51 do not. The string
  // alone fills the 26214400 bytes, and the encoding around it adds 25 more, giving the 26214425
  // bytes named in the message.
  const Case cases[] = {
      {"50 lists, the innermost empty", lists(50), ""},
      {"51 lists", lists(51),
       "the workflow's result is nested too deeply to be sent to a client (more than 100 "
       "protobuf message levels)"},
      {"a string of the message limit", ReadyValue::from_string(std::string(26214400, 's')),
       "the workflow's result is 26214425 bytes once encoded, over the 26214400-byte message "
       "limit of a client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::vector<std::string> shown;
    std::vector<std::string> handled;
    rig.on_effect = [&](const Effect& e) { shown.push_back(vm_interpreter_fullset::debug(e)); };
    rig.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
      handled.push_back(vm_interpreter_fullset::debug(e.effect));
      return EffectHandled{};
    };
    const ReadyValue result = c.result;
    // Built by hand instead of with resolved, because the settled value is the case's own. The
    // workflow returns that value, so it becomes the outcome under test.
    rig.answers.push_back(rig.settle([&, result](Journal&) {
      return one(PromiseSettlement{PromiseStateId{0}, result,
                                   std::make_unique<RecordingAck>(rig.journal, 0)});
    }));
    EXPECT_EQ(rig.run(start(workflows::one_action())).kind(),
              Error::Kind::NoReadyFramesOrWaitingPromises);
    ASSERT_EQ(shown.size(), 2u);
    // One list is filled by the event hook and the other by the handler. Their being equal shows
    // that a refused outcome was replaced before both, not between them.
    EXPECT_EQ(shown, handled);
    if (c.refused.empty()) {
      EXPECT_TRUE(shown[1].starts_with("CoreSet(Complete(")) << shown[1].substr(0, 200);
      continue;
    }
    EXPECT_TRUE(shown[1].starts_with("CoreSet(UnhandledException(")) << shown[1];
    EXPECT_NE(shown[1].find("\"ResourceLimitError\""), std::string::npos) << shown[1];
    // The quotes on both sides require the whole message, not a piece of a longer one.
    EXPECT_NE(shown[1].find("\"" + c.refused + "\""), std::string::npos) << shown[1];
  }
}

TEST(Driver, RevivedInstanceReplaysTheSameEffectsWithTheSameNumbers) {
  const auto exe = workflows::two_sequential_actions();
  // First owner: the first call is settled; handling the second call, which the settlement led
  // to, "crashes" before the snapshot that would hold both, so nothing was acknowledged.
  Rig first;
  std::vector<EmittedEffect> first_effects;
  first.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
    first_effects.push_back(e);
    // By now effect 1 has its number and its event, but the only stored snapshot is the one taken
    // after call 0.
    if (e.number.value == 1) return tl::unexpected(CauseError{"crash"});
    return EffectHandled{};
  };
  first.answers.push_back(
      first.settle([&](Journal&) { return one(resolved(first.journal, 0, 10)); }));
  EXPECT_EQ(first.run(start(exe)).kind(), Error::Kind::EffectHandling);
  ASSERT_EQ(first.stored->stored.size(), 1u);
  const Strings& journal = first.journal->entries();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "ack 0"), 0);

  // Next owner: revived from the last stored snapshot, it receives the unacknowledged
  // settlement again and emits the second call again, with the same number and arguments.
  auto runtime = vm_codec_msgpack::decode_runtime({}, first.stored->stored.back(), exe);
  // Asserted, not expected, since the runtime is moved out of this result further down.
  ASSERT_TRUE(runtime.has_value());
  Rig second;
  std::vector<EmittedEffect> second_effects;
  second.handler_script = [&](const EmittedEffect& e) -> tl::expected<EffectHandled, CauseError> {
    second_effects.push_back(e);
    return EffectHandled{};
  };
  second.answers.push_back(
      second.settle([&](Journal&) { return one(resolved(second.journal, 0, 10)); }));
  second.answers.push_back(
      second.settle([&](Journal&) { return one(resolved(second.journal, 1, 20)); }));
  EXPECT_EQ(second.run(std::move(*runtime)).kind(), Error::Kind::NoReadyFramesOrWaitingPromises);
  ASSERT_EQ(second_effects.size(), 2u);
  // The numbering goes on from the stored state: the snapshot was taken after effect 0, so the
  // revived run emits its first effect as 1, the number the first owner had used for it.
  EXPECT_EQ(second_effects[0].number, first_effects[1].number);
  // Equal numbers alone could hide a different call, so the whole call effects are compared too.
  const auto call = [](const EmittedEffect& e) {
    return std::get<vm_interpreter_extcallset::ActionCallEffect>(
        std::get<vm_interpreter_extcallset::Effect>(e.effect));
  };
  EXPECT_EQ(call(second_effects[0]), call(first_effects[1]));
  // Entry 0 is "vm_started", so the revived run goes straight to waiting for promise 0: call 0 is
  // already in the snapshot and is not emitted a second time.
  EXPECT_EQ(second.journal->entries()[1], "settlements for 0");
  const auto& core = std::get<vm_interpreter_coreset::Effect>(second_effects[1].effect);
  EXPECT_EQ(std::get<vm_interpreter_coreset::Complete>(core).value, ReadyValue::from_int(20));
}

TEST(Driver, LogsEffectsAndStaleSettlements) {
  LogCapture logs;
  Rig rig;
  rig.answers.push_back(rig.settle([&](Journal&) {
    // Both settlements name promise 0, so the first one applied wins and the other is stale within
    // the same batch.
    std::vector<PromiseSettlement> v;
    v.push_back(rejected(rig.journal, 0, "ValueError"));
    v.push_back(resolved(rig.journal, 0, 1));  // already settled by the rejection
    return v;
  }));
  (void)rig.run(start(workflows::one_action()));
  // Two effects: the call, and the unhandled exception that its rejection leads to.
  EXPECT_EQ(logs.matching("trelvon_vm_driver: effect ").size(), 2u);
  EXPECT_EQ(logs.matching("promise rejection").size(), 1u);
  const auto stale = logs.matching("stale promise resolution ignored");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_NE(stale[0].find("AlreadySettled"), std::string::npos) << stale[0];
}

}  // namespace
}  // namespace trelvon::vm_driver::testing
