// The action-call interfaces composed as the node composes them, on task-kit queues: per-instance
// requesters over one shared queue-backed requester, a worker that echoes metadata with an
// outcome, and a queue-backed completions provider that decodes both.
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>
#include <trelvon/action_runtime_convert/to_dispatch.hpp>
#include <trelvon/action_runtime_core/completions_provider_interface.hpp>
#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/proto/decode_message.hpp>
#include <trelvon/task_kit/queue.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace trelvon::action_runtime_convert {
namespace {

using action_runtime_core::ActionCallCompletion;
using action_runtime_core::ActionCallLossError;
using action_runtime_core::ActionCallOutcome;
using action_runtime_core::ActionCallRequest;
using action_runtime_core::CompletionsBatch;
using action_runtime_core::WaitForCompletionsError;
using action_runtime_metadata::ActionCallCorrelation;
using action_runtime_metadata::WithVmId;
using action_runtime_metadata_compat::WithVmIdActionCallRequester;
using ids::InstanceId;
using task_kit::CancellationToken;
using task_kit::Failure;
using vm_value::ReadyValue;

using NodeMetadata = WithVmId<InstanceId, ActionCallCorrelation>;
using NodeCompletion = ActionCallCompletion<NodeMetadata, ReadyValue, ActionCallLossError>;

// Error type shared by the requester and the provider below. WaitForCompletionsError calls
// message() and debug() on it for a failed wait; as it has no causes(), the causes() there returns
// an empty list.
struct Failed {
  std::string text;
  [[nodiscard]] std::string message() const { return text; }
  [[nodiscard]] std::string debug() const { return "Failed(\"" + text + "\")"; }
};

// The shared requester: converts and offers the dispatch to a bounded queue without waiting.
class QueueRequester {
 public:
  explicit QueueRequester(task_kit::Sender<messages::ActionDispatch> tx) : tx_(std::move(tx)) {}
  [[nodiscard]] tl::expected<void, Failed> request_action_call(
      ActionCallRequest<ReadyValue, NodeMetadata> request) const {
    // Conversion comes before the queue is touched, so a pending promise is reported even when the
    // queue is full, and nothing is enqueued for it.
    auto dispatch = to_dispatch::Converter{}.try_convert(request);
    if (!dispatch) return tl::unexpected(Failed{dispatch.error().message()});
    // A full or closed queue is reported at once instead of waited on. Both failures become the
    // same Failed type, and the prefix tells a queue refusal from a conversion error.
    if (auto sent = tx_.try_send(std::move(*dispatch)); !sent) {
      return tl::unexpected(Failed{"dispatch queue: " + sent.error().message()});
    }
    return {};
  }

 private:
  task_kit::Sender<messages::ActionDispatch> tx_;
};
static_assert(action_runtime_core::ActionCallRequester<QueueRequester, ReadyValue, NodeMetadata>);

// What comes back from a worker: the echoed metadata and the encoded outcome.
struct Finished {
  std::string metadata;
  std::string payload;
};

class QueueProvider {
 public:
  using Error = Failed;
  explicit QueueProvider(task_kit::Receiver<Finished> rx) : rx_(std::move(rx)) {}

  // Takes results off the queue first, then decodes them in queue order. The return is all or
  // nothing: the first item whose metadata or payload does not convert makes the whole call return
  // Failed.
  CompletionsBatch<NodeMetadata, ReadyValue, ActionCallLossError, Error> wait_for_completions(
      const CancellationToken& token) {
    using E = WaitForCompletionsError<Error>;
    auto first = rx_.recv(token);
    if (!first) {
      // Only a cancelled wait becomes Cancelled; every other receive failure counts as the end of
      // the source.
      if (first.error().kind == Failure::cancelled)
        return tl::unexpected(E{typename E::Cancelled{}});
      return tl::unexpected(E{typename E::Ended{}});
    }
    // The blocking receive has already given one item, so a batch is never empty. The rest is
    // taken without waiting: with three results queued, one comes from recv and two from try_recv.
    std::vector<Finished> finished{std::move(*first)};
    while (auto more = rx_.try_recv()) finished.push_back(std::move(*more));
    std::vector<NodeCompletion> batch;
    for (const Finished& f : finished) {
      // Converting char to uint8_t keeps the bit pattern, so '\xae' becomes 0xae even where char
      // is signed.
      const std::vector<std::uint8_t> bytes(f.metadata.begin(), f.metadata.end());
      action_runtime_metadata_codec::ByteCursor cursor{bytes};
      auto metadata = NodeMetadata::decode(cursor);
      if (!metadata) {
        // The outer Failed is the alternative of WaitForCompletionsError; the inner one is the
        // struct above that holds the text.
        return tl::unexpected(E{typename E::Failed{
            Failed{"unable to decode correlation metadata for an action completion: " +
                   metadata.error().message()}}});
      }
      auto outcome = vm_value_python_convert_proto::ActionOutcomeConverter{}.try_convert(
          std::string_view(f.payload));
      if (!outcome) {
        return tl::unexpected(E{typename E::Failed{Failed{
            "unable to convert an action-completion payload: " + outcome.error().message()}}});
      }
      batch.push_back(NodeCompletion{std::move(*metadata), std::move(*outcome)});
    }
    return batch;
  }

