/*
 * Runs the requester and the completions provider over in-process queues, with the tests playing
 * the pool at the other end. For completions they push hand-built reports into the sender and
 * compare the resolved batch; for requests they read or drop the receiver and check what the
 * requester answers. Assigning a default-constructed endpoint drops the old one and so closes the
 * queue, which is why that step comes late in a test. Log lines are captured through a test sink
 * that is set before the wait and cleared after it.
 */
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_runtime_worker_pool/worker_pool.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/vm_value_python_convert_proto/action.hpp>

#include <gtest/gtest.h>

namespace trelvon::action_runtime_worker_pool {
namespace {

using action_runtime_core::ActionCallLossError;
using action_runtime_core::ActionCallStage;
using action_runtime_metadata::ActionCallCorrelation;
using worker_core::ActionExecutionReport;

// The same id that expected_metadata parses from text, as raw bytes; the two have to change
// together.
const std::string instance_bytes("\x0a\x1b\x2c\x3d\x4e\x5f\x6a\x7b\x8c\x9d\xae\xbf\xc0\xd1\xe2\xf3",
                                 16);
// Effect 5 and promise 3, big-endian. The explicit length is needed because of the zero bytes:
// built from the pointer alone, the string would stop at the first one and be empty.
const std::string correlation_bytes(
    "\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x03", 16);

std::string int_outcome(std::int64_t v) {
  python_value::ActionOutcome o;
  o.mutable_value()->mutable_primitive_value()->set_int_value(v);
  return o.SerializeAsString();
}

ActionExecutionReport completed(std::string payload, std::string metadata) {
  return {ActionExecutionReport::Completed{std::move(payload), std::move(metadata)}};
}
ActionExecutionReport lost(std::string metadata, bool handed_over) {
  return {ActionExecutionReport::Lost{std::move(metadata), handed_over}};
}

Metadata expected_metadata() {
  return Metadata{*ids::InstanceId::from_str("0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"),
                  ActionCallCorrelation{5, 3}};
}

TEST(ResolveExecution, ReportsBecomeCompletions) {
  struct Case {
    std::string name;
    ActionExecutionReport report;
    std::variant<action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>, ActionCallLossError>
        result;
  };
  const std::string meta = instance_bytes + correlation_bytes;
  // The extra-bytes case carries 40 bytes of metadata: decoding takes the first 32 and
  // resolve_execution does not look at the other 8, so the result equals that of the plain case.
  const Case cases[] = {
      {"completed", completed(int_outcome(7), meta),
       action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>{
           vm_value::ReadyValue::from_int(7)}},
      {"extra metadata bytes are ignored", completed(int_outcome(7), meta + "12345678"),
       action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>{
           vm_value::ReadyValue::from_int(7)}},
      {"lost before hand-over", lost(meta, false),
       ActionCallLossError{ActionCallStage::NotStarted}},
      {"lost after hand-over", lost(meta, true), ActionCallLossError{ActionCallStage::Unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_execution(c.report);
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(resolved->metadata, expected_metadata());
    EXPECT_EQ(resolved->result, c.result);
  }
}

TEST(ResolveExecution, Failures) {
  struct Case {
    std::string name;
    ActionExecutionReport report;
    std::string message;
  };
  // The short correlation has 20 bytes: the id takes 16 and the 4 left are fewer than the 16 a
  // correlation needs. The other case is a lost report, which fails as well because metadata is
  // decoded before the kind is examined.
  const Case cases[] = {
      {"short correlation", completed(int_outcome(1), instance_bytes + "1234"),
       "unable to decode correlation metadata for an action completion: correlation: not enough "
       "bytes to decode ActionCallCorrelation"},
      {"nil instance", lost(std::string(16, '\0') + correlation_bytes, false),
       "unable to decode correlation metadata for an action completion: vm id: nil uuid is not a "
       "valid id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_execution(c.report);
    ASSERT_FALSE(resolved);
    EXPECT_TRUE(resolved.error().message().starts_with(c.message)) << resolved.error().message();
  }
}

// An answer that does not convert is that call's "ActionResultInvalid" exception, with the
// converter's message as details; the reports around it resolve as usual.
TEST(CompletionsProvider, PayloadsThatDoNotConvertFailOnlyTheirOwnCall) {
  struct Case {
    std::string name;
    std::string payload;
    std::string details_prefix;
  };
  // The prefixes tell two stages apart: bytes that do not parse, and a parsed outcome with neither
  // arm set. In the cut-short case the last byte is gone, so the enclosing message's length
  // promises more than is there.
  const Case cases[] = {
      {"undecodable", std::string("\x0a\xff\xff\xff", 4), "decoding the action outcome: "},
      {"neither value nor exception", "", "reading the action outcome's arms: "},
      {"cut short", int_outcome(300).substr(0, int_outcome(300).size() - 1),
       "decoding the action outcome: "},
  };
  // Sixteen slots are plenty for the three reports of a round, and the provider drains them before
  // the next round starts.
  auto [tx, rx] = task_kit::bounded_queue<ActionExecutionReport>(16);
  WorkerPoolActionCallCompletionsProvider provider{
      std::make_shared<worker_remote_pool::Completions>(std::move(rx))};
  const std::string meta = instance_bytes + correlation_bytes;
  task_kit::CancellationToken token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    log::set_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
    // All three are queued before the wait, so they come back as one batch. The bad one sits in
    // the middle to show that neither neighbour is affected.
    ASSERT_TRUE(tx.try_send(completed(int_outcome(1), meta)));
    ASSERT_TRUE(tx.try_send(completed(c.payload, meta)));
    ASSERT_TRUE(tx.try_send(completed(int_outcome(3), meta)));
    auto batch = provider.wait_for_completions(token);
    // The sink writes to lines by reference, so it is cleared before lines goes out of scope at
    // the end of the round.
    log::set_sink_for_testing(nullptr);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), 3u);
    using Outcome = action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>;
    EXPECT_EQ(batch->at(0).result,
              (decltype(batch->at(0).result){Outcome{vm_value::ReadyValue::from_int(1)}}));
    EXPECT_EQ(batch->at(2).result,
              (decltype(batch->at(2).result){Outcome{vm_value::ReadyValue::from_int(3)}}));
    EXPECT_EQ(batch->at(1).metadata, expected_metadata());
    // The call still has an outcome and is not reported as lost, so the variant must hold Outcome
    // before its exception arm can be read.
    const auto* outcome = std::get_if<Outcome>(&batch->at(1).result);
    ASSERT_NE(outcome, nullptr);
    const auto* exception = std::get_if<1>(&outcome->outcome);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->type_id, "ActionResultInvalid");
    // Converting the same payload directly gives the converter's full text to compare the details
    // with; the table fixes only its beginning.
    auto converted = vm_value_python_convert_proto::ActionOutcomeConverter{}.try_convert(
        std::string_view(c.payload));
    ASSERT_FALSE(converted);
    EXPECT_EQ(exception->details, vm_value::ReadyValue::from_string(converted.error().message()));
    EXPECT_TRUE(converted.error().message().starts_with(c.details_prefix))
        << converted.error().message();
    // The two good reports log nothing, so the single line belongs to the bad one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR trelvon_action_runtime_worker_pool::completions_provider: "
                            "action result does not convert; recording it as invalid"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("vm_id=0a1b2c3d-4e5f-6a7b-8c9d-aebfc0d1e2f3"), std::string::npos);
  }
}

