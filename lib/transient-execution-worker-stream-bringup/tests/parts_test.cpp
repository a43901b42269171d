/*
 * Exercises the decoding of action results, the encoding of workflow outcomes and the settler's
 * wait. The first two run tables of cases over small protobuf payloads. Most settler tests put a
 * background thread in the wait while the test records sleeps, sends results, cancels or advances
 * a manual clock, then join that thread to read what it returned. Calls that need no further time
 * to pass are made on the test's own thread.
 */
#include "parts.hpp"

#include <trelvon/proto/python_value.pb.h>
#include <trelvon/log/log.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

namespace trelvon::transient_execution_worker_stream_bringup::detail {
namespace {

using vm_driver::ReadyException;
using vm_driver::ReadyValue;

// Builds the 16 metadata bytes, both numbers big-endian: correlation(2, 9) is seven zero bytes, 2,
// seven zero bytes, 9.
std::string correlation(std::uint64_t effect, std::uint64_t promise) {
  std::string out;
  for (std::uint64_t v : {effect, promise}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

std::string value_payload(std::int64_t v) {
  python_value::ActionOutcome outcome;
  outcome.mutable_value()->mutable_primitive_value()->set_int_value(v);
  return outcome.SerializeAsString();
}

std::string exception_payload(const std::string& type) {
  python_value::ActionOutcome outcome;
  outcome.mutable_exception()->set_type_id(type);
  outcome.mutable_exception()->mutable_details()->mutable_primitive_value()->set_string_value("x");
  return outcome.SerializeAsString();
}

TEST(CompletionFromResult, DecodesCorrelationAndOutcome) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string payload;
    std::optional<std::uint64_t> promise;  // empty: the conversion fails
    std::string error;                     // its debug form
    std::optional<std::int64_t> value;
    std::string exception_type;
  };
  // Two 0xff bytes are no protobuf message: each says that the tag goes on, and the input ends
  // first.
  const Case cases[] = {
      {"16 bytes, a value", correlation(2, 9), value_payload(7), 9, "", 7, ""},
      {"20 bytes: the first 16 count", correlation(1, 3) + "abcd", value_payload(1), 3, "", 1, ""},
      {"an exception", correlation(1, 4), exception_payload("KeyError"), 4, "", {}, "KeyError"},
      {"8 bytes",
       correlation(1, 3).substr(0, 8),
       value_payload(1),
       {},
       "Metadata(ActionCallCorrelationDecodeError)",
       {},
       ""},
      {"payload not an outcome", correlation(1, 3), "\xff\xff", {}, "Outcome(", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    messages::ActionResult result;
    result.set_metadata(c.metadata);
    result.set_payload(c.payload);
    auto got = completion_from_result(result);
    if (!c.promise) {
      ASSERT_FALSE(got);
      // Matches a prefix, so a case can give just "Outcome(" and leave the decoder's own wording
      // open.
      EXPECT_EQ(got.error().debug.rfind(c.error, 0), 0u) << got.error().debug;
      continue;
    }
    ASSERT_TRUE(got) << got.error().debug;
    EXPECT_EQ(got->promise_state_id.value, *c.promise);
    EXPECT_EQ(got->ack, nullptr);
    if (c.value) {
      ASSERT_TRUE(got->result);
      EXPECT_EQ(got->result->as_int(), *c.value);
    } else {
      ASSERT_FALSE(got->result);
      EXPECT_EQ(got->result.error().type_id, c.exception_type);
    }
  }
}

// Gives depth + 1 lists, as the empty one it starts from counts too: nested_lists(0) is that empty
// list and nested_lists(49) is 50 lists.
ReadyValue nested_lists(int depth) {
  ReadyValue v = ReadyValue::from_list({});
  for (int i = 0; i < depth; ++i) {
    std::vector<vm_value::PromiseValue> items;
    items.emplace_back(std::move(v));
    v = ReadyValue::from_list(std::move(items));
  }
  return v;
}

// What the client could not decode is never sent: the driver refuses such an outcome before it
// comes here, and the conversion, the last check, encodes the error in its place.
TEST(OutcomeResponse, EncodesTheOutcomeOrTheErrorOfOneTheClientCannotDecode) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* refused;  // the error's text, or null when the outcome is sent itself
  };
  const char* const too_deep =
      "the workflow's result is nested too deeply to be sent to a client (more than 100 "
      "protobuf message levels)";
  // Each further list costs two message levels, so 50 lists land on the limit of 100 and one more
  // jumps to 102; the pair holds the limit from both sides. An exception's details are measured as
  // well, and their refusal has its own text.
  Case cases[] = {
      {"a value", ReadyValue::from_int(3), nullptr},
      {"an exception", ReadyException{"KeyError", ReadyValue::from_string("k")}, nullptr},
      {"50 nested lists, the innermost empty: level 100", nested_lists(49), nullptr},
      {"51 nested lists: level 102", nested_lists(50), too_deep},
      {"an exception with deep details", ReadyException{"E", nested_lists(60)},
       "the workflow's unhandled exception is nested too deeply to be sent to a client (more "
       "than 100 protobuf message levels)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = convert_workflow_outcome_to_stream_response(c.outcome);
    // Even a refused outcome comes back as a message and not as a Status, since the error is
    // encoded as an outcome of its own.
    ASSERT_TRUE(std::holds_alternative<m::WorkflowStreamResponse>(response));
    python_value::WorkflowOutcome decoded;
    // protobuf's own reader stops at the same depth as the client's.
    ASSERT_TRUE(
        decoded.ParseFromString(std::get<m::WorkflowStreamResponse>(response).outcome().payload()));
    if (c.refused == nullptr) continue;
    ASSERT_TRUE(decoded.has_exception());
    EXPECT_EQ(decoded.exception().type_id(), "ResourceLimitError");
    EXPECT_EQ(decoded.exception().details().primitive_value().string_value(), c.refused);
  }
}

// ---- the run's settler: the client's action results and the run's sleeps, waited on together

using task_kit::CancellationToken;
using task_kit::ManualClock;
using transient_sleep_reconciler::NonZeroDuration;
using transient_sleep_reconciler::PromiseStateId;
using namespace std::chrono_literals;
using Batch = tl::expected<std::vector<vm_driver::PromiseSettlement>, vm_driver::SettleWaitError>;

NonZeroDuration secs(std::uint64_t s) {
  return *NonZeroDuration::make(s, 0);
}

std::vector<std::uint64_t> ids_of(const std::vector<vm_driver::PromiseSettlement>& batch) {
  std::vector<std::uint64_t> out;
  for (const auto& s : batch) out.push_back(s.promise_state_id.value);
  return out;
}

// One run's settler over a manual clock, with the client's side of the results queue.
struct InMemoryRun {
  // Member order matters: the reconciler is made from the clock, and the settler, built last,
  // takes the receiver and the poller out of the members above it. It is also the first to be
  // destroyed.
  ManualClock clock;
  transient_sleep_reconciler::Reconciler sleeps =
      transient_sleep_reconciler::make_reconciler(false, clock);
  task_kit::QueuePair<m::ActionResult> results = task_kit::bounded_queue<m::ActionResult>(8);
  int rooms_freed = 0;
  std::shared_ptr<ClientEnd> client_end = std::make_shared<ClientEnd>();
  // The lambda holds `this`, so a run must stay where it was built. With a background wait the
  // count changes on that thread, and is read after the join.
  Settler settler{std::move(results.rx), [this] { ++rooms_freed; }, std::move(sleeps.poller),
                  client_end};