 private:
  task_kit::Receiver<Finished> rx_;
};
// The concept asks for exactly CompletionsBatch with the class's own Error, so a changed return
// type of wait_for_completions stops the build here.
static_assert(action_runtime_core::ActionCallCompletionsProvider<QueueProvider, NodeMetadata,
                                                                 ReadyValue, ActionCallLossError>);

// A worker: answers each dispatch with its argument `n` doubled, echoing the metadata.
void run_worker(task_kit::Receiver<messages::ActionDispatch> dispatches,
                task_kit::Sender<Finished> results) {
  // Runs until the dispatch queue has no sender left and is drained. Returning destroys `results`,
  // which in turn lets the provider's wait end.
  while (auto dispatch = dispatches.recv()) {
    python_value::ActionArguments arguments;
    EXPECT_TRUE(proto::decode_into(dispatch->arguments(), arguments).has_value());
    python_value::ActionOutcome outcome;
    // The doubling ties a result to its argument: 2005 comes back as 4010, so a result paired with
    // another call's metadata shows up as a wrong value.
    outcome.mutable_value()->mutable_primitive_value()->set_int_value(
        2 * arguments.arguments(0).value().primitive_value().int_value());
    ASSERT_TRUE(results.send(Finished{dispatch->metadata(), outcome.SerializeAsString()}));
  }
}

TEST(ActionCallPipeline, ManyInstancesShareOneRequesterAndEveryResultFindsItsCall) {
  constexpr int instances = 8;
  constexpr int calls = 50;
  // The dispatch queue must hold all 8 * 50 = 400 requests, since the requester does not wait for
  // room and results are read only after every request is made; 1024 leaves space however far the
  // worker lags.
  auto [dispatch_tx, dispatch_rx] = task_kit::bounded_queue<messages::ActionDispatch>(1024);
  auto [result_tx, result_rx] = task_kit::bounded_queue<Finished>(16);
  auto shared = std::make_shared<QueueRequester>(std::move(dispatch_tx));
  std::thread worker(run_worker, std::move(dispatch_rx), std::move(result_tx));

  std::vector<InstanceId> ids;
  for (int i = 0; i < instances; ++i) ids.push_back(InstanceId::new_uuid_v4());
  {
    // The inner scope matters: leaving it joins the threads, which also destroys their requesters
    // and the copies of `shared` these hold.
    std::vector<std::jthread> vms;
    for (int i = 0; i < instances; ++i) {
      // `i` is captured by value because the loop goes on changing it while the thread runs; `ids`
      // is complete by now and is only read.
      vms.emplace_back([&, i] {
        const WithVmIdActionCallRequester<InstanceId, std::shared_ptr<QueueRequester>> requester{
            ids[i], shared};
        for (std::uint64_t p = 0; p < calls; ++p) {
          // Each argument is unique, as p stays below 1000: instance 3 with p = 7 sends 3007. The
          // effect number is kept 10 above the promise id so that swapped fields would be noticed.
          ActionCallRequest<ReadyValue, ActionCallCorrelation> request{
              {"double", std::nullopt, {"n"}},
              {ReadyValue::from_int(static_cast<std::int64_t>(1000 * i) +
                                    static_cast<std::int64_t>(p))},
              ActionCallCorrelation{p + 10, p}};
          EXPECT_TRUE(requester.request_action_call(std::move(request)).has_value());
        }
      });
    }
  }
  shared.reset();  // the last sender of the dispatch queue: the worker drains it and ends

  QueueProvider provider{std::move(result_rx)};
  // Never cancelled, so the loop below can stop cleanly only through Ended.
  const CancellationToken stop;
  std::map<std::pair<int, std::uint64_t>, std::int64_t> seen;
  while (true) {
    auto batch = provider.wait_for_completions(stop);
    if (!batch) {
      EXPECT_TRUE(batch.error().ended()) << batch.error().debug();
      break;
    }
    EXPECT_FALSE(batch->empty());
    for (const NodeCompletion& c : *batch) {
      // An id that is not in the list gives the distance to end(), which is 8 and fails the next
      // check.
      const auto instance = std::find(ids.begin(), ids.end(), c.metadata.vm_id) - ids.begin();
      ASSERT_LT(instance, instances);
      const auto& correlation = c.metadata.metadata;
      EXPECT_EQ(correlation.effect_number, correlation.promise_state_id + 10);
      const auto* outcome = std::get_if<0>(&c.result);
      ASSERT_NE(outcome, nullptr);
      // Keyed by instance and promise id, because all instances use the same promise ids 0 to 49.
      seen[{static_cast<int>(instance), correlation.promise_state_id}] =
          std::get<0>(outcome->outcome).as_int();
    }
  }
  worker.join();
  // Repeated keys collapse in the map, so 400 entries mean that every call was answered under its
  // own key. The loop after it checks the values: key {3, 7} must hold 2 * 3007 = 6014.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(instances * calls));
  for (const auto& [key, value] : seen) {
    EXPECT_EQ(value, 2 * (1000 * key.first + static_cast<std::int64_t>(key.second)));
  }
  EXPECT_EQ(WaitForCompletionsError<Failed>{WaitForCompletionsError<Failed>::Ended{}}.message(),
            "action-call completions ended");
}

TEST(ActionCallPipeline, RequesterErrorsReachTheCallerUnchanged) {
  // With one slot and no reader, the first request fills the queue and the second is refused.
  auto [tx, rx] = task_kit::bounded_queue<messages::ActionDispatch>(1);
  auto shared = std::make_shared<QueueRequester>(std::move(tx));
  const WithVmIdActionCallRequester<InstanceId, std::shared_ptr<QueueRequester>> requester{
      InstanceId::new_uuid_v4(), shared};
  const action_core::ActionRef ref{"a", std::nullopt, {"x"}};
  const auto request = [&](ReadyValue v) {
    return requester.request_action_call(
        ActionCallRequest<ReadyValue, ActionCallCorrelation>{ref, {std::move(v)}, {1, 1}});
  };
  EXPECT_TRUE(request(ReadyValue::from_int(1)).has_value());
  auto full = request(ReadyValue::from_int(2));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message(), "dispatch queue: channel full");
  // The queue is still full here, yet the conversion error is the one returned, which fixes the
  // order of the two steps in QueueRequester.
  auto pending = request(ReadyValue::from_list({vm_value::PromiseValue::pending({4})}));
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), "cannot convert pending promise PromiseStateId(4)");
  // Closing comes first and then the waiting item is taken out, so the next refusal is due to the
  // closed queue and not to a full one.
  rx.close();
  (void)rx.try_recv();
  auto closed = request(ReadyValue::from_int(3));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "dispatch queue: channel closed");
}