TEST(CompletionsProvider, BatchesEverythingQueuedAndFailsOnTheFirstBadReport) {
  auto [tx, rx] = task_kit::bounded_queue<ActionExecutionReport>(16);
  WorkerPoolActionCallCompletionsProvider provider{
      std::make_shared<worker_remote_pool::Completions>(std::move(rx))};
  const std::string meta = instance_bytes + correlation_bytes;
  // Sent before the provider is called, so a single wait returns all three in sending order.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(completed(int_outcome(i), meta)));
  task_kit::CancellationToken token;
  auto batch = provider.wait_for_completions(token);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        batch->at(i).result,
        (decltype(batch->at(i).result){action_runtime_core::ActionCallOutcome<vm_value::ReadyValue>{
            vm_value::ReadyValue::from_int(i)}}));
  }

  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(tx.try_send(completed(int_outcome(1), meta)));
  // Twenty bytes hold the id and 4 bytes of the correlation, so this report fails to decode. The
  // good one before it is resolved but dropped along with the batch.
  ASSERT_TRUE(tx.try_send(completed(int_outcome(2), meta.substr(0, 20))));
  ASSERT_TRUE(tx.try_send(completed(int_outcome(3), "")));
  auto failed = provider.wait_for_completions(token);
  log::set_sink_for_testing(nullptr);
  ASSERT_FALSE(failed);
  ASSERT_FALSE(failed.error().ended() || failed.error().cancelled());
  EXPECT_TRUE(
      std::holds_alternative<WorkerPoolCompletionsError::Decode>(failed.error().failure().kind));
  // One line, because the provider returns at the first report that fails and does not go on to
  // the one after it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "unable to decode correlation metadata for an action "
                                       "execution") != std::string::npos;
                          }),
            1);

  // Drops the test's sender. The failed wait has already taken the whole batch off the queue, so
  // nothing is left to deliver and the provider reports the end.
  tx = task_kit::Sender<ActionExecutionReport>();
  auto ended = provider.wait_for_completions(token);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().ended());
}