  m::ActionResult result(std::uint64_t promise) {
    m::ActionResult r;
    r.set_metadata(correlation(1, promise));
    r.set_payload(value_payload(5));
    return r;
  }
};

// Waits on another thread, so that the test can move the manual clock while the settler waits.
class BackgroundWait {
 public:
  // The token is captured by copy, and a cancel on the test's own token still reaches the wait.
  // The settler is held by reference and must outlive this object, which declaring the run first
  // ensures.
  explicit BackgroundWait(Settler& settler, CancellationToken token = {})
      : thread_([this, &settler, token] { result_ = settler.get_promise_settlements({}, token); }) {
  }
  // Destroying a joinable std::thread ends the process, so a test that leaves early on a failed
  // ASSERT still has to join here.
  ~BackgroundWait() {
    if (thread_.joinable()) thread_.join();
  }
  // Call it once: a second join on the same thread throws. After the join nothing else writes the
  // result.
  Batch& get() {
    thread_.join();
    return result_;
  }

 private:
  // Declared before the thread, so that it is constructed by the time the thread stores into it.
  Batch result_;
  std::thread thread_;
};

TEST(Settler, SleepResolvesWithNoneNoEarlierThanItsDuration) {
  InMemoryRun run;
  run.sleeps.handler.record(PromiseStateId{4}, secs(2), true);
  BackgroundWait wait(run.settler);
  // Without this the clock could move before the settler waits, and the wake on a deadline would
  // go untested.
  ASSERT_TRUE(run.clock.wait_for_parked(1));
  // The sleep is due at 2000 ms: 1999 falls one short, and the next step lands on it exactly.
  run.clock.advance(1999ms);
  ASSERT_TRUE(run.clock.wait_for_parked(1));  // woke, found nothing elapsed, waits again
  run.clock.advance(1ms);
  auto& got = wait.get();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].promise_state_id, PromiseStateId{4});
  ASSERT_TRUE((*got)[0].result);
  EXPECT_EQ((*got)[0].result->kind(), vm_value::ReadyValue::Kind::None);
}

