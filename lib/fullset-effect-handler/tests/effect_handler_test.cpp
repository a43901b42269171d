/*
 * Exercises how an instance's emitted effects are carried out: action calls are recorded, tracked
 * and dispatched, sleeps are stored, and outcomes go through a batcher. The action-call
 * collaborators are scripted fakes writing to one shared journal, so a test can compare the order
 * of steps across them, while sleeps and outcomes are checked by SQL against Postgres. The fixture
 * owns the collaborators and the batcher's thread; handler() passes on whichever objects it holds
 * at that moment, so a test must replace them before calling it. The tests keep three results
 * apart: plain success, success carrying a reject that fails the call inside the workflow, and an
 * error.
 */
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/batcher/byte_bound.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/filter.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace trelvon::fullset_effect_handler {
namespace {

using namespace std::chrono_literals;
using vm_interpreter_extcallset::ActionCallEffect;
using vm_interpreter_extcallset::SleepEffect;
using vm_value::PromiseValue;
using Strings = std::vector<std::string>;

// Ids differ only in their last byte, so vm(1) and vm(2) are distinct and the same n gives the
// same id each time. Tests rely on that when they rebuild an id to look up a claim or a row.
InstanceId vm(std::uint8_t n) {
  ids::Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return InstanceId::from_bytes(b).value();
}

// One list shared by the recorder, requester and renewal fakes, which is what makes their relative
// order visible. The mutex covers add() only; tests read and clear `entries` directly, so they
// must do so while no handler call is running.
struct Journal {
  std::mutex mutex;
  Strings entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
};

// Answers each record with the current `reply`, which stays in force until a test changes it.
struct ScriptedRecorder final : RequestRecorder {
  explicit ScriptedRecorder(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  tl::expected<RecordOutcome, RequestRecordError> record(ActionCallRequestRecord r) override {
    journal->add(fmt::format("record {} {}", r.promise_state_id, r.effect_number));
    // The hook runs before the record is moved into `records`, so it sees the full record and the
    // state of the handler's collaborators before any answer is given.
    if (on_record) on_record(r);
    records.push_back(std::move(r));
    return reply;
  }
  std::shared_ptr<Journal> journal;
  tl::expected<RecordOutcome, RequestRecordError> reply = Recorded{task_kit::TimePoint{}};
  std::vector<ActionCallRequestRecord> records;
  std::function<void(const ActionCallRequestRecord&)> on_record;  // runs as each is recorded
};

// Accepts a call when no refusal is queued, so a test scripts exactly as many failures as it wants
// and the next attempt succeeds.
struct ScriptedRequester final : ActionRequester {
  explicit ScriptedRequester(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  tl::expected<void, RequestActionCallError> request_action_call(const action_core::ActionRef& ref,
                                                                 const std::vector<ReadyValue>&,
                                                                 EffectNumber number,
                                                                 PromiseStateId id) override {
    journal->add(fmt::format("dispatch {} {} {}", ref.action_name, id.value, number.value));
    if (refusals.empty()) return {};
    // The refusal is copied out and popped before the hook runs, so the hook sees only the
    // refusals still to come and the returned value does not depend on the deque.
    auto refusal = refusals.front();
    refusals.pop_front();
    if (on_refusal) on_refusal();
    return tl::unexpected(refusal);
  }
  std::shared_ptr<Journal> journal;
  std::deque<RequestActionCallError> refusals;  // the next calls' refusals, in order
  std::function<void()> on_refusal;             // runs at each refusal
};

// The two refusals lead to different handling in the tests below: a full queue is tried again, a
// closed one is not.
const RequestActionCallError queue_full{RequestActionCallError::Kind::PoolQueue, "Full", true};
const RequestActionCallError queue_closed{RequestActionCallError::Kind::PoolQueue, "Closed"};

// Notes only which promise's lock was handed over; the lock itself is dropped when the call
// returns, and nothing is renewed.
struct RecordingRenewal final : LockRenewal {
  explicit RecordingRenewal(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void track_for_renewal(HeldLock lock) override {
    journal->add(fmt::format("track {}", lock.promise_state_id));
  }
  std::shared_ptr<Journal> journal;
};

class EffectHandlerTest : public backend_pg_test_support::BackendPgTest {
 protected:
  void SetUp() override {
    BackendPgTest::SetUp();
    // A fatal assertion in the base SetUp() only returns from that function, so without this check
    // the lines below would go on to use a backend that may not be set up.
    if (HasFatalFailure()) return;
    auto b = workflow_completion::outcome_batcher(*backend_, batcher::Settings{1, 1ms}, shutdown_);
    outcomes_ = std::move(b.handle);
    // The batcher's loop needs a thread of its own, because handle_effect() on an outcome expects
    // an answer from it while the test thread waits.
    task_ = std::thread(std::move(b.run));
  }
  void TearDown() override {
    // The cancel must come before the join, or the join would wait for a loop that was never told
    // to end. The thread is not joinable if SetUp() returned early or the test joined it already.
    // The base goes last because the loop works on its backend.
    shutdown_.cancel();
    if (task_.joinable()) task_.join();
    BackendPgTest::TearDown();
  }

  // Passes on the fixture's members as they are now. A ledger, list or token assigned to the
  // fixture afterwards does not reach a handler built earlier.
  EffectHandler handler(InstanceId id) {
    std::shared_ptr<RequestRecorder> requests = recorder;
    if (recorder_override) requests = recorder_override;
    return EffectHandler(id, Collaborators{outcomes_, requests, requester, renewal, *backend_,
                                           ledger, adoption, stop, fences});
  }
  // Runs `sql` as a scalar subquery cast to text, so counts, booleans and timestamps all compare
  // as strings, as in "1" or "true". A failed query marks the test as failed but does not stop it;
  // the caller then gets an empty string.
  std::string scalar(const std::string& sql) {
    auto conn = backend_->pool().acquire();
    auto rows = conn->query(fmt::format("SELECT ({})::text AS v", sql).c_str());
    EXPECT_TRUE(rows.has_value()) << sql;
    if (!rows || rows->size() != 1) return "";
    return rows->text(0, rows->column("v", postgres_pool::oid::text).value()).value();
  }

 public:
  // Public because the cases' lambdas reach these members through an EffectHandlerTest&, which a
  // derived test class may not do with protected ones. The journal is declared first since members
  // are initialized in order of declaration and the fakes below copy it.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>(journal);
  std::shared_ptr<RequestRecorder> recorder_override;  // when set, used instead of `recorder`
  std::shared_ptr<ScriptedRequester> requester = std::make_shared<ScriptedRequester>(journal);
  std::shared_ptr<RecordingRenewal> renewal = std::make_shared<RecordingRenewal>(journal);
  std::shared_ptr<action_effect_reconciler::DeliveryLedger> ledger =
      std::make_shared<action_effect_reconciler::DeliveryLedger>();
  std::shared_ptr<action_effect_reconciler::AdoptionList> adoption =
      std::make_shared<action_effect_reconciler::AdoptionList>();
  // Given to the handlers as the node's stop. It is separate from shutdown_, which ends only the
  // fixture's outcome batcher.
  task_kit::CancellationToken stop;
  std::shared_ptr<action_effect_reconciler::InstanceFences> fences =
      std::make_shared<action_effect_reconciler::InstanceFences>();
  // Keeps what enter() returned alive after a case's arrange step has ended, until the next case
  // resets it.
  std::shared_ptr<void> fence_entry;
  workflow_completion::OutcomeBatcherHandle outcomes_;
  task_kit::CancellationToken shutdown_;
  std::thread task_;
};

// Promise id and effect number are separate arguments so that tests can give them different values
// and notice if the two are swapped.
vm_driver::EmittedEffect action_call(std::uint64_t promise, std::uint64_t number,
                                     std::vector<ReadyValue> args) {
  return {vm_interpreter_extcallset::Effect{
              ActionCallEffect{PromiseStateId{promise}, {"charge", "shop", {}}, std::move(args)}},
          EffectNumber{number}};
}

// The result of make() is unwrapped unchecked, so `secs` has to be a duration it accepts.
vm_driver::EmittedEffect sleep_effect(std::uint64_t promise, std::uint64_t number,
                                      std::uint64_t secs, bool skip_allowed = false) {
  return {vm_interpreter_extcallset::Effect{
              SleepEffect{PromiseStateId{promise},
                          nonzero_duration::NonZeroDuration::make(secs, 0).value(), skip_allowed}},
          EffectNumber{number}};
}

// Builds from the inside out: depth 0 is the bare integer 1, depth 2 is [[1]].
ReadyValue nested_lists(int depth) {
  ReadyValue v = ReadyValue::from_int(1);
  for (int i = 0; i < depth; ++i) v = ReadyValue::from_list({PromiseValue{std::move(v)}});
  return v;
}

// Each case handles one call, promise 4 with effect number 2 on vm(1), and then checks four
// things: the result, the full journal, whether the key is still claimed, and whether the instance
// is listed for adoption.
TEST_F(EffectHandlerTest, ActionCalls) {
  struct Case {
    const char* name;
    std::function<void(EffectHandlerTest&)> arrange;
    std::vector<ReadyValue> args;
    std::string error;  // empty: success
    // Compared as a whole and in order, so an extra or missing step fails the case as much as a
    // wrong one.
    Strings journal;
    bool in_flight = false;  // the call's key stays claimed as delivered
    bool listed = false;     // the instance is listed for adoption
  };
  const Case cases[] = {
      {"recorded, its lock tracked, then dispatched",
       [](auto&) {},
       {ReadyValue::from_int(1)},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2"},
       true},
      {"a full dispatch queue is waited out",
       [](auto& t) {
         // Two refusals mean three attempts: the third finds the deque empty and is accepted,
         // hence three dispatch entries.
         t.requester->refusals = {queue_full, queue_full};
       },
       {},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2", "dispatch charge 4 2",
        "dispatch charge 4 2"},
       true},
      // Lock renewal found the row gone (its completion recorded elsewhere) and released the key.
      {"a row gone while the queue was full is not dispatched; the effect succeeds",
       [](auto& t) {
         // More refusals are queued than are used. The single dispatch entry therefore shows that
         // the released claim ended the retries, not that the script ran out.
         t.requester->refusals = {queue_full, queue_full, queue_full};
         t.requester->on_refusal = [&t] { t.ledger->release({vm(1), 4}); };
       },
       {},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2"}},
      {"the instance's fence ends the wait for room; the row is left for adoption",
       [](auto& t) {
         // The token is local, but the hook holds a copy, and cancelling a copy cancels the token
         // that was entered. It fires during the first refusal, so the wait that follows is the
         // one cut short.
         const task_kit::CancellationToken fence;
         t.fence_entry = t.fences->enter(vm(1), fence);
         t.requester->refusals = {queue_full, queue_full, queue_full};
         t.requester->on_refusal = [fence] { fence.cancel(); };
       },
       {},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2"},
       false,
       true},
      // Its row may have been locked by an adoption round that saw the key claimed here and left
      // it to this dispatch: listed, the next round delivers it.
      {"a replay is neither dispatched nor tracked; the instance is listed for adoption",
       [](auto& t) { t.recorder->reply = Replayed{}; },
       {},
       "",
       {"record 4 2"},
       false,
       true},
      {"a replay of a call in flight leaves it claimed",
       [](auto& t) {
         // The key is claimed before the handler runs, as if an earlier delivery still held it.
         // The handler must not release a claim it did not make, and with that delivery under way
         // there is no need to list the instance.
         t.recorder->reply = Replayed{};
         ASSERT_TRUE(t.ledger->claim({vm(1), 4}));
       },
       {},
       "",
       {"record 4 2"},
       true},
      {"a divergent payload fails",
       [](auto& t) { t.recorder->reply = tl::unexpected(RequestRecordError::DivergentPayload); },
       {},
       "Extcall(Action(Record(DivergentPayload)))",
       {"record 4 2"}},
      {"a closed batcher fails",
       [](auto& t) { t.recorder->reply = tl::unexpected(RequestRecordError::Closed); },
       {},
       "Extcall(Action(Record(Closed)))",
       {"record 4 2"}},
      {"a closed dispatch queue keeps the row, releases its claim and lists the instance",
       [](auto& t) {
         // The first refusal is waited out and the second ends the call with an error. The row was
         // recorded by then, so the instance is still listed even though the effect fails.
         t.requester->refusals = {queue_full, queue_closed};
       },
       {},
       "Extcall(Action(Deliver(PoolQueue(Closed))))",
       {"record 4 2", "track 4", "dispatch charge 4 2", "dispatch charge 4 2"},
       false,
       true},
      {"a queue closed by the node's stop is a hand-off given up, no failure",
       [](auto& t) {
         // The same refusal as in the case above, but with the stop already cancelled it turns
         // from an error into a success; the claim and the listing end up the same.
         t.requester->refusals = {queue_closed};
         t.stop.cancel();
       },
       {},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2"},
       false,
       true},
      {"a full queue at shutdown is given up; the row is left for adoption",
       [](auto& t) {
         // The stop is cancelled before the call begins, yet one dispatch is still attempted; only
         // the wait for room is skipped. A second attempt would have been accepted and would show
         // in the journal.
         t.requester->refusals = {queue_full};
         t.stop.cancel();
       },
       {},
       "",
       {"record 4 2", "track 4", "dispatch charge 4 2"},
       false,
       true},
      {"an argument holding a pending promise fails before anything is recorded",
       [](auto&) {},
       {ReadyValue::from_list(
           {PromiseValue{ReadyValue::from_int(1)}, PromiseValue::pending(PromiseStateId{3})})},
       "Extcall(Action(Deliver(Convert(PendingPromiseError(PromiseStateId(3))))))",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything a case can alter is cleared or replaced here, since a leftover claim, listing or
    // cancelled token would change the next case's outcome. `records` is left alone on purpose of
    // the check after the loop, which reads the first case's record.
    journal->entries.clear();
    recorder->reply = Recorded{task_kit::TimePoint{}};
    requester->refusals.clear();
    requester->on_refusal = nullptr;
    fences = std::make_shared<action_effect_reconciler::InstanceFences>();
    fence_entry.reset();
    ledger = std::make_shared<action_effect_reconciler::DeliveryLedger>();
    adoption = std::make_shared<action_effect_reconciler::AdoptionList>();
    stop = task_kit::CancellationToken{};
    // Arranging comes after the resets, which would undo it, and before handler(), which picks up
    // the new objects.
    c.arrange(*this);
    auto h = handler(vm(1));
    auto r = h.handle_effect(action_call(4, 2, c.args));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().debug;
      EXPECT_FALSE(r->reject.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().debug, c.error);
    }
    EXPECT_EQ(journal->entries, c.journal);
    EXPECT_EQ(ledger->contains({vm(1), 4}), c.in_flight);
    EXPECT_EQ(adoption->contains(vm(1)), c.listed);
  }
  // The recorded payload is the stored form of the action reference and the arguments.
  ASSERT_FALSE(recorder->records.empty());
  // Index 0 is the first case's record, the one whose only argument is the integer 1, because
  // `records` grows through all the cases.
  EXPECT_EQ(recorder->records[0].vm_id, vm(1));
  auto payload = vm_codec_msgpack::MsgPackCodec{}
                     .decode<action_effect_reconciler::ActionCallRequestPayload<ReadyValue>>(
                         recorder->records[0].request);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->action_ref.action_name, "charge");
  EXPECT_EQ(payload->arguments, std::vector<ReadyValue>{ReadyValue::from_int(1)});
}

// A revived instance replays a fan-out whose rows are recorded already: each call's claim goes
// as soon as its own batch is answered, not after the whole run is recorded again, so that an
// adoption round delivers those rows while the later batches are still on their way. Three calls
// of 25,000,000 bytes take two batches of at most 64 MiB.
TEST_F(EffectHandlerTest, AReplayedCallsClaimGoesAsItsBatchIsAnswered) {
  recorder->reply = Replayed{};
  // Each text is below the 26,214,400-byte worker limit, so no call is rejected for its size. Two
  // make 50,000,000 bytes and fit in 67,108,864; a third would make 75,000,000 and so opens the
  // second batch.
  const ReadyValue big = ReadyValue::from_string(std::string(25'000'000, 'x'));
  std::vector<vm_driver::EmittedEffect> effects;
  for (std::uint64_t p = 1; p <= 3; ++p) effects.push_back(action_call(p, p + 10, {big}));
  bool checked = false;
  recorder->on_record = [&](const ActionCallRequestRecord& r) {
    // Call 3 is alone in the second batch, so when it is recorded the first batch has been
    // answered and the claims of calls 1 and 2 must be gone.
    if (r.promise_state_id != 3) return;
    checked = true;
    for (std::uint64_t p : {1, 2}) {
      EXPECT_FALSE(ledger->contains({vm(1), p})) << "claim of replayed call " << p << " kept";
    }
    EXPECT_TRUE(adoption->contains(vm(1)));
  };
  auto h = handler(vm(1));
  const auto results = h.handle_effects(std::move(effects));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  // Without this flag the test would pass if call 3 were never recorded and the checks in the hook
  // never ran.
  EXPECT_TRUE(checked);
  EXPECT_EQ(ledger->size(), 0u);
  EXPECT_EQ(journal->entries, (Strings{"record 1 11", "record 2 12", "record 3 13"}));
}

// An integer takes 4 message levels and each list around it adds 2, so 48 lists come to 4 + 2 * 48
// = 100, exactly the limit, and 49 go past it.
TEST_F(EffectHandlerTest, ArgumentsTooDeepForWorkersFailTheCallWithoutSendingIt) {
  auto h = handler(vm(1));
  auto fits = h.handle_effect(action_call(4, 2, {nested_lists(48)}));
  ASSERT_TRUE(fits.has_value());
  EXPECT_FALSE(fits->reject.has_value());
  // Drops the accepted call's entries, so that the empty journal below speaks for the second call
  // alone.
  journal->entries.clear();

  // The shallow first argument shows that the message counts arguments from zero: the deep one is
  // number 1. The result still has a value, because a reject is reported to the workflow and is
  // not a failure of the effect.
  auto r = h.handle_effect(action_call(5, 3, {ReadyValue::from_int(0), nested_lists(49)}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->reject.has_value());
  EXPECT_EQ(r->reject->promise_state_id, PromiseStateId{5});
  EXPECT_EQ(r->reject->exception.type_id, "ValueError");
  EXPECT_EQ(r->reject->exception.details.as_string(),
            "action argument 1 is nested too deeply to be sent to a worker (more than 100 "
            "protobuf message levels)");
  EXPECT_TRUE(journal->entries.empty()) << "nothing recorded or dispatched";
}

// A call whose dispatch would exceed a worker's message fails inside the workflow, naming its
// size and the limit, before anything is recorded or dispatched; one exactly at the limit goes.
// Shared values are measured by their payloads: the doubled lists below expand to 2^21 texts.
TEST_F(EffectHandlerTest, CallsTooLargeForWorkersFailWithoutSendingThem) {
  namespace convert = vm_value_python_convert_proto;
  const action_core::ActionRef ref{"charge", "shop", {"a", "b", "c", "d"}};
  // Measures the arguments independently of the handler, with the metadata allowance included, to
  // find the exact limit and to predict the size quoted in the reject.
  const auto framed = [&](const std::vector<ReadyValue>& args) {
    convert::EncodedSize size;
    return convert::ActionArgumentsConverter{}.framed_size(ref, args, call_metadata_bytes, size);
  };
  const auto text = [](std::size_t n) { return ReadyValue::from_string(std::string(n, 'x')); };
  constexpr std::uint64_t limit = proto::max_message_bytes;
  // Near the limit a text's framing no longer grows with it: one byte more is one byte more.
  const std::size_t near = limit - 200;
  // Measures a text slightly under the limit and adds the bytes still free. If that call came to
  // limit - 150, the text would grow by 150 and the whole call would land on the limit.
  const std::size_t longest = near + (limit - framed({ReadyValue::from_int(1), text(near)}));
  ASSERT_EQ(framed({ReadyValue::from_int(1), text(longest)}), limit);
  // 2^21 texts of 10 bytes are 20,971,520 bytes, under the limit by themselves; the framing around
  // each text and list takes the value over it. At 21 lists deep it passes the nesting check, so
  // size is what refuses it.
  ReadyValue doubled = text(10);
  for (int n = 0; n < 21; ++n)
    doubled = ReadyValue::from_list({PromiseValue{doubled}, PromiseValue{doubled}});

  struct Case {
    std::string name;
    std::vector<ReadyValue> args;
    bool fits;
  };
  const Case cases[] = {
      {"at the limit", {ReadyValue::from_int(1), text(longest)}, true},
      {"one byte over", {ReadyValue::from_int(1), text(longest + 1)}, false},
      {"a text over the limit", {text(limit + 1)}, false},
      {"the doubled list", {doubled}, false},
      {"the doubled list four times", {doubled, doubled, doubled, doubled}, false},
  };
  // The ledger is not renewed between these cases, so each gets a promise id of its own and cannot
  // meet the claim left by the call that fits.
  std::uint64_t promise = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal->entries.clear();
    auto h = handler(vm(1));
    ++promise;
    auto r = h.handle_effect(
        {vm_interpreter_extcallset::Effect{ActionCallEffect{PromiseStateId{promise}, ref, c.args}},
         EffectNumber{promise}});
    ASSERT_TRUE(r.has_value()) << r.error().debug;
    if (c.fits) {
      EXPECT_FALSE(r->reject.has_value());
      EXPECT_FALSE(journal->entries.empty());
      continue;
    }
    ASSERT_TRUE(r->reject.has_value());
    EXPECT_EQ(r->reject->promise_state_id, PromiseStateId{promise});
    EXPECT_EQ(r->reject->exception.type_id, "ValueError");
    EXPECT_EQ(r->reject->exception.details.as_string(),
              fmt::format("action call charge is {} bytes once encoded, over the 26214400-byte "
                          "message limit of a worker",
                          framed(c.args)));
    EXPECT_TRUE(journal->entries.empty()) << "nothing recorded or dispatched";
  }
}

// The checks before the size check follow a payload the arguments share once: 1,024 arguments
// each `v = [v, v]` 40 times (2^40 leaves apiece written out, 41 payloads in all) are refused by
// their size, and a pending promise at the bottom of such a value is found, each in a walk of
// the distinct payloads (a walk of the expanded values would not end).
TEST_F(EffectHandlerTest, ArgumentsSharingPayloadsAreWalkedOnce) {
  const auto doubled = [](PromiseValue leaf) {
    // The leaf may be pending, and a pending promise can only sit inside another value, so it
    // starts in a list of one. With the 40 doublings that makes 41 levels of lists, or 4 + 2 * 41
    // = 86 message levels, within the limit of 100.
    ReadyValue v = ReadyValue::from_list({std::move(leaf)});
    for (int n = 0; n < 40; ++n) v = ReadyValue::from_list({PromiseValue{v}, PromiseValue{v}});
    return v;
  };
  std::vector<std::string> names;
  for (int k = 0; k < 1024; ++k) names.push_back(fmt::format("a{}", k));
  const action_core::ActionRef ref{"charge", "shop", names};

  const ReadyValue ready = doubled(PromiseValue{ReadyValue::from_string("abcdefgh")});
  auto h = handler(vm(1));
  auto r = h.handle_effect({vm_interpreter_extcallset::Effect{ActionCallEffect{
                                PromiseStateId{4}, ref, std::vector<ReadyValue>(1024, ready)}},
                            EffectNumber{4}});
  ASSERT_TRUE(r.has_value()) << r.error().debug;
  ASSERT_TRUE(r->reject.has_value());
  // Only the start is compared, as the size is astronomical: the text alone is 8 bytes times 2^40
  // leaves times 1,024 arguments, or 2^53 bytes.
  EXPECT_TRUE(r->reject->exception.details.as_string().starts_with("action call charge is "))
      << r->reject->exception.details.as_string();
  EXPECT_TRUE(journal->entries.empty()) << "nothing recorded or dispatched";

  // The pending promise is in the last argument, behind 1,023 that hold none. These arguments are
  // also far too large, so getting the promise error and not a reject shows that the promise check
  // comes first.
  std::vector<ReadyValue> args(1023, ready);
  args.push_back(doubled(PromiseValue::pending(PromiseStateId{9})));
  auto pending = h.handle_effect(
      {vm_interpreter_extcallset::Effect{ActionCallEffect{PromiseStateId{5}, ref, args}},
       EffectNumber{5}});
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().debug,
            "Extcall(Action(Deliver(Convert(PendingPromiseError(PromiseStateId(9))))))");
}

// One ArgumentWalks object serves all the calls here, so what it learned about a payload must stay
// correct when that payload turns up again, alone or inside another value.
TEST(ArgumentWalks, ShareWhatTheyFoundAcrossArguments) {
  ReadyValue v = ReadyValue::from_list({PromiseValue{ReadyValue::from_int(1)}});
  for (int n = 0; n < 40; ++n) v = ReadyValue::from_list({PromiseValue{v}, PromiseValue{v}});
  ArgumentWalks walks;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(walks.first_pending_promise(v), std::nullopt);
    // 41 lists at 2 levels each, plus 4 for the integer, give 86. That is under the point where
    // counting stops, so the figure is exact.
    EXPECT_EQ(walks.python_message_levels(v), 2u + 2 * 41 + 2);
  }
  // A value holding the same payloads and a pending promise beside them.
  const ReadyValue both = ReadyValue::from_list(
      {PromiseValue{v}, PromiseValue::pending(PromiseStateId{7}), PromiseValue{v}});
  // Both neighbours of the pending promise are already known to hold none; that knowledge must not
  // end the search of the list around them. The extra list adds 2 levels, for 88.
  EXPECT_EQ(walks.first_pending_promise(both), PromiseStateId{7});
  EXPECT_EQ(walks.python_message_levels(both), 2u + 2 * 42 + 2);
}

// Levels follow the deepest path: a list or an exception adds 2 to what it holds and a dict adds
// 3, while an empty list costs the same as an integer. Counting stops one past the limit of 100,
// so 49 lists give 101 where the full sum would be 102.
TEST(PythonMessageLevels, CountsNestedMessages) {
  vm_value::Dict d;
  d.insert_or_assign("k", PromiseValue{ReadyValue::from_int(1)});
  struct Case {
    const char* name;
    ReadyValue value;
    std::size_t levels;
  };
  const Case cases[] = {
      {"int", ReadyValue::from_int(1), 4},
      {"empty list", ReadyValue::from_list({}), 4},
      {"list of int", nested_lists(1), 6},
      {"dict of int", ReadyValue::from_dict(d), 7},
      {"exception with int details",
       ReadyValue::from_exception({"E", PromiseValue{ReadyValue::from_int(1)}}), 6},
      {"48 nested lists", nested_lists(48), 100},
      {"49 nested lists", nested_lists(49), 101},
      {"1000 nested lists stop counting past the limit", nested_lists(1000), 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(python_message_levels(c.value), c.levels);
  }
}

TEST_F(EffectHandlerTest, SleepsAreRecordedOnceWithTheirFullDuration) {
  auto h = handler(vm(2));
  const std::string key = fmt::format("vm_id = '{}' AND promise_state_id = 6", vm(2).to_string());
  // Skipping is allowed for this sleep, yet the row must still carry the whole hour.
  ASSERT_TRUE(h.handle_effect(sleep_effect(6, 1, 3600, /*skip_allowed=*/true)).has_value());
  const std::string wake = scalar("SELECT wake_at FROM sleep_requests WHERE " + key);
  // The 10 seconds of slack cover the time between storing the row and this query, since wake_at
  // was set from an earlier moment.
  EXPECT_EQ(
      scalar("SELECT wake_at > NOW() + interval '3590 seconds' FROM sleep_requests WHERE " + key),
      "true");

  // A replay keeps the first wake time; another effect number for the key is refused.
  ASSERT_TRUE(h.handle_effect(sleep_effect(6, 1, 7200)).has_value());
  EXPECT_EQ(scalar("SELECT wake_at FROM sleep_requests WHERE " + key), wake);
  // The key and the duration match the first sleep; only the effect number differs, so that alone
  // causes the refusal.
  auto divergent = h.handle_effect(sleep_effect(6, 2, 3600));
  ASSERT_FALSE(divergent.has_value());
  EXPECT_EQ(divergent.error().debug, "Extcall(Sleep(DivergentEffectNumber([SleepKey { vm_id: " +
                                         vm(2).to_string() + ", promise_state_id: 6 }])))");

  // Ids past the signed 64-bit columns are refused before any statement.
  auto too_big = h.handle_effect(sleep_effect(1ull << 63, 4, 60));
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().debug.rfind("Extcall(Sleep(OutOfRange(", 0), 0u)
      << too_big.error().debug;

  // A sleep far beyond any calendar is stored at the furthest offset the store allows.
  ASSERT_TRUE(h.handle_effect(sleep_effect(7, 3, 1ull << 62)).has_value());
}

TEST_F(EffectHandlerTest, OutcomesGoThroughTheOutcomeBatcher) {
  auto h = handler(vm(3));
  const vm_driver::EmittedEffect done{
      vm_interpreter_coreset::Effect{vm_interpreter_coreset::Complete{ReadyValue::from_int(5)}},
      EffectNumber{0}};
  ASSERT_TRUE(h.handle_effect(done).has_value());
  // The row is already there when handle_effect() returns, so success means the outcome was stored
  // and not just queued.
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm_execution_results WHERE vm_id = '{}'",
                               vm(3).to_string())),
            "1");
  // Ends the batcher here so that it is certainly gone before the next call; TearDown() then finds
  // the thread no longer joinable and skips its own join.
  shutdown_.cancel();
  task_.join();
  auto closed = h.handle_effect(done);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().debug, "Core(Record(Closed))");
}

