#include <trelvon/proto/python_value.pb.h>
#include <trelvon/log/log.hpp>
#include <trelvon/proto/message_limit.hpp>
#include <trelvon/task_kit/oneshot.hpp>
#include <trelvon/worker_message_protocol/protocol.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace trelvon::worker_message_protocol {
namespace {

using namespace std::chrono_literals;

// Captures the log lines of the protocol.
class LogCapture {
 public:
  LogCapture() {
    log::set_filter_for_testing(*log::Filter::parse("trace"), false);
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::set_sink_for_testing(nullptr);
    log::set_filter_for_testing(log::Filter{}, false);
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One protocol with its loop on a thread, and the worker's side of both queues.
struct Harness {
  ChannelPair channels = make_channels();
  std::shared_ptr<Sender> sender;
  std::thread loop_thread;
  task_kit::CancellationToken token;
  std::optional<tl::expected<void, MessageError>> loop_result;

  explicit Harness(std::optional<ClockSample> worker_clock = std::nullopt) {
    channels.protocol_side.worker_clock = worker_clock;
    auto s = setup(std::move(channels.protocol_side));
    sender = s.sender;
    loop_thread =
        std::thread([this, loop = std::move(s.loop)]() mutable { loop_result = loop.run(token); });
  }
  ~Harness() {
    token.cancel();
    if (loop_thread.joinable()) loop_thread.join();
  }
  void end_stream() {
    channels.from_worker = task_kit::Sender<Envelope>();
    loop_thread.join();
  }

  Envelope next_dispatch() {
    auto e = channels.to_worker.recv(task_kit::Deadline::after(10s));
    EXPECT_TRUE(e);
    return e ? *e : Envelope{};
  }
  void worker_sends(int kind, std::uint64_t delivery, std::string payload) {
    Envelope e;
    e.set_kind(static_cast<messages::MessageKind>(kind));
    e.set_delivery_id(delivery);
    e.set_payload(std::move(payload));
    ASSERT_TRUE(channels.from_worker.send(std::move(e)));
  }
  void ack(std::uint64_t id) {
    messages::Ack a;
    a.set_acked_delivery_id(id);
    worker_sends(messages::MESSAGE_KIND_ACK, 0, a.SerializeAsString());
  }
  void result(std::uint64_t id, std::string payload, bool withheld = false) {
    messages::ActionResult r;
    r.set_payload(std::move(payload));
    r.set_metadata("echoed");
    r.set_withheld(withheld);
    worker_sends(messages::MESSAGE_KIND_ACTION_RESULT, id, r.SerializeAsString());
  }
};

// Collects one action's outcome.
struct Outcome {
  task_kit::OneshotReceiver<ActionOutcome> rx;
  Completion done;
  Outcome() {
    auto [tx, r] = task_kit::oneshot<ActionOutcome>();
    rx = std::move(r);
    auto shared = std::make_shared<task_kit::OneshotSender<ActionOutcome>>(std::move(tx));
    done = [shared](ActionOutcome o) { (void)shared->send(std::move(o)); };
  }
  ActionOutcome get() {
    auto o = rx.recv(task_kit::Deadline::after(10s));
    EXPECT_TRUE(o);
    return o ? std::move(*o) : tl::unexpected(ActionLoss{ActionLoss::Stage::NotHandedOver});
  }
  bool ready() { return rx.try_recv().has_value(); }
};

messages::ActionDispatch dispatch(std::string action) {
  messages::ActionDispatch d;
  d.set_action_name(std::move(action));
  d.set_module_name("app.actions");
  return d;
}

// The last check, as the envelope leaves: an action whose leave check refuses it by then (it was
// checked, then waited in the queue through a freeze) is not written and fails `Withheld`,
// never handed over; the others leave as they are, and envelopes of other kinds always do.
TEST(Protocol, AnActionRefusedAsItLeavesIsWithheld) {
  Harness h;
  ASSERT_NE(h.channels.gate, nullptr);
  std::atomic<bool> still_held{true};
  Outcome kept, refused, unchecked;
  h.sender->send_action(dispatch("a"), kept.done, {}, [] { return true; });
  h.sender->send_action(dispatch("b"), refused.done, {}, [&] { return still_held.load(); });
  h.sender->send_action(dispatch("c"), unchecked.done);
  auto a = h.next_dispatch();
  auto b = h.next_dispatch();
  auto c = h.next_dispatch();
  still_held = false;  // the lock lapsed, or the instance was fenced, while b waited
  EXPECT_TRUE(h.channels.gate->may_leave(a));
  EXPECT_FALSE(h.channels.gate->may_leave(b));
  EXPECT_TRUE(h.channels.gate->may_leave(c));
  const auto lost = refused.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ActionLoss{ActionLoss::Stage::Withheld});
  EXPECT_FALSE(lost.error().handed_over());
  EXPECT_EQ(h.sender->pending(), 2u);
  Envelope ack;
  ack.set_kind(messages::MESSAGE_KIND_ACK);
  EXPECT_TRUE(h.channels.gate->may_leave(ack));
  h.ack(a.delivery_id());
  h.result(a.delivery_id(), "one");
  auto r = kept.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload(), "one");
}

// A dispatch the worker did not begin (its lapse instant had passed) is answered `withheld`:
// the action fails `Withheld`, as one refused as it left, whether the answer came before its
// Ack or after; an ordinary result beside it is taken as it is.
TEST(Protocol, AResultTheWorkerWithheldIsNoResult) {
  struct Case {
    const char* name;
    bool result_before_ack;
  };
  for (const Case& c : {Case{"ack first", false}, Case{"result first", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    Outcome withheld, ran;
    h.sender->send_action(dispatch("a"), withheld.done);
    h.sender->send_action(dispatch("b"), ran.done);
    const auto a = h.next_dispatch().delivery_id();
    const auto b = h.next_dispatch().delivery_id();
    if (c.result_before_ack) h.result(a, "", /*withheld=*/true);
    h.ack(a);
    if (!c.result_before_ack) h.result(a, "", /*withheld=*/true);
    h.ack(b);
    h.result(b, "two");
    const auto lost = withheld.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), ActionLoss{ActionLoss::Stage::Withheld});
    EXPECT_FALSE(lost.error().handed_over());
    const auto r = ran.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload(), "two");
    EXPECT_TRUE(h.sender->wait_idle(task_kit::Deadline::after(10s)));
  }
}

