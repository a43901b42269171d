// The node's action path as it runs, end to end below the VM: the node's effect handler over the
// request batcher, the worker pool with one slot (its worker a fake that answers every call with
// 7, the first only once the test lets it), lock renewal with the delivery ledger, revival and
// the durable completions writer, on a real PostgreSQL. A test plays the VM driver: it hands the
// effects over one at a time, as a driver does. The request locks live for four seconds (room
// for a loaded machine's stalls) and the first call is held for ten: the hand-offs wait for room
// far longer than a lock lives, and the renewal loop must end cleanly all the same.
#include "action_path.hpp"
#include <trelvon/proto/messages.pb.h>
#include <trelvon/proto/python_value.pb.h>

#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/action_effect_reconciler/action_call_request_payload.hpp>
#include <trelvon/action_effect_reconciler/lock_batcher.hpp>
#include <trelvon/action_effect_reconciler/reconciling_factory.hpp>
#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/action_effect_reconciler/request_batcher.hpp>
#include <trelvon/action_runtime_metadata_compat/with_vm_id_requester.hpp>
#include <trelvon/backend_pg_test_support/backend_pg_test.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/fullset_effect_handler/effect_handler.hpp>
#include <trelvon/log/filter.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/worker_process_pool/pool.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>
#include <trelvon/workflow_completion/outcome_batcher.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace trelvon::node {
namespace {

using namespace std::chrono_literals;
namespace aer = action_effect_reconciler;
using backend_postgres::InstanceId;
using vm_value::ReadyValue;

// More calls than the worker pool holds while its one slot is taken: 1024 waiting in the pool
// loop and 1024 in the dispatch queue.
constexpr std::uint64_t call_count = 2060;
// The request locks' time-to-live and heartbeat, and how long the first call is held once a
// hand-off found the dispatch queue full.
constexpr auto lock_ttl = 4s;
constexpr auto lock_heartbeat = 400ms;
constexpr auto first_call_hold = 10s;

// The fake worker: answers every dispatch with the integer 7, counts the runs of each call (by
// its metadata) and holds the first call until `release`.
struct Workers {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  bool first_taken = false;
  std::atomic<bool> overflowed = false;  // a hand-off found the dispatch queue full
  std::map<std::string, int> runs;
  std::vector<std::thread> threads;
  task_kit::CancellationToken stop;

  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }

  void serve(task_kit::Receiver<messages::Envelope> rx, task_kit::Sender<messages::Envelope> tx) {
    while (auto envelope = rx.recv(stop)) {
      if (envelope->kind() != messages::MESSAGE_KIND_ACTION_DISPATCH) continue;
      messages::ActionDispatch dispatch;
      if (!dispatch.ParseFromString(envelope->payload())) return;
      messages::Ack ack;
      ack.set_acked_delivery_id(envelope->delivery_id());
      messages::Envelope acked;
      acked.set_kind(messages::MESSAGE_KIND_ACK);
      acked.set_payload(ack.SerializeAsString());
      if (!tx.send(std::move(acked), stop)) return;
      {
        std::unique_lock lock(mutex);
        if (!first_taken) {
          first_taken = true;
          changed.wait(lock, [&] { return released || stop.is_cancelled(); });
        }
        ++runs[dispatch.metadata()];
      }
      python_value::ActionOutcome outcome;
      outcome.mutable_value()->mutable_primitive_value()->set_int_value(7);
      messages::ActionResult result;
      result.set_metadata(dispatch.metadata());
      result.set_payload(outcome.SerializeAsString());
      messages::Envelope answer;
      answer.set_kind(messages::MESSAGE_KIND_ACTION_RESULT);
      answer.set_delivery_id(envelope->delivery_id());
      answer.set_payload(result.SerializeAsString());
      if (!tx.send(std::move(answer), stop)) return;
    }
  }
};

// Starts a process that only waits, and attaches the fake worker under its reservation.
class FakeSpec final : public worker_process::Spec {
 public:
  FakeSpec(std::shared_ptr<worker_process_pool::Registry> registry,
           std::shared_ptr<Workers> workers)
      : registry_(std::move(registry)), workers_(std::move(workers)) {}