// Records every batch at once, noting how many of the fan-out's keys were claimed (encoded) by
// then; answers each record as `reply`.
struct BatchingRecorder final : RequestRecorder {
  // `calls` is the size of the fan-out, whose promise ids must run from 1 to `calls`, because
  // record_all() probes exactly those keys in the ledger.
  BatchingRecorder(std::shared_ptr<Journal> j,
                   std::shared_ptr<action_effect_reconciler::DeliveryLedger> l, InstanceId id,
                   std::uint64_t calls)
      : journal(std::move(j)), ledger(std::move(l)), vm_id(id), count(calls) {}
  tl::expected<RecordOutcome, RequestRecordError> record(ActionCallRequestRecord r) override {
    // A single record goes through the same path as a batch of one, so it too is journaled as
    // record_all. The result has one entry per record, which keeps front() valid.
    return record_all({std::move(r)}).front();
  }
  std::vector<tl::expected<RecordOutcome, RequestRecordError>> record_all(
      std::vector<ActionCallRequestRecord> records) override {
    std::uint64_t claimed = 0;
    for (std::uint64_t p = 1; p <= count; ++p) claimed += ledger->contains({vm_id, p}) ? 1 : 0;
    journal->add(fmt::format("record_all {} claimed {}", records.size(), claimed));
    std::vector<tl::expected<RecordOutcome, RequestRecordError>> out;
    // Outcomes are pushed in the order of the records, one for each, so a caller can match them by
    // position. The failing call is picked by its id, so it fails in a batch of any size, also
    // when sent alone.
    for (const auto& r : records) {
      out.push_back(r.promise_state_id == out_of_memory_at
                        ? tl::expected<RecordOutcome, RequestRecordError>(
                              tl::unexpected(RequestRecordError::OutOfMemory))
                        : Recorded{task_kit::TimePoint{}});
    }
    return out;
  }
  std::shared_ptr<Journal> journal;
  std::shared_ptr<action_effect_reconciler::DeliveryLedger> ledger;
  InstanceId vm_id;
  std::uint64_t count;
  // Zero matches no call, as the promise ids start at 1.
  std::uint64_t out_of_memory_at = 0;  // this call's record fails for want of memory
};