TEST(Protocol, NumbersDeliveriesFromOneAndTakesResultsOnlyAfterTheirAck) {
  Harness h;
  Outcome first;
  Outcome second;
  h.sender->send_action(dispatch("a"), first.done);
  h.sender->send_action(dispatch("b"), second.done);
  auto d1 = h.next_dispatch();
  auto d2 = h.next_dispatch();
  EXPECT_EQ(d1.delivery_id(), 1u);
  EXPECT_EQ(d2.delivery_id(), 2u);
  EXPECT_EQ(d1.kind(), messages::MESSAGE_KIND_ACTION_DISPATCH);
  messages::ActionDispatch sent;
  ASSERT_TRUE(sent.ParseFromString(d1.payload()));
  EXPECT_EQ(sent.action_name(), "a");

  h.ack(1);
  h.result(1, "one");
  auto r1 = first.get();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->payload(), "one");

  // The result of 2 comes before its ack: it is held until the ack.
  h.result(2, "two");
  h.ack(99);  // unexpected: a sync point showing the result above was taken in
  EXPECT_FALSE(second.ready());
  h.ack(2);
  auto r2 = second.get();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->payload(), "two");
  EXPECT_EQ(h.sender->pending(), 0u);
}

std::int64_t nanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A limit goes to a worker that reports its clock on that clock, never later there than the
// node's instant (the offset's lower bound, measured from what the worker reports), and is asked
// again whenever the worker asks: its current value, or 1 (must not begin) for an action whose
// lock is lost or that the node no longer has in hand. A worker that reports no clock gets the
// instant on the node's wall clock and is never asked to measure anything.
TEST(Protocol, AnActionsLimitGoesOnTheWorkersClockAndIsAnsweredWhenAsked) {
  using Clock = std::chrono::steady_clock;
  for (const std::chrono::seconds offset : {30s, -30s, 0s}) {
    SCOPED_TRACE(offset.count());
    const auto worker_now = [&] {
      return static_cast<std::uint64_t>(nanos(Clock::now() + offset));
    };
    Harness h(ClockSample{worker_now(), Clock::now()});
    std::mutex mutex;
    std::optional<Clock::time_point> limit = Clock::now() + 5s;
    const CallLimit asked = [&]() -> std::optional<Clock::time_point> {
      std::lock_guard lock(mutex);
      return limit;
    };
    const auto on_worker = [&](std::optional<Clock::time_point> at) {
      return static_cast<std::int64_t>(nanos(*at + offset));
    };
    Outcome o;
    h.sender->send_action(dispatch("a"), o.done, {}, nullptr, asked);
    auto sent = h.next_dispatch();
    messages::ActionDispatch d;
    ASSERT_TRUE(d.ParseFromString(sent.payload()));
    EXPECT_EQ(d.action_name(), "a") << "the dispatch is unchanged but for its limit";
    EXPECT_EQ(d.lapse_at_us(), 0u);
    const auto begin_by = static_cast<std::int64_t>(d.begin_by_ns());
    EXPECT_LE(begin_by, on_worker(limit)) << "never later than the node's instant";
    EXPECT_GE(begin_by, on_worker(limit) - 1'000'000'000);

    messages::Ack ack;
    ack.set_acked_delivery_id(1);
    ack.set_clock_ns(worker_now());
    h.worker_sends(messages::MESSAGE_KIND_ACK, 0, ack.SerializeAsString());
    const auto ask = [&](std::vector<std::uint64_t> ids) {
      messages::CallLimitRequest request;
      for (auto id : ids) request.add_delivery_ids(id);
      request.set_clock_ns(worker_now());
      h.worker_sends(messages::MESSAGE_KIND_CALL_LIMIT_REQUEST, 0, request.SerializeAsString());
      auto answer = h.channels.to_worker.recv(task_kit::Deadline::after(10s));
      EXPECT_TRUE(answer);
      EXPECT_EQ(answer->kind(), messages::MESSAGE_KIND_CALL_LIMITS);
      messages::CallLimits limits;
      EXPECT_TRUE(limits.ParseFromString(answer->payload()));
      std::map<std::uint64_t, std::int64_t> out;
      for (int i = 0; i < limits.delivery_ids_size(); ++i) {
        out[limits.delivery_ids(i)] = static_cast<std::int64_t>(limits.begin_by_ns(i));
      }
      return out;
    };
    {
      std::lock_guard lock(mutex);
      limit = Clock::now() + 8s;  // renewed
    }
    auto renewed = ask({1, 77});
    ASSERT_EQ(renewed.size(), 2u);
    EXPECT_LE(renewed[1], on_worker(limit));
    EXPECT_GE(renewed[1], on_worker(limit) - 1'000'000'000);
    EXPECT_EQ(renewed[77], 1) << "not in hand: must not begin";
    {
      std::lock_guard lock(mutex);
      limit.reset();  // lost
    }
    EXPECT_EQ(ask({1}), (std::map<std::uint64_t, std::int64_t>{{1, 1}}));
    h.result(1, "done", /*withheld=*/true);
    EXPECT_EQ(o.get(), tl::unexpected(ActionLoss{ActionLoss::Stage::Withheld}));
  }

  Harness without_clock;
  Outcome o;
  const auto wall_us = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  const std::uint64_t before = wall_us();
  without_clock.sender->send_action(dispatch("a"), o.done, {}, nullptr,
                                    [] { return Clock::now() + 5s; });
  const std::uint64_t after = wall_us();
  messages::ActionDispatch d;
  ASSERT_TRUE(d.ParseFromString(without_clock.next_dispatch().payload()));
  EXPECT_EQ(d.begin_by_ns(), 0u);
  EXPECT_GE(d.lapse_at_us(), before + 4'900'000);
  EXPECT_LE(d.lapse_at_us(), after + 5'000'000);
}

// A worker idle for hours: the node's measure of its clock, lowered by the drift allowed since
// the last reading (500 ppm: 13.5 s in 7.5 h), stamps the next dispatch that much early, past a
// 15-s limit as it arrives. The clock that the worker sends alone while it is idle (a request
// about no call, which gets no answer) measures it again, so the dispatch after it is within its
// limit. The hours are made by a hello received that long ago.
TEST(Protocol, AClockReportAfterALongIdleKeepsTheNextDispatchWithinItsLimit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto idle = 7h + 30min;
  constexpr auto offset = 10h;  // keeps the worker's readings positive however new the boot
  const auto worker_at = [&](Clock::time_point t) {
    return static_cast<std::uint64_t>(nanos(t + offset));
  };
  struct Case {
    const char* name;
    bool reported;  // the worker sent its clock alone just before the dispatch
  };
  for (const Case& c : {Case{"no report", false}, Case{"a report", true}}) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto hello = Clock::now() - idle;
    Harness h(ClockSample{worker_at(hello), hello});
    if (c.reported) {
      messages::CallLimitRequest report;
      report.set_clock_ns(worker_at(Clock::now()));
      h.worker_sends(messages::MESSAGE_KIND_CALL_LIMIT_REQUEST, 0, report.SerializeAsString());
    }
    // Messages are taken in order: once the heartbeat is, so is the report.
    h.worker_sends(messages::MESSAGE_KIND_HEARTBEAT, 1, "");
    const auto deadline = Clock::now() + 10s;
    while (logs.count("heartbeat") == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const auto limit = Clock::now() + 15s;
    Outcome o;
    h.sender->send_action(dispatch("a"), o.done, {}, nullptr, [&] { return limit; });
    const auto sent = h.next_dispatch();
    ASSERT_EQ(sent.kind(), messages::MESSAGE_KIND_ACTION_DISPATCH) << "a report gets no answer";
    messages::ActionDispatch d;
    ASSERT_TRUE(d.ParseFromString(sent.payload()));
    const auto early =
        static_cast<std::int64_t>(worker_at(limit)) - static_cast<std::int64_t>(d.begin_by_ns());
    EXPECT_GE(early, 0) << "never later than the node's instant";
    if (c.reported) {
      EXPECT_LT(early, 100'000'000) << "within 0.1 s of its limit";
    } else {
      EXPECT_GT(early, 13'000'000'000) << "the fault the report mends";
    }
  }
}

TEST(Protocol, StrayMessagesAreLoggedAndTheLoopGoesOn) {
  LogCapture logs;
  Harness h;
  h.ack(7);
  h.result(8, "orphan");
  h.worker_sends(messages::MESSAGE_KIND_WORKER_HELLO, 0, "");
  h.worker_sends(99, 0, "");
  h.worker_sends(messages::MESSAGE_KIND_HEARTBEAT, 3, "");
  Outcome o;
  h.sender->send_action(dispatch("a"), o.done);
  (void)h.next_dispatch();
  h.ack(1);
  h.result(1, "ok");
  ASSERT_TRUE(o.get());
  EXPECT_EQ(logs.count("unexpected ACK"), 1);
  EXPECT_EQ(logs.count("orphan response"), 1);
  EXPECT_EQ(logs.count("unhandled message kind other=WorkerHello"), 1);
  EXPECT_EQ(logs.count("unhandled message kind other=Unspecified"), 1);
  EXPECT_EQ(logs.count("heartbeat delivery=3"), 1);
}

TEST(Protocol, StreamEndFailsInFlightActionsAsHandedOver) {
  LogCapture logs;
  Harness h;
  Outcome unacked;
  Outcome acked;
  Outcome result_without_ack;
  h.sender->send_action(dispatch("a"), unacked.done);
  h.sender->send_action(dispatch("b"), acked.done);
  h.sender->send_action(dispatch("c"), result_without_ack.done);
  for (int i = 0; i < 3; ++i) (void)h.next_dispatch();
  h.ack(2);
  h.result(3, "early");
  h.end_stream();
  ASSERT_TRUE(h.loop_result && *h.loop_result);
  EXPECT_EQ(unacked.get().error(), ActionLoss{ActionLoss::Stage::NoAck});
  EXPECT_EQ(acked.get().error(), ActionLoss{ActionLoss::Stage::NoResult});
  EXPECT_EQ(result_without_ack.get().error(), ActionLoss{ActionLoss::Stage::NoAck});
  EXPECT_EQ(logs.count("pending_acks=2 pending_responses=2"), 1);

  // Closed: later actions fail at once and nothing is sent.
  Outcome late;
  h.sender->send_action(dispatch("d"), late.done);
  EXPECT_EQ(late.get().error(), ActionLoss{ActionLoss::Stage::NotHandedOver});
  EXPECT_FALSE(h.channels.to_worker.try_recv());
}

TEST(Protocol, MalformedAckEndsTheLoopWithADecodeError) {
  LogCapture logs;
  Harness h;
  Outcome o;
  h.sender->send_action(dispatch("a"), o.done);
  (void)h.next_dispatch();
  h.worker_sends(messages::MESSAGE_KIND_ACK, 0, std::string("\x08", 1));
  EXPECT_EQ(o.get().error(), ActionLoss{ActionLoss::Stage::NoAck});
  h.loop_thread.join();
  ASSERT_TRUE(h.loop_result && !*h.loop_result);
  EXPECT_EQ(h.loop_result->error().kind, MessageError::Kind::Decode);
  EXPECT_EQ(logs.count("worker message protocol loop exited err=Decode("), 1);
}

TEST(Protocol, ClosedToWorkerQueueIsNotHandedOver) {
  Harness h;
  EXPECT_FALSE(h.sender->gone());
  h.channels.to_worker = task_kit::Receiver<Envelope>();
  // The writer's end went first: the protocol is still open, but the worker is gone.
  EXPECT_FALSE(h.sender->closed());
  EXPECT_TRUE(h.sender->gone());
  Outcome o;
  h.sender->send_action(dispatch("a"), o.done);
  EXPECT_EQ(o.get().error(), ActionLoss{ActionLoss::Stage::NotHandedOver});
  EXPECT_EQ(h.sender->pending(), 0u);
}

// The last check of every dispatch: an envelope over the worker's message limit is never
// written (the stream would end, and every other action of the worker with it); its action is
// answered at once as failed, naming the size, with its metadata echoed. One at the limit goes.
TEST(Protocol, AnEnvelopeOverTheMessageLimitFailsItsActionAlone) {
  Harness h;
  const auto sized = [](std::string action, std::uint64_t id, std::size_t envelope_bytes) {
    messages::ActionDispatch d = dispatch(std::move(action));
    d.set_metadata("meta");
    Envelope e;
    e.set_delivery_id(id);
    e.set_kind(messages::MESSAGE_KIND_ACTION_DISPATCH);
    e.set_payload(d.SerializeAsString());
    // The arguments take what is left (their length prefix is 4 bytes at this size).
    d.set_arguments(std::string(envelope_bytes - e.ByteSizeLong() - 2 - 4 - 2, 'x'));
    e.set_payload(d.SerializeAsString());
    EXPECT_EQ(e.ByteSizeLong(), envelope_bytes);
    return d;
  };
  constexpr std::size_t limit = proto::max_message_bytes;
  Outcome at_limit, over, small;
  h.sender->send_action(sized("a", 1, limit), at_limit.done);
  h.sender->send_action(sized("b", 2, limit + 1), over.done);
  h.sender->send_action(dispatch("c"), small.done);

  auto answered = over.get();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->metadata(), "meta");
  python_value::ActionOutcome outcome;
  ASSERT_TRUE(outcome.ParseFromString(answered->payload()));
  EXPECT_EQ(outcome.exception().type_id(), "ValueError");
  EXPECT_EQ(outcome.exception().details().primitive_value().string_value(),
            "action call b is 26214401 bytes once encoded, over the 26214400-byte message limit "
            "of a worker");
  const Envelope first = h.next_dispatch();
  EXPECT_EQ(first.delivery_id(), 1u);
  EXPECT_EQ(first.ByteSizeLong(), limit);
  EXPECT_EQ(h.next_dispatch().delivery_id(), 3u);
  EXPECT_FALSE(h.channels.to_worker.try_recv().has_value());
  EXPECT_EQ(h.sender->pending(), 2u);
  for (std::uint64_t id : {1u, 3u}) {
    h.ack(id);
    h.result(id, "x");
  }
  EXPECT_TRUE(at_limit.get().has_value());
  EXPECT_TRUE(small.get().has_value());
}

TEST(Protocol, WaitIdleReturnsOnceTheLastActionIsAnswered) {
  Harness h;
  Outcome o;
  h.sender->send_action(dispatch("a"), o.done);
  (void)h.next_dispatch();
  EXPECT_FALSE(h.sender->wait_idle(task_kit::Deadline::after(10ms)));
  h.ack(1);
  h.result(1, "x");
  EXPECT_TRUE(h.sender->wait_idle(task_kit::Deadline::after(10s)));
  ASSERT_TRUE(o.get());
}

}  // namespace
}  // namespace trelvon::worker_message_protocol