  worker_process::SpawnParams prepare_spawn_params(worker_reservation::Id id) const override {
    auto channels = worker_message_protocol::make_channels();
    {
      std::lock_guard lock(workers_->mutex);
      workers_->threads.emplace_back([workers = workers_.get(), rx = std::move(channels.to_worker),
                                      tx = std::move(channels.from_worker)]() mutable {
        workers->serve(std::move(rx), std::move(tx));
      });
    }
    (void)registry_->register_payload(id, std::move(channels.protocol_side));
    return worker_process::SpawnParams{{.program = "/bin/sleep", .args = {"1000"}, .env = {}}};
  }

 private:
  std::shared_ptr<worker_process_pool::Registry> registry_;
  std::shared_ptr<Workers> workers_;
};

// Releases the held call `first_call_hold` after a hand-off first found the dispatch queue full.
class QueueFullWatch {
 public:
  explicit QueueFullWatch(std::shared_ptr<Workers> workers) {
    log::set_filter_for_testing(
        *log::Filter::parse("warn,trelvon_action_effect_reconciler::delivery=debug"), false);
    log::set_sink_for_testing([this, workers = std::move(workers)](std::string_view line) {
      if (line.find("dispatch queue full; waiting for room") != std::string_view::npos) {
        if (!workers->overflowed.exchange(true)) {
          std::lock_guard lock(mutex_);
          releaser_ = std::thread([workers, stop = workers->stop] {
            (void)stop.wait(task_kit::Deadline::after(first_call_hold));
            workers->release();
          });
        }
      } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }
    });
  }
  ~QueueFullWatch() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{}, false);
    std::lock_guard lock(mutex_);
    if (releaser_.joinable()) releaser_.join();
  }

 private:
  std::mutex mutex_;
  std::thread releaser_;
};

vm_driver::EmittedEffect action_call(std::uint64_t promise) {
  return {vm_interpreter_extcallset::Effect{vm_interpreter_extcallset::ActionCallEffect{
              vm_runtime_promise_core::PromiseStateId{promise},
              {"charge", "shop", {"n"}},
              {ReadyValue::from_int(static_cast<std::int64_t>(promise))}}},
          vm_runtime_effect::EffectNumber{promise}};
}

// Revival's inner factory: the VM itself is not part of these tests.
struct NoVm {
  struct Error {
    std::string message() const { return "none"; }
    std::string debug() const { return "None"; }
  };
  tl::expected<int, Error> revive(const InstanceId&, std::optional<backend_postgres::ReviveData>) {
    return 1;
  }
  tl::expected<int, Error> finished(const InstanceId&) { return 2; }
};