// A fan-out's requests are encoded as their 64 MiB batch is gathered, not all before the first
// batch is recorded: the node holds one batch of encoded requests (and the one carried to the
// next), whatever the count. Seven calls of a third of the bound: batches of 3, 3 and 1.
TEST_F(EffectHandlerTest, AFanOutsRequestsAreEncodedBatchByBatch) {
  // With a bound of 67,108,864 bytes each text is 22,365,525 bytes. Three leave 12,289 bytes for
  // their encoding, a fourth cannot fit, and each is still under the worker's message limit.
  const ReadyValue third =
      ReadyValue::from_string(std::string(batcher::default_max_bytes / 3 - 4096, 'x'));
  constexpr std::uint64_t calls = 7;
  std::vector<vm_driver::EmittedEffect> effects;
  for (std::uint64_t p = 1; p <= calls; ++p) effects.push_back(action_call(p, p, {third}));
  auto batching = std::make_shared<BatchingRecorder>(journal, ledger, vm(4), calls);
  recorder_override = batching;
  auto h = handler(vm(4));
  auto results = h.handle_effects(std::move(effects));
  ASSERT_EQ(results.size(), calls);
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  Strings batches;
  // The journal also holds the track and dispatch entries of these calls, which say nothing about
  // the batches.
  for (const auto& e : journal->entries) {
    if (e.starts_with("record_all")) batches.push_back(e);
  }
  // To learn that a batch is full the handler has to encode one call more, which it carries over:
  // the first batch of 3 sees 4 claims, the second sees 6 plus the carried seventh, and the last
  // finds no more to encode. Claims of dispatched calls stay, so the count never falls.
  EXPECT_EQ(batches, (Strings{"record_all 3 claimed 4", "record_all 3 claimed 7",
                              "record_all 1 claimed 7"}));
}