TEST(Settler, EarlierRecordWakesASettlerWaitingForALaterDeadline) {
  InMemoryRun run;
  run.sleeps.handler.record(PromiseStateId{1}, secs(100), true);
  BackgroundWait wait(run.settler);
  ASSERT_TRUE(run.clock.wait_for_parked(1));
  // Due at 1 s against 100 s for the first, so the advance below ends the wait only if the settler
  // took up the earlier deadline.
  run.sleeps.handler.record(PromiseStateId{2}, secs(1), true);
  // The settler takes the new record and waits again on the earlier deadline.
  ASSERT_TRUE(run.clock.wait_for_parked(1));
  run.clock.advance(1s);
  auto& got = wait.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(ids_of(*got), std::vector<std::uint64_t>{2});
}

TEST(Settler, AResultWakesASettlerWaitingOnASleepAndFreesRoomForTheReader) {
  InMemoryRun run;
  run.sleeps.handler.record(PromiseStateId{1}, secs(100), true);
  BackgroundWait wait(run.settler);
  ASSERT_TRUE(run.clock.wait_for_parked(1));
  ASSERT_TRUE(run.results.tx.send(run.result(9)));
  auto& got = wait.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(ids_of(*got), std::vector<std::uint64_t>{9});
  EXPECT_EQ(run.rooms_freed, 1);

  // Results queued together come in one batch, before a sleep elapsed meanwhile.
  ASSERT_TRUE(run.results.tx.send(run.result(10)));
  ASSERT_TRUE(run.results.tx.send(run.result(11)));
  // Sleep 1 was recorded at the clock's start for 100 s, so it is due now; the queued results
  // still go first, and it is kept for the following call.
  run.clock.advance(100s);
  auto both = run.settler.get_promise_settlements({}, CancellationToken{});
  ASSERT_TRUE(both);
  EXPECT_EQ(ids_of(*both), (std::vector<std::uint64_t>{10, 11}));
  auto slept = run.settler.get_promise_settlements({}, CancellationToken{});
  ASSERT_TRUE(slept);
  EXPECT_EQ(ids_of(*slept), std::vector<std::uint64_t>{1});
}

TEST(Settler, HugeDurationNeverElapsesAndCancellationEndsTheWait) {
  InMemoryRun run;
  run.sleeps.handler.record(PromiseStateId{1},
                            *NonZeroDuration::make(std::numeric_limits<std::uint64_t>::max(), 0),
                            true);
  // A hundred years pass before the wait starts, so a deadline that had overflowed into the past
  // would show up as an elapsed sleep.
  run.clock.advance(24h * 365 * 100);
  CancellationToken token;
  BackgroundWait wait(run.settler, token);
  ASSERT_TRUE(run.clock.wait_for_parked(1));
  token.cancel();
  auto& got = wait.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::holds_alternative<vm_driver::SettlerCancelled>(got.error()));
}

TEST(Settler, EndsWhenASourceCanNeverSettleAgain) {
  struct Case {
    const char* name;
    bool drop_sleep_handler;
    bool close_results;
    std::string error;       // the settler's own failure, or empty for the client's end
    std::string client_end;  // the status the call ends with, for the client's end
  };
  const Case cases[] = {
      {"the client's results closed", false, true, "",
       "Status { code: CANCELLED, message: \"the client closed its side of the stream while the "
       "workflow waited for an action result or a sleep\" }"},
      {"the sleeps' handler gone with nothing pending", true, false, "RecordChannelClosed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryRun run;
    if (c.drop_sleep_handler) {
      // Moving the handler into a local drops it at the end of this block, which closes the record
      // channel.
      transient_sleep_reconciler::Handler gone = std::move(run.sleeps.handler);
    }
    if (c.close_results) run.results.tx = task_kit::Sender<m::ActionResult>();
    auto got = run.settler.get_promise_settlements({}, CancellationToken{});
    ASSERT_FALSE(got);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<vm_driver::SettlerCancelled>(got.error()));
      ASSERT_TRUE(run.client_end->get());
      EXPECT_EQ(run.client_end->get()->debug(), c.client_end);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<vm_driver::CauseError>(got.error()));
    EXPECT_EQ(std::get<vm_driver::CauseError>(got.error()).debug, c.error);
    // This end is not the client's doing, so no status is recorded; its results queue is in fact
    // still open.
    EXPECT_FALSE(run.client_end->get());
  }
}

}  // namespace
}  // namespace trelvon::transient_execution_worker_stream_bringup::detail