class ActionPathTest : public backend_pg_test_support::BackendPgTest {
 protected:
  void SetUp() override {
    BackendPgTest::SetUp();
    if (HasFatalFailure()) return;
    const auto& backend = *backend_;

    auto registry = std::make_shared<worker_process_pool::Registry>();
    auto pool = worker_process_pool::Pool::create({.count = 1, .concurrency = 1},
                                                  std::make_shared<FakeSpec>(registry, workers),
                                                  registry, stop);
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    auto running = worker_remote_pool::run(std::move(*pool), stop.child());
    threads.emplace_back([loop = std::move(running.loop)] { (void)loop(); });
    dispatch = std::make_shared<action_runtime_worker_pool::WorkerPoolActionRequester>(
        std::move(running.requests));
    threads.emplace_back(
        [provider = action_runtime_worker_pool::WorkerPoolActionCallCompletionsProvider(
             std::move(running.completions)),
         backend, this]() mutable {
          (void)action_completions_reconciler::writer::run(provider, backend, codec,
                                                           {.stop = stop.child(),
                                                            .grace = 5s,
                                                            .on_recorded = nullptr,
                                                            .clock = &task_kit::system_clock(),
                                                            .held_results = nullptr});
        });

    const batcher::Settings settings{256, 1ms};
    auto intake = batcher::make_intake<backend_postgres::ActionCallRequestRecord,
                                       aer::request_batcher::Reply>(settings);
    aer::request_batcher::Settings flush_settings{node};
    flush_settings.ttl = lock_ttl;
    flush_settings.stop = stop.child();
    threads.emplace_back([rx = std::move(intake.receiver), settings, token = stop.child(),
                          flush = aer::request_batcher::Flush(backend, flush_settings)]() mutable {
      batcher::run(
          std::move(rx), settings,
          batcher::WriteStrategy<backend_postgres::ActionCallRequestRecord,
                                 aer::request_batcher::Reply>{},
          [&](std::vector<backend_postgres::ActionCallRequestRecord>&& records) {
            return flush(std::move(records));
          },
          aer::request_batcher::bytes_of, token);
    });
    submit = [handle = std::move(intake.handle)](
                 backend_postgres::ActionCallRequestRecord record) -> aer::request_batcher::Reply {
      auto reply = handle.submit(std::move(record));
      if (!reply) return tl::unexpected(aer::request_batcher::RecordError::BatcherGone);
      return std::move(*reply);
    };

    auto outcomes = workflow_completion::outcome_batcher(backend, settings, stop.child());
    outcomes_handle = outcomes.handle;
    threads.emplace_back(std::move(outcomes.run));

    auto [tx, rx] = task_kit::unbounded_queue<aer::HeldLock>();
    locks = std::move(tx);
    aer::renewal::Settings renewal{node};
    renewal.ttl = lock_ttl;
    renewal.heartbeat = lock_heartbeat;
    renewal.ledger = ledger;
    threads.emplace_back([backend, renewal, rx = std::move(rx), this]() mutable {
      renewal_end = aer::renewal::run(backend, renewal, rx, stop);
    });
  }

  void TearDown() override {
    workers->release();
    stop.cancel();
    workers->stop.cancel();
    dispatch.reset();
    submit = nullptr;
    locks = task_kit::Sender<aer::HeldLock>();
    outcomes_handle = workflow_completion::OutcomeBatcherHandle();
    for (auto& t : threads) t.join();
    // The locks were renewed all along, and every one was accounted for at the stop.
    EXPECT_TRUE(renewal_end.has_value() && renewal_end->has_value())
        << (renewal_end && !*renewal_end ? renewal_end->error().message() : "no end");
    {
      std::unique_lock lock(workers->mutex);
      auto serving = std::move(workers->threads);
      lock.unlock();
      for (auto& t : serving) t.join();
    }
    BackendPgTest::TearDown();
  }

  // The node's effect handler of one instance, as the node builds it.
  fullset_effect_handler::EffectHandler handler(const InstanceId& vm) {
    return fullset_effect_handler::EffectHandler(
        vm,
        fullset_effect_handler::Collaborators{
            outcomes_handle, std::make_shared<BatcherRequestRecorder>(submit),
            std::make_shared<PoolActionRequester>(vm, dispatch),
            std::make_shared<QueueLockRenewal>(locks), *backend_, ledger, adoption, stop.child()});
  }

  std::string scalar(const std::string& sql) {
    auto conn = backend_->pool().acquire();
    auto rows = conn->query(fmt::format("SELECT ({})::text AS v", sql).c_str());
    EXPECT_TRUE(rows.has_value()) << sql;
    if (!rows || rows->size() != 1) return "";
    return rows->text(0, rows->column("v", postgres_pool::oid::text).value()).value();
  }