// A request that cannot be recorded even alone for want of memory ends the run (std::bad_alloc,
// the driver's step failure) once the calls after it are released; the calls before it are
// dispatched.
TEST_F(EffectHandlerTest, ARequestThatFindsNoMemoryEndsItsRun) {
  constexpr std::uint64_t calls = 3;
  std::vector<vm_driver::EmittedEffect> effects;
  for (std::uint64_t p = 1; p <= calls; ++p) {
    effects.push_back(action_call(p, p, {ReadyValue::from_int(1)}));
  }
  auto batching = std::make_shared<BatchingRecorder>(journal, ledger, vm(5), calls);
  batching->out_of_memory_at = 2;
  recorder_override = batching;
  auto h = handler(vm(5));
  EXPECT_THROW((void)h.handle_effects(std::move(effects)), std::bad_alloc);
  // Starts at 2 because call 1 was dispatched before the run ended; the failed call and the one
  // after it must not stay claimed.
  for (std::uint64_t p = 2; p <= calls; ++p) EXPECT_FALSE(ledger->contains({vm(5), p})) << p;
  EXPECT_NE(std::find(journal->entries.begin(), journal->entries.end(), "dispatch charge 1 1"),
            journal->entries.end());
  // The recorder did accept call 3, so its absence here shows that the failure of call 2 stops
  // later dispatches even when their rows were recorded.
  EXPECT_EQ(std::find(journal->entries.begin(), journal->entries.end(), "dispatch charge 3 3"),
            journal->entries.end());
}

}  // namespace
}  // namespace trelvon::fullset_effect_handler