TEST(Requester, QueuesTheConvertedDispatchAndReportsAFullOrClosedQueue) {
  // With one slot, the second request is refused while the first dispatch is still unread.
  auto [tx, rx] = task_kit::bounded_queue<messages::ActionDispatch>(1);
  WorkerPoolActionRequester requester{
      std::make_shared<worker_remote_pool::Requests>(std::move(tx))};
  Request request{action_core::ActionRef{}, {}, expected_metadata()};
  request.action_ref.module_name = "mail";
  request.action_ref.action_name = "send";
  // The request is passed as an lvalue and copied into the by-value parameter, so the same object
  // can be sent again below.
  ASSERT_TRUE(requester.request_action_call(request));
  auto full = requester.request_action_call(request);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "dispatch queue is full");
  EXPECT_TRUE(full.error().queue_full()) << "a full queue is worth retrying";
  auto dispatch = rx.try_recv();
  ASSERT_TRUE(dispatch);
  EXPECT_EQ(dispatch->metadata(), instance_bytes + correlation_bytes);
  EXPECT_EQ(dispatch->action_name(), "send");
  // The slot was freed by the receive above, so this refusal comes from the dropped receiver alone
  // and not from a full queue.
  rx = task_kit::Receiver<messages::ActionDispatch>();
  auto closed = requester.request_action_call(request);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().debug(), "Queue(Closed)");
  EXPECT_FALSE(closed.error().queue_full());
}

// The queue takes dispatches while their bytes are under its bound (the one that takes it past
// the bound included), then is full until the loop takes some (their bytes given back); a closed
// queue says closed whatever its bytes.
TEST(Requester, AQueueAtItsByteBoundIsFullUntilBytesAreGivenBack) {
  Request request{action_core::ActionRef{}, {}, expected_metadata()};
  request.action_ref.action_name = "send";
  // The size of one dispatch is measured through a separate queue rather than written down, so the
  // bound below follows changes in the encoding.
  const std::size_t one = [&] {
    auto [tx, rx] = task_kit::bounded_queue<messages::ActionDispatch>(1);
    WorkerPoolActionRequester plain{std::make_shared<worker_remote_pool::Requests>(std::move(tx))};
    EXPECT_TRUE(plain.request_action_call(request));
    return rx.try_recv()->ByteSizeLong();
  }();
  // A size of zero would never bring the count up to the bound of 1, and the refusal below could
  // not occur.
  ASSERT_GT(one, 0u);
  auto [tx, rx] = task_kit::bounded_queue<messages::ActionDispatch>(16);
  // After the first dispatch the count is one, still under one + 1, so the second is taken. That
  // makes 2 * one, which is at or past the bound, so the third is refused.
  auto bytes = std::make_shared<worker_remote_pool::QueuedBytes>(one + 1);
  WorkerPoolActionRequester requester{
      std::make_shared<worker_remote_pool::Requests>(std::move(tx), bytes)};
  ASSERT_TRUE(requester.request_action_call(request));
  ASSERT_TRUE(requester.request_action_call(request)) << "under the bound: taken";
  EXPECT_EQ(bytes->held(), 2 * one);
  auto full = requester.request_action_call(request);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().queue_full());
  EXPECT_EQ(bytes->held(), 2 * one) << "a refused dispatch holds nothing";
  // Only two of the sixteen slots are in use, so it was the bytes and not the slots that ran out.
  EXPECT_EQ(rx.len(), 2u);
  // Does the loop's accounting by hand: the count falls from 2 * one to 0 while both dispatches
  // stay in the receiver.
  bytes->give_back(one);
  bytes->give_back(one);
  ASSERT_TRUE(requester.request_action_call(request)) << "room again once the loop took them";
  // Brings the count back to 2 * one, so the queue is at its byte bound when the receiver is
  // dropped.
  ASSERT_TRUE(requester.request_action_call(request));
  rx = task_kit::Receiver<messages::ActionDispatch>();
  // Both tries have to say Closed although the bytes were used up; the second shows that the
  // answer stays the same after a first refusal.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "at its bound" : "again");
    auto closed = requester.request_action_call(request);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().debug(), "Queue(Closed)");
  }
}

}  // namespace
}  // namespace trelvon::action_runtime_worker_pool