  // Waits until every call of `vm` has its result recorded (its request row removed with it),
  // or a minute has passed.
  void expect_every_result(const InstanceId& vm) {
    const std::string completions = fmt::format(
        "SELECT count(*) FROM action_call_completions WHERE vm_id = '{}'", vm.to_string());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (scalar(completions) != std::to_string(call_count) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(workers->overflowed) << "the dispatch queue never overflowed";
    EXPECT_EQ(scalar(completions), std::to_string(call_count));
    EXPECT_EQ(scalar("SELECT count(*) FROM action_call_requests"), "0");
    std::lock_guard lock(workers->mutex);
    EXPECT_EQ(workers->runs.size(), call_count);
    for (const auto& [metadata, runs] : workers->runs) {
      EXPECT_EQ(runs, 1) << "a call ran more than once";
      if (runs != 1) break;
    }
  }

  ids::NodeId node = ids::NodeId::new_uuid_v4();
  vm_codec_msgpack::MsgPackCodec codec;
  task_kit::CancellationToken stop;
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::shared_ptr<aer::DeliveryLedger> ledger = std::make_shared<aer::DeliveryLedger>();
  std::shared_ptr<aer::AdoptionList> adoption = std::make_shared<aer::AdoptionList>();
  std::shared_ptr<action_runtime_worker_pool::WorkerPoolActionRequester> dispatch;
  aer::request_batcher::Submit submit;
  task_kit::Sender<aer::HeldLock> locks;
  workflow_completion::OutcomeBatcherHandle outcomes_handle;
  std::vector<std::thread> threads;
  std::optional<tl::expected<void, aer::renewal::Error>> renewal_end;
};

// A run whose calls outnumber what the pool holds while its first call is slow: the hand-offs
// that find the dispatch queue full wait for room, and every call ends with its result.
TEST_F(ActionPathTest, MoreCallsThanThePoolHoldsBehindASlowFirstCallAllEndWithTheirResult) {
  QueueFullWatch watch(workers);
  const InstanceId vm = InstanceId::new_uuid_v4();
  auto h = handler(vm);
  for (std::uint64_t promise = 1; promise <= call_count; ++promise) {
    auto handled = h.handle_effect(action_call(promise));
    ASSERT_TRUE(handled.has_value()) << "call " << promise << ": " << handled.error().debug;
  }
  expect_every_result(vm);
}

// The instance's driver stopped with calls recorded but not handed over; it is revived while its
// first calls are still in flight and the pool's dispatch queue overflows: the revival delivers
// the stranded calls as the queue makes room, and none of the calls in flight a second time.
TEST_F(ActionPathTest, ARevivalWhileTheQueueIsFullDeliversEveryStrandedCallOnce) {
  QueueFullWatch watch(workers);
  const InstanceId vm = InstanceId::new_uuid_v4();
  constexpr std::uint64_t in_flight = 99;
  {
    auto h = handler(vm);
    for (std::uint64_t promise = 1; promise <= in_flight; ++promise) {
      auto handled = h.handle_effect(action_call(promise));
      ASSERT_TRUE(handled.has_value()) << handled.error().debug;
    }
  }
  // What refused hand-offs leave: rows recorded, locked by this node, never dispatched.
  std::vector<backend_postgres::ActionCallRequestItem> stranded;
  for (std::uint64_t promise = in_flight + 1; promise <= call_count; ++promise) {
    const auto effect = action_call(promise);
    const auto& call = std::get<vm_interpreter_extcallset::ActionCallEffect>(
        std::get<vm_interpreter_extcallset::Effect>(effect.effect));
    backend_postgres::Bytes blob;
    ASSERT_TRUE(
        codec.encode(blob, aer::ActionCallRequestPayload<ReadyValue>{call.action_ref, call.args})
            .has_value());
    stranded.push_back({{vm, promise}, promise, std::move(blob)});
  }
  ASSERT_TRUE(backend_
                  ->record_action_call_requests(
                      stranded, node, aer::utc_plus(backend_postgres::UtcMicros::now(), 15s))
                  .has_value());

  auto requester_for = [dispatch = dispatch](const InstanceId& id) {
    return action_runtime_metadata_compat::WithVmIdActionCallRequester<
        InstanceId, std::shared_ptr<action_runtime_worker_pool::WorkerPoolActionRequester>>{
        id, dispatch};
  };
  auto lock = std::make_shared<aer::lock_batcher::Flush>(*backend_, node, lock_ttl);
  aer::reconciling_factory::ReconcilingFactory<NoVm, decltype(requester_for)> factory(
      NoVm{}, codec, [lock](InstanceId id) { return (*lock)(std::span(&id, 1))[0]; }, requester_for,
      locks, adoption, ledger, stop.child());
  auto revived = factory.produce(vm);
  ASSERT_TRUE(revived.has_value()) << revived.error().debug();
  workers->release();  // in case nothing overflowed
  expect_every_result(vm);
}

}  // namespace
}  // namespace trelvon::node