TEST(ActionCallPipeline, ProviderWaitEndsWithCancelOrFailure) {
  // `tx` stays alive for the whole test, so the first wait, on an empty queue, can end only by
  // cancellation and not with Ended.
  auto [tx, rx] = task_kit::bounded_queue<Finished>(4);
  QueueProvider provider{std::move(rx)};
  const CancellationToken stop;
  // The cancel may land before or during the wait, and the result is the same. Declared after
  // `stop`, the thread is joined before the token is destroyed.
  std::jthread canceller([&] { stop.cancel(); });
  auto cancelled = provider.wait_for_completions(stop);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().cancelled());
  EXPECT_EQ(cancelled.error().debug(), "Cancelled");

  // 31 bytes: a valid instance id, then too few for the correlation.
  std::string metadata(31, '\x01');
  // The id takes 16 of the 31 bytes and leaves 15 for a correlation of 16. Metadata is decoded
  // first, so the payload is not looked at.
  ASSERT_TRUE(tx.try_send(Finished{metadata, ""}).has_value());
  auto failed = provider.wait_for_completions(stop);  // ready items come even when cancelled
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "unable to decode correlation metadata for an action completion: correlation: not "
            "enough bytes to decode ActionCallCorrelation");
}

}  // namespace
}  // namespace trelvon::action_runtime_convert
