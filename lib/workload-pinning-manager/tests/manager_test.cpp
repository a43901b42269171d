// The pinning manager against a real PostgreSQL: claiming within capacity, fencing, lapsed pins
// taken over by another node, stale unpins after a re-claim, and every node-ending failure.
#include "test_support.hpp"

#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/time.hpp>
#include <trelvon/workload_pinning_manager/manager.hpp>
#include <trelvon/workload_pinning_manager/room.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace trelvon::workload_pinning_manager {
namespace {

using namespace std::chrono_literals;
using pinning_testing::LogCapture;
using pinning_testing::OutsideLock;

// The real statements, with failures injected on demand (the database stays real).
class FlakyBackend final : public Backend {
 public:
  explicit FlakyBackend(backend_postgres::PostgresBackend b) : real_(std::move(b)) {}

  mutable std::atomic<int> failing_polls{0};
  mutable std::atomic<int> failing_refreshes{0};
  mutable std::atomic<int> failing_unpins{0};
  // When false, claims find nothing (so that a released row is not claimed again).
  std::atomic<bool> claiming{true};
  // While set, a claim waits until `gate` is cancelled, after telling `claim_started`.
  std::atomic<bool> hold_claims{false};
  task_kit::CancellationToken gate;
  task_kit::CancellationToken claim_started;
  mutable std::atomic<int> claims{0};
  // While set, a refresh waits until `refresh_gate` is cancelled, after telling
  // `refresh_started`: a statement the database never answers.
  std::atomic<bool> hold_refreshes{false};
  task_kit::CancellationToken refresh_gate;
  task_kit::CancellationToken refresh_started;

  tl::expected<std::vector<WorkloadPin>, BackendError> poll_unpinned(
      std::int64_t limit, NodeId node, UtcMicros deadline,
      std::int64_t newest_format) const override {
    ++claims;
    if (take(failing_polls)) return tl::unexpected(injected());
    if (!claiming) return std::vector<WorkloadPin>{};
    if (hold_claims) {
      claim_started.cancel();
      gate.wait();
    }
    return real_.poll_unpinned(limit, node, deadline, newest_format);
  }
  tl::expected<RefreshedPins, BackendError> refresh_pinnings(NodeId node,
                                                             std::span<const WorkloadPin> pins,
                                                             UtcMicros deadline) const override {
    if (take(failing_refreshes)) return tl::unexpected(injected());
    if (hold_refreshes) {
      refresh_started.cancel();
      refresh_gate.wait();
    }
    return real_.refresh_pinnings(node, pins, deadline);
  }
  tl::expected<std::vector<InstanceId>, BackendError> unpin_workloads(
      NodeId node, std::span<const backend_postgres::UnpinItem> items) const override {
    {
      std::lock_guard lock(mutex_);
      unpin_sizes_.push_back(items.size());
    }
    if (take(failing_unpins)) return tl::unexpected(injected());
    return real_.unpin_workloads(node, items);
  }
  tl::expected<std::int64_t, BackendError> count_left(NodeId node) const override {
    return real_.count_left(node);
  }
  // The number of items of every release statement, in order.
  std::vector<std::size_t> unpin_sizes() const {
    std::lock_guard lock(mutex_);
    return unpin_sizes_;
  }

 private:
  static bool take(std::atomic<int>& c) {
    int n = c.load();
    while (n > 0) {
      if (c.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  static BackendError injected() { return backend_postgres::OutOfRange{"injected"}; }
  PostgresPinningBackend real_;
  mutable std::mutex mutex_;
  mutable std::vector<std::size_t> unpin_sizes_;
};

// One node's pinning manager on its own thread; the test takes the handles itself.
class Node {
 public:
  Node(std::shared_ptr<FlakyBackend> backend, Params overrides) : node_id_(overrides.node_id) {
    auto [tx, rx] = task_kit::bounded_queue<std::vector<PinnedHandle>>(1);
    batches_ = std::move(rx);
    overrides.stop_polling = stop_polling_;
    overrides.stop_maintenance = stop_maintenance_;
    overrides.backend = std::move(backend);
    overrides.pinned_batches = std::move(tx);
    thread_ = std::thread([this, params = std::move(overrides)]() mutable {
      auto r = run(std::move(params));
      std::lock_guard lock(mutex_);
      result_ = r ? std::string("ok") : r.error().message();
      done_.notify_all();
    });
  }
  ~Node() {
    stop_polling();
    stop_maintenance_.cancel();
    if (thread_.joinable()) thread_.join();
    drain_.join();
  }

  // The next `n` handles (across batches).
  std::vector<PinnedHandle> take(std::size_t n) {
    std::vector<PinnedHandle> out;
    while (out.size() < n) {
      if (spare_.empty()) {
        auto batch = batches_.recv(task_kit::Deadline::after(60s));
        if (!batch) {
          ADD_FAILURE() << "no batch: " << batch.error().message();
          return out;
        }
        for (auto& h : *batch) spare_.push_back(std::move(h));
      }
      out.push_back(std::move(spare_.front()));
      spare_.erase(spare_.begin());
    }
    return out;
  }
  // Stops taking batches: dropping the receiver refuses the next hand-over.
  void drop_receiver() { batches_ = {}; }
  // The run's result text ("ok" or the report's message), waiting up to a minute.
  std::string result() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, 60s, [&] { return result_.has_value(); });
    return result_.value_or("still running");
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return result_.has_value();
  }
  // Stops claiming and, as the execution driver does after shutdown, releases whatever batch
  // is still handed over.
  void stop_polling() {
    stop_polling_.cancel();
    spare_.clear();
    if (!drain_.joinable()) {
      drain_ = std::thread([this] {
        while (batches_.recv()) {
        }
      });
    }
  }
  void stop_maintenance() { stop_maintenance_.cancel(); }
  const NodeId& id() const { return node_id_; }

 private:
  NodeId node_id_;
  task_kit::CancellationToken stop_polling_;
  task_kit::CancellationToken stop_maintenance_;
  PinnedBatchReceiver batches_;
  std::vector<PinnedHandle> spare_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::string> result_;
  std::thread thread_;
  std::thread drain_;
};

Params settings(std::uint64_t max_pinned = 500) {
  Params p;
  p.max_pinned = max_pinned;
  p.node_id = NodeId::new_uuid_v4();
  p.poll_interval = 1ms;
  p.unpin_retry_delay = 5ms;
  return p;
}

class ManagerTest : public pinning_testing::PinningPgTest {
 protected:
  std::shared_ptr<FlakyBackend> flaky() { return std::make_shared<FlakyBackend>(backend()); }
  std::size_t pinned_count(const NodeId& node) {
    return std::stoul(scalar(fmt::format(
        "SELECT count(*) FROM runnable_workloads WHERE node_id = '{}'::uuid", node.to_string())));
  }
};

TEST_F(ManagerTest, ClaimsWithinCapacityAndWritesParksAndReleases) {
  LogCapture log;
  const auto ids = add_runnable(5);
  auto node = std::make_unique<Node>(flaky(), settings(3));
  auto first = node->take(3);
  EXPECT_EQ(pinned_count(node->id()), 3u);
  // At capacity nothing more is claimed, however long the loop runs.
  std::this_thread::sleep_for(50ms);  // lower bound: 50 poll intervals at capacity
  EXPECT_EQ(pinned_count(node->id()), 3u);

  const InstanceId parked = first[0].id();
  const InstanceId released = first[1].id();
  std::move(first[0]).unpin(UnpinMode::park);
  { auto dropped = std::move(first[1]); }
  // Two slots freed: the two unclaimed rows or the released one are claimed next.
  auto more = node->take(2);
  std::set<InstanceId> driven{first[2].id(), more[0].id(), more[1].id()};
  EXPECT_EQ(driven.size(), 3u);
  EXPECT_EQ(driven.count(parked), 0u);

  node->stop_polling();
  first.clear();
  more.clear();
  EXPECT_EQ(node->result(), "ok");
  EXPECT_EQ(pinned_to(parked), "gone");
  // Every handed-back pin was written: nothing stays pinned to the node.
  EXPECT_EQ(pinned_count(node->id()), 0u);
  EXPECT_EQ(std::stoul(scalar("SELECT count(*) FROM runnable_workloads")), 4u);
  EXPECT_NE(pinned_to(released), "gone");
  EXPECT_EQ(log.count("workload manager starting"), 1u);
  EXPECT_EQ(log.count("poll loop shutting down"), 1u);
  EXPECT_EQ(log.count("maintenance loop exiting"), 1u);
  EXPECT_EQ(log.count("unpin loop exiting"), 1u);
}

// A node kept full claims a little freed room in a few larger claims rather than once per poll
// interval, and still takes it within the claim patience (25 ms): capacity 16 claims in quanta
// of 2, so over 100 poll intervals (1 ms, on a manual clock) with one slot free it claims once
// every 25 ms, not 100 times.
TEST_F(ManagerTest, LittleRoomWaitsForMoreButNotForLong) {
  LogCapture log;
  add_runnable(20);
  auto backend = flaky();
  task_kit::ManualClock clock;
  auto p = settings(16);
  p.clock = &clock;
  Node node(backend, p);
  auto first = node.take(16);  // the first claim, at the clock's start
  backend->claiming = false;   // the claims below find nothing
  { auto dropped = std::move(first[0]); }
  ASSERT_TRUE(log.wait_for("unpinned workloads"));
  // The poll, maintenance and unpin loops, each parked on the clock when idle.
  constexpr std::size_t loops = 3;
  ASSERT_TRUE(clock.wait_for_parked(loops));
  const int before = backend->claims.load();
  for (int i = 0; i < 100; ++i) {
    clock.advance(1ms);
    ASSERT_TRUE(clock.wait_for_parked(loops)) << "the loops did not come back to rest at " << i;
  }
  const int during = backend->claims.load() - before;
  EXPECT_GE(during, 3) << "little room is claimed all the same";
  EXPECT_LE(during, 5) << "not a claim per poll interval";
  backend->claiming = true;
  clock.advance(25ms);
  auto next = node.take(1);
  node.stop_polling();
  first.clear();
  next.clear();
  EXPECT_EQ(node.result(), "ok");
}

// A room lowered by a refused drive thread: the node claims no more than it keeps, however long
// it waits, and takes more at the room's rise (half a second later, an eighth of the limit) with
// nothing else happening: the wait at capacity ends on the rise itself.
TEST_F(ManagerTest, ALoweredRoomClaimsNoMoreThanItKeepsAndMoreAtItsRise) {
  LogCapture log;
  add_runnable(24);
  auto backend = flaky();
  task_kit::ManualClock clock;
  auto p = settings(16);
  p.clock = &clock;
  p.room = std::make_shared<Room>(16, clock);
  Node node(backend, p);
  auto first = node.take(16);
  // The driver kept 4 and handed the other 12 back.
  ASSERT_TRUE(p.room->refused(4));
  first.erase(first.begin() + 4, first.end());
  ASSERT_TRUE(log.wait_for("unpinned workloads"));
  constexpr std::size_t loops = 3;  // poll, maintenance and unpin loops parked on the clock
  for (int i = 0; i < 499; ++i) {
    clock.advance(1ms);
    ASSERT_TRUE(clock.wait_for_parked(loops)) << "the loops did not come back to rest at " << i;
  }
  EXPECT_EQ(pinned_count(node.id()), 4u) << "nothing claimed above the lowered room";
  clock.advance(1ms);
  auto risen = node.take(2);
  ASSERT_EQ(risen.size(), 2u);
  ASSERT_TRUE(clock.wait_for_parked(loops));
  EXPECT_EQ(pinned_count(node.id()), 6u);
  EXPECT_EQ(p.room->limit(), 6u);

  node.stop_polling();
  first.clear();
  risen.clear();
  EXPECT_EQ(node.result(), "ok");
}

// An idle node stretches its poll period while its claims come back empty, and goes back to
// `poll_interval` at once when work shows: a claim that finds some, or a pin handed back. On a
// manual clock, with a 1 ms poll interval: one claim per ms during the first 100 ms with nothing
// found, then the period doubles per empty claim up to 20 ms; new work is claimed within 20 ms.
TEST_F(ManagerTest, AnIdleNodePollsLessOftenAndComesBackAtOnceWhenWorkShows) {
  auto backend = flaky();
  backend->claiming = false;
  task_kit::ManualClock clock;
  auto p = settings(4);
  p.clock = &clock;
  Node node(backend, p);
  constexpr std::size_t loops = 3;  // poll, maintenance and unpin loops parked on the clock
  ASSERT_TRUE(clock.wait_for_parked(loops));
  // Steps the clock `ms` times by 1 ms, each once the loops are back at rest; the claims made.
  auto claims_over = [&](int ms) {
    const int before = backend->claims.load();
    for (int i = 0; i < ms; ++i) {
      clock.advance(1ms);
      EXPECT_TRUE(clock.wait_for_parked(loops)) << "the loops did not come back to rest at " << i;
    }
    return backend->claims.load() - before;
  };
  // Waits (real time, generous) until a claim is made without the clock moving.
  auto claims_unprompted = [&](int before) {
    for (int i = 0; i < 1000 && backend->claims.load() == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return backend->claims.load() > before;
  };
  EXPECT_EQ(backend->claims.load(), 1);  // the first claim, at the clock's start
  EXPECT_EQ(claims_over(100), 100) << "the grace: one claim per poll interval";
  // 2, 4, 8, 16 ms, then every 20 ms: about 45 claims in 900 ms instead of 900.
  const int idle = claims_over(900);
  EXPECT_GE(idle, 40);
  EXPECT_LE(idle, 50);
  EXPECT_EQ(claims_over(1000), 50) << "the ceiling: one claim per 20 ms";

  // Work arrives: claimed at the next stretched tick, and the period is back to 1 ms at once.
  const auto ids = add_runnable(1);
  backend->claiming = true;
  const int before_work = backend->claims.load();
  int waited_ms = 0;
  while (backend->claims.load() == before_work && waited_ms < 25) {
    clock.advance(1ms);
    ASSERT_TRUE(clock.wait_for_parked(loops));
    ++waited_ms;
  }
  EXPECT_LE(waited_ms, 20) << "new work waits no longer than the ceiling";
  backend->claiming = false;
  auto handles = node.take(1);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].id(), ids[0]);
  EXPECT_EQ(claims_over(10), 10) << "a claim that found work brings the poll interval back";

  // Idle again with the pin held, then the pin is handed back: the changed count brings the
  // period back at once, and the claim that the stretched period had put off is made without
  // the clock moving.
  (void)claims_over(1500);
  EXPECT_EQ(claims_over(200), 10) << "a node holding pins and finding nothing stretches too";
  // 1 ms past a stretched tick: a claim is due at once when the period comes back.
  for (int i = 0; i < 20 && claims_over(1) == 0; ++i) {
  }
  EXPECT_EQ(claims_over(1), 0);
  const int before_release = backend->claims.load();
  handles.clear();
  ASSERT_TRUE(claims_unprompted(before_release)) << "a handed-back pin prompts a claim";
  ASSERT_TRUE(clock.wait_for_parked(loops));
  EXPECT_EQ(claims_over(10), 10);

  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
}

// Work that arrives after a long idle (the period at its ceiling) is claimed, on the real clock
// with nothing else running.
TEST_F(ManagerTest, WorkAfterALongIdleIsClaimed) {
  auto backend = flaky();
  Node node(backend, settings(4));
  std::this_thread::sleep_for(500ms);  // lower bound: past the grace and the ramp
  const int idle_claims = backend->claims.load();
  EXPECT_LT(idle_claims, 200) << "not one claim per poll interval while idle";
  const auto ids = add_runnable(1);
  const auto added = std::chrono::steady_clock::now();
  auto handles = node.take(1);
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].id(), ids[0]);
  const auto waited = std::chrono::steady_clock::now() - added;
  RecordProperty(
      "claimed_after_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
  handles.clear();
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
}

// A handed-back pin is written at once after a pause; pins handed back within the pace of the
// last release statement wait for it and go in one statement.
TEST_F(ManagerTest, ReleasesWithinThePaceGoInOneStatement) {
  LogCapture log;
  add_runnable(3);
  auto backend = flaky();
  task_kit::ManualClock clock;
  auto p = settings(3);
  p.clock = &clock;
  Node node(backend, p);
  auto handles = node.take(3);
  backend->claiming = false;
  { auto dropped = std::move(handles[0]); }
  ASSERT_TRUE(log.wait_for("unpinned workloads"));
  {
    auto a = std::move(handles[1]);
    auto b = std::move(handles[2]);
  }
  // Lower bound: the two wait for the pace, which the manual clock never reaches by itself.
  EXPECT_FALSE(log.wait_for({"unpinned workloads"}, 2, 100ms));
  clock.advance(10ms);
  ASSERT_TRUE(log.wait_for("unpinned workloads", 2));
  EXPECT_EQ(backend->unpin_sizes(), (std::vector<std::size_t>{1, 2}));
  handles.clear();
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
}

TEST_F(ManagerTest, ZeroCapacityNeverClaims) {
  LogCapture log;
  add_runnable(2);
  auto backend = flaky();
  auto p = settings(0);
  Node node(backend, p);
  std::this_thread::sleep_for(20ms);  // lower bound: 20 poll intervals
  EXPECT_EQ(std::stoul(scalar("SELECT count(*) FROM runnable_workloads WHERE node_id IS NULL")),
            2u);
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(log.count("poll loop shutting down"), 1u);
}

TEST_F(ManagerTest, FencesAPinStolenByHand) {
  LogCapture log;
  const auto ids = add_runnable(1);
  auto p = settings();
  p.pinning_heartbeat = 20ms;
  Node node(flaky(), p);
  auto handles = node.take(1);
  const NodeId thief = NodeId::new_uuid_v4();
  exec(fmt::format("UPDATE runnable_workloads SET node_id = '{}'::uuid", thief.to_string()));
  EXPECT_TRUE(handles[0].fenced(task_kit::Deadline::after(60s)));
  EXPECT_EQ(log.count({"pinning lost to another node; fencing workload", ids[0].to_string()}), 1u);

  // The drive hands the fenced pin back: the release leaves the thief's pin alone.
  handles.clear();
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), thief.to_string());
  // Fenced pins are refreshed no more and fenced once.
  EXPECT_EQ(log.count("pinning lost to another node; fencing workload"), 1u);
}

TEST_F(ManagerTest, LapsingPinIsFencedAndTakenOverByAnotherNode) {
  LogCapture log;
  const auto ids = add_runnable(1);
  // Node a never refreshes in time (heartbeat beyond the TTL; accepted with a warning), so
  // it fences its pin at TTL - margin; node b claims the row once the pin has lapsed.
  auto pa = settings();
  pa.pinning_ttl = 400ms;
  pa.fencing_margin = 150ms;
  pa.pinning_heartbeat = 60s;
  // Taken before the node starts, so no later than the claim: the fence cannot come earlier
  // than TTL - margin after it, however late `take` returns.
  const auto started_at = std::chrono::steady_clock::now();
  Node a(flaky(), pa);
  auto held = a.take(1);
  EXPECT_EQ(log.count({"pinning heartbeat is not shorter than the pinning time-to-live",
                       "pinning_heartbeat_ms=60000", "pinning_ttl_ms=400"}),
            1u);
  EXPECT_TRUE(held[0].fenced(task_kit::Deadline::after(60s)));
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 250ms);
  EXPECT_EQ(log.count({"pinning lapsed without a confirmed refresh; fencing workload",
                       ids[0].to_string()}),
            1u);

  auto pb = settings();
  Node b(flaky(), pb);
  auto taken = b.take(1);
  EXPECT_EQ(taken[0].id(), ids[0]);
  EXPECT_EQ(pinned_to(ids[0]), pb.node_id.to_string());
  // a's late release does not touch b's pin.
  held.clear();
  a.stop_polling();
  EXPECT_EQ(a.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), pb.node_id.to_string());
  std::move(taken[0]).unpin(UnpinMode::park);
  b.stop_polling();
  EXPECT_EQ(b.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), "gone");
}

TEST_F(ManagerTest, MarginNotSmallerThanTtlFencesAtOnceAndIsWarned) {
  LogCapture log;
  add_runnable(1);
  auto p = settings();
  p.pinning_ttl = 1000ms;
  p.fencing_margin = 1000ms;
  Node node(flaky(), p);
  auto handles = node.take(1);
  EXPECT_EQ(log.count({"pinning fencing margin is not shorter than the pinning time-to-live",
                       "fencing_margin_ms=1000", "pinning_ttl_ms=1000"}),
            1u);
  EXPECT_TRUE(handles[0].fenced(task_kit::Deadline::after(60s)));
  handles.clear();
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
}

TEST_F(ManagerTest, StaleUnpinAfterASameNodeReclaimLeavesTheNewPinAlone) {
  LogCapture log;
  const auto ids = add_runnable(1);
  Node node(flaky(), settings());
  auto old_pin = node.take(1);
  // The database pin lapses while the old drive still holds its handle; the node claims the
  // instance again.
  exec("UPDATE runnable_workloads SET expires_at = NOW() - interval '1 ms'");
  auto new_pin = node.take(1);
  ASSERT_EQ(new_pin[0].id(), ids[0]);
  EXPECT_NE(new_pin[0].pin(), old_pin[0].pin());
  // The replaced pin is no longer held: its drive is told to stop.
  EXPECT_TRUE(old_pin[0].is_fenced());
  EXPECT_FALSE(new_pin[0].is_fenced());

  old_pin.clear();  // the old drive's release
  ASSERT_TRUE(
      log.wait_for({"ignoring an unpin request of a replaced pinning", ids[0].to_string()}));
  EXPECT_FALSE(new_pin[0].is_fenced());
  EXPECT_EQ(pinned_to(ids[0]), node.id().to_string());

  std::move(new_pin[0]).unpin(UnpinMode::park);
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), "gone");
}

// A node on a manual clock whose pins are fenced 700 ms (of that clock) after their last
// confirmed refresh, refreshed every 100 ms and released again 20 ms after a skipped attempt,
// while their database expiry lies `ttl` ahead (real time; a minute unless a test wants its
// pins to expire): the node's view of time moves only when the test moves it, so a loaded
// machine cannot make a refresh late, and a release is still worth retrying for as long as a
// test runs.
class LockedRowsTest : public ManagerTest {
 protected:
  static constexpr auto heartbeat = 100ms;
  static constexpr auto window = 700ms;  // the lapse window
  static constexpr auto retry = 20ms;

  void TearDown() override {
    handles_.clear();
    node_.reset();
    ManagerTest::TearDown();
  }

  // The real statements over a pool of their own whose statements wait at most `lock_timeout`
  // for a lock, as the node's pinning manager runs them.
  std::shared_ptr<FlakyBackend> bounded(std::chrono::milliseconds lock_timeout) {
    auto pool = postgres_pool::Pool::connect(
        secret_string::SecretString::from_str(db_url()),
        postgres_pool::PoolOptions{.max_connections = 4, .lock_timeout = lock_timeout});
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return std::make_shared<FlakyBackend>(backend_postgres::PostgresBackend(*pool));
  }

  // Starts the node over `backend` and takes `n` handles; claims find nothing afterwards.
  void start(std::shared_ptr<FlakyBackend> backend, std::size_t n,
             std::chrono::milliseconds ttl = 60'000ms) {
    backend_ = std::move(backend);
    auto p = settings();
    p.pinning_ttl = ttl;
    p.fencing_margin = p.pinning_ttl - window;
    p.pinning_heartbeat = heartbeat;
    p.unpin_retry_delay = retry;
    p.clock = &clock_;
    node_.emplace(backend_, p);
    handles_ = node_->take(n);
    backend_->claiming = false;
  }
  void start(std::size_t n, std::chrono::milliseconds ttl = 60'000ms) { start(flaky(), n, ttl); }

  OutsideLock lock_row(const InstanceId& id, const char* mode) {
    return OutsideLock(*pool_, fmt::format("SELECT 1 FROM runnable_workloads WHERE workload_id = "
                                           "'{}'::uuid {}",
                                           id.to_string(), mode));
  }

  // Moves the clock one heartbeat on and waits until the refresh it starts has answered, or
  // until `settled` holds (a heartbeat that fences the last live pin starts no refresh).
  template <typename Pred>
  void beat(const LogCapture& log, Pred settled) {
    const std::size_t before = log.count("refreshed workload pinnings");
    clock_.advance(heartbeat);
    for (int i = 0; i < 6000; ++i) {
      if (log.wait_for({"refreshed workload pinnings"}, before + 1, 10ms) || settled()) {
        ++refreshed_for_;
        return;
      }
    }
    FAIL() << "no refresh answered after " << refreshed_for_ << " heartbeats";
  }
  void beat(const LogCapture& log) {
    beat(log, [] { return false; });
  }
  // Heartbeats until `done` holds (at most a hundred).
  template <typename Pred>
  void beat_until(const LogCapture& log, Pred done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      beat(log, done);
      if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(done());
  }
  // Moves the clock a retry delay on at a time until `done` holds (at most 30 s, real).
  template <typename Pred>
  void retry_until(Pred done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) return;
      clock_.advance(retry);
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the retries never got there";
  }
  // The same until `needle` is logged.
  void retry_until(const LogCapture& log, std::string_view needle) {
    retry_until([&] { return log.count(needle) != 0; });
  }

  // Stops the node, handing back whatever it still holds, and returns its result.
  std::string stop() {
    node_->stop_polling();
    handles_.clear();
    for (int i = 0; i < 1500 && !node_->finished(); ++i) {
      clock_.advance(retry);
      std::this_thread::sleep_for(2ms);
    }
    return node_->result();
  }

  task_kit::ManualClock clock_;
  std::shared_ptr<FlakyBackend> backend_;
  std::optional<Node> node_;
  std::vector<PinnedHandle> handles_;
  int refreshed_for_ = 0;
};

// A row lock that another transaction holds on one pinned row holds up neither the refresh of
// the other pins nor the release of that one. The held pin is not extended: it is fenced at its
// local deadline, and its release is skipped and tried again until the row is free.
TEST_F(LockedRowsTest, ARowLockOnOnePinHoldsUpNeitherTheOtherPinsNorItsRelease) {
  LogCapture log;
  add_runnable(2);
  start(2);
  PinnedHandle& held = handles_[0];
  PinnedHandle& free = handles_[1];
  OutsideLock lock = lock_row(held.id(), "FOR UPDATE");
  const std::string expiry_when_locked =
      scalar(fmt::format("SELECT expires_at FROM runnable_workloads WHERE workload_id = '{}'::uuid",
                         free.id().to_string()));
  beat_until(log, [&] { return held.is_fenced(); });
  EXPECT_EQ(log.count({"pinning lapsed without a confirmed refresh; fencing workload",
                       held.id().to_string()}),
            1u);
  // Two lapse windows on, the other pin is still refreshed: it would have lapsed three times
  // over had its refresh waited behind the lock.
  for (auto t = 0ms; t < 2 * window; t += heartbeat) beat(log);
  EXPECT_FALSE(free.is_fenced());
  EXPECT_EQ(scalar(fmt::format("SELECT expires_at > '{}'::timestamptz FROM runnable_workloads "
                               "WHERE workload_id = '{}'::uuid",
                               expiry_when_locked, free.id().to_string())),
            "true");
  EXPECT_EQ(log.count("pinning lost to another node"), 0u);

  // The release is retried while the row is held and lands once it is free.
  const InstanceId held_id = held.id();
  std::move(held).unpin(UnpinMode::release);
  retry_until(
      [&] { return log.count("unpin skipped rows another transaction holds; retrying") >= 2; });
  EXPECT_EQ(pinned_to(held_id), node_->id().to_string());
  lock.release();
  retry_until(log, "unpinned workloads");
  EXPECT_EQ(pinned_to(held_id), "NULL");
  EXPECT_EQ(stop(), "ok");
}

// A release whose row stays held until the pin's expiry is left to lapse: a stop does not wait
// for the lock, and nothing reports the row as released.
TEST_F(LockedRowsTest, AReleaseHeldUpUntilThePinExpiresIsLeftToLapseAndTheStopEnds) {
  LogCapture log;
  const auto ids = add_runnable(1);
  start(1, 1000ms);  // the pin expires in the database a second after its last refresh
  OutsideLock lock = lock_row(ids[0], "FOR KEY SHARE");
  // A key-share lock leaves the refresh alone: two lapse windows on, the pin is not fenced.
  for (auto t = 0ms; t < 2 * window; t += heartbeat) beat(log);
  EXPECT_FALSE(handles_[0].is_fenced());
  // Only the park, which deletes the row, skips it, until the pin's expiry has passed.
  std::move(handles_[0]).unpin(UnpinMode::park);
  EXPECT_EQ(stop(), "ok");
  EXPECT_GE(log.count("unpin skipped rows another transaction holds; retrying"), 1u);
  EXPECT_EQ(log.count("rows another transaction holds kept their pinnings; leaving them to lapse"),
            1u);
  EXPECT_EQ(log.count("unpinned workloads"), 0u);
  EXPECT_EQ(pinned_to(ids[0]), node_->id().to_string());
}

// A table lock that another transaction holds (an operator's LOCK TABLE, a schema change in an
// open transaction) cannot be skipped like a row lock: it holds up no statement past the pool's
// lock timeout, and ends neither a loop nor the task. While it is held the claim claims nothing,
// the refresh extends no pin (each is fenced at its local deadline, not lost) and a release is
// skipped and retried; once it goes, the release lands and claims resume.
TEST_F(LockedRowsTest, ATableLockEndsNoLoopAndTheRoundAfterItWorks) {
  struct Case {
    const char* name;
    const char* mode;
  };
  const Case cases[] = {
      {"access exclusive: readers too", "ACCESS EXCLUSIVE"},
      {"share row exclusive: writers only", "SHARE ROW EXCLUSIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    exec("DELETE FROM runnable_workloads");
    add_runnable(2);
    start(bounded(200ms), 2);
    const std::string pins_of_node = fmt::format(
        "SELECT workload_id::text || ' ' || expires_at::text FROM runnable_workloads "
        "WHERE node_id = '{}'::uuid",
        node_->id().to_string());
    const std::vector<std::string> first_pins = column(pins_of_node);
    ASSERT_EQ(first_pins.size(), 2u);
    add_runnable(1);  // claimable once claims find rows again, which they do under the lock
    {
      OutsideLock lock(*pool_, fmt::format("LOCK TABLE runnable_workloads IN {} MODE", c.mode));
      backend_->claiming = true;
      beat_until(log, [&] { return handles_[0].is_fenced() && handles_[1].is_fenced(); });
      for (const char* label :
           {"update:runnable_workloads_poll", "update:runnable_workloads_refresh"}) {
        EXPECT_GE(log.count({"workload statement gave up waiting for a lock", label}), 1u) << label;
      }
      EXPECT_EQ(log.count("pinning lapsed without a confirmed refresh; fencing workload"), 2u);
      EXPECT_EQ(log.count("pinning lost to another node"), 0u);
      // The fenced pins handed back: their release cannot be written while the lock is held.
      handles_.clear();
      ASSERT_TRUE(log.wait_for("unpin skipped rows another transaction holds; retrying"));
      EXPECT_FALSE(node_->finished());
    }
    // The releases are retried and land: neither first pin (node and expiry) is left, though
    // a claim may have taken a released row again.
    retry_until([&] {
      const std::vector<std::string> pins = column(pins_of_node);
      return std::none_of(first_pins.begin(), first_pins.end(), [&](const std::string& p) {
        return std::find(pins.begin(), pins.end(), p) != pins.end();
      });
    });
    // Claims resume: the row that waited, or a released one, is handed out.
    clock_.advance(heartbeat);
    handles_ = node_->take(1);
    ASSERT_EQ(handles_.size(), 1u);
    EXPECT_EQ(pinned_to(handles_[0].id()), node_->id().to_string());
    EXPECT_EQ(log.count("unpin failed"), 0u);
    EXPECT_EQ(stop(), "ok");
    node_.reset();
  }
}

// A refresh statement that the database never answers holds a stop only until the pins it
// covers have lapsed: a forced stop releases them with the expiries known before it, and a
// graceful one ends once every handle is back. The refresh thread is left to end on its own.
TEST_F(ManagerTest, AStopWaitsForAnUnansweredRefreshOnlyUntilItsPinsLapse) {
  struct Case {
    const char* name;
    bool forced;
    const char* result;
  };
  const Case cases[] = {
      {"forced", true, "maintenance loop: maintenance loop force shutdown"},
      {"graceful", false, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    exec("DELETE FROM runnable_workloads");
    const auto ids = add_runnable(2);
    auto backend = flaky();
    auto p = settings();
    p.pinning_ttl = 1000ms;
    p.fencing_margin = 300ms;
    p.pinning_heartbeat = 100ms;
    auto node = std::make_unique<Node>(backend, p);
    auto handles = node->take(2);
    backend->claiming = false;
    backend->hold_refreshes = true;
    ASSERT_TRUE(backend->refresh_started.wait(task_kit::Deadline::after(60s)));
    if (c.forced) {
      node->stop_maintenance();
    } else {
      node->stop_polling();
      handles.clear();
    }
    EXPECT_EQ(node->result(), c.result);
    EXPECT_EQ(log.count("refresh statement still running when its pinnings lapsed; abandoning it"),
              1u);
    // Released with the expiries their claim committed: the held refresh changed nothing.
    for (const auto& id : ids) EXPECT_EQ(pinned_to(id), "NULL");
    backend->refresh_gate.cancel();
    node.reset();
  }
}

// The release of a fenced pin is written only after the same node has claimed the row again
// (the first attempt failed, the retry comes later): it names the old pin and leaves the new
// one alone.
TEST_F(ManagerTest, AReleaseLandingAfterASameNodeReclaimLeavesTheNewPinAlone) {
  LogCapture log;
  const auto ids = add_runnable(1);
  auto backend = flaky();
  auto p = settings(1);
  p.unpin_retry_delay = 1500ms;
  Node node(backend, p);
  auto old_pin = node.take(1);
  exec("UPDATE runnable_workloads SET expires_at = NOW() - interval '1 ms'");
  backend->failing_unpins = 1;
  old_pin.clear();
  ASSERT_TRUE(log.wait_for({"unpin failed; keeping the batch queued for retry", "failures=1"}));
  // Capacity is free again: the lapsed row is claimed anew by this node.
  auto new_pin = node.take(1);
  ASSERT_EQ(new_pin[0].id(), ids[0]);
  const std::string expiry = scalar("SELECT expires_at FROM runnable_workloads");

  ASSERT_TRUE(log.wait_for("unpinned workloads"));
  EXPECT_EQ(pinned_to(ids[0]), node.id().to_string());
  EXPECT_EQ(scalar("SELECT expires_at FROM runnable_workloads"), expiry);
  EXPECT_FALSE(new_pin[0].is_fenced());

  std::move(new_pin[0]).unpin(UnpinMode::park);
  node.stop_polling();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), "gone");
}

TEST_F(ManagerTest, RefreshFailures) {
  struct Case {
    const char* name;
    int failures;
    bool ends_task;
  };
  const Case cases[] = {
      {"one failure is retried at once", 1, false},
      {"a failed retry ends the task and releases every pin", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    exec("DELETE FROM runnable_workloads");
    const auto ids = add_runnable(2);
    auto backend = flaky();
    auto p = settings();
    p.pinning_heartbeat = 30ms;
    Node node(backend, p);
    auto handles = node.take(2);
    backend->failing_refreshes = c.failures;
    if (c.ends_task) {
      EXPECT_EQ(node.result(),
                "maintenance loop: refresh pinnings: value out of range for the "
                "database column: injected");
      EXPECT_TRUE(handles[0].is_fenced());
      EXPECT_TRUE(handles[1].is_fenced());
      EXPECT_EQ(log.count("releasing pinnings on shutdown"), 1u);
      for (const auto& id : ids) EXPECT_EQ(pinned_to(id), "NULL");
    } else {
      ASSERT_TRUE(log.wait_for("heartbeat refresh failed, retrying immediately"));
      // The retry succeeded: later heartbeats keep refreshing and nothing is fenced.
      const std::size_t seen = log.count("refreshed workload pinnings");
      ASSERT_TRUE(log.wait_for({"refreshed workload pinnings"}, seen + 2));
      EXPECT_FALSE(handles[0].is_fenced());
      EXPECT_FALSE(handles[1].is_fenced());
      EXPECT_FALSE(node.finished());
      handles.clear();
      node.stop_polling();
      EXPECT_EQ(node.result(), "ok");
    }
    EXPECT_EQ(log.count("heartbeat refresh failed, retrying immediately"), 1u);
  }
}

TEST_F(ManagerTest, UnpinFailures) {
  struct Case {
    const char* name;
    int failures;
    const char* result;
  };
  const Case cases[] = {
      {"a success after a failure resets the count", 4, "ok"},
      {"the fifth consecutive failure gives up", 5,
       "unpin loop: value out of range for the database column: injected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    exec("DELETE FROM runnable_workloads");
    const auto ids = add_runnable(2);
    auto backend = flaky();
    backend->failing_unpins = c.failures;
    Node node(backend, settings());
    auto handles = node.take(2);
    backend->claiming = false;
    // The first handle is handed back (released); the second one is still being driven.
    if (handles[0].id() != ids[0]) std::swap(handles[0], handles[1]);
    { auto released = std::move(handles[0]); }
    ASSERT_TRUE(log.wait_for("unpin failed; keeping the batch queued for retry", c.failures));
    for (int f = 1; f <= c.failures; ++f) {
      EXPECT_EQ(log.count({"unpin failed; keeping the batch queued for retry",
                           fmt::format("failures={}", f)}),
                1u);
    }
    if (c.failures >= 5) {
      EXPECT_TRUE(log.wait_for(
          {"giving up on pending unpins; leaving those pinnings to lapse", "abandoned=1"}));
      // What is handed back from now on could not be written: the task ends on its own with
      // the error, and the instance still driven is told to stop.
      EXPECT_EQ(node.result(), c.result);
      EXPECT_TRUE(handles[1].is_fenced());
      EXPECT_EQ(pinned_to(ids[0]), node.id().to_string());
    } else {
      ASSERT_TRUE(log.wait_for("unpinned workloads"));
      EXPECT_EQ(pinned_to(ids[0]), "NULL");
      EXPECT_FALSE(handles[1].is_fenced());
      handles.clear();
      node.stop_polling();
      EXPECT_EQ(node.result(), c.result);
    }
  }
}

// After the stop nothing more comes to release: a release that keeps failing is retried only
// until its pin's expiry has passed, and is then left to lapse, so that a database failing at
// the stop holds it no longer than the pins live (and ends nothing on its own).
TEST_F(ManagerTest, AfterTheStopAFailingReleaseIsRetriedOnlyUntilItsPinExpires) {
  LogCapture log;
  const auto ids = add_runnable(1);
  auto backend = flaky();
  auto p = settings();
  p.pinning_ttl = 1000ms;  // the expiry lies at most a second after the last refresh
  p.fencing_margin = 300ms;
  p.pinning_heartbeat = 100ms;
  p.unpin_retry_delay = 600ms;  // the third attempt comes after it
  Node node(backend, p);
  auto handles = node.take(1);
  backend->claiming = false;
  backend->failing_unpins = 100;
  node.stop_polling();
  handles.clear();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(
      log.count({"pending unpins outlived their pinnings; leaving them to lapse", "abandoned=1"}),
      1u);
  EXPECT_LT(log.count("unpin failed; keeping the batch queued for retry"), 5u);
  EXPECT_EQ(pinned_to(ids[0]), node.id().to_string());
}

TEST_F(ManagerTest, FirstFailedClaimEndsTheTask) {
  LogCapture log;
  auto backend = flaky();
  backend->failing_polls = 1;
  Node node(backend, settings());
  EXPECT_EQ(node.result(), "poll loop: poll: value out of range for the database column: injected");
}

TEST_F(ManagerTest, ForcedMaintenanceStopFencesAndReleasesEveryPin) {
  LogCapture log;
  const auto ids = add_runnable(2);
  Node node(flaky(), settings());
  auto handles = node.take(2);
  node.stop_maintenance();
  EXPECT_EQ(node.result(), "maintenance loop: maintenance loop force shutdown");
  EXPECT_TRUE(handles[0].is_fenced());
  EXPECT_TRUE(handles[1].is_fenced());
  for (const auto& id : ids) EXPECT_EQ(pinned_to(id), "NULL");
  EXPECT_EQ(log.count("maintenance loop force shutdown"), 1u);
  EXPECT_EQ(log.count("releasing pinnings on shutdown"), 1u);
}

// The maintenance loop ends while a claim pass runs: its pins are released only after that
// claim, which therefore cannot take them again with nobody left to track them, and the poll
// loop's stop is no failure of its own.
TEST_F(ManagerTest, MaintenanceEndDuringAClaimPassStillReleasesEveryPin) {
  struct Case {
    const char* name;
    bool forced;  // stop_maintenance instead of a failed refresh and retry
    const char* result;
  };
  const Case cases[] = {
      {"failed refresh", false,
       "maintenance loop: refresh pinnings: value out of range for the database column: "
       "injected"},
      {"forced stop", true, "maintenance loop: maintenance loop force shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    exec("DELETE FROM runnable_workloads");
    const auto ids = add_runnable(2);
    auto backend = flaky();
    auto p = settings();
    p.pinning_heartbeat = 30ms;
    Node node(backend, p);
    auto handles = node.take(2);
    backend->hold_claims = true;
    ASSERT_TRUE(backend->claim_started.wait(task_kit::Deadline::after(60s)));
    if (c.forced) {
      node.stop_maintenance();
    } else {
      backend->failing_refreshes = 2;
    }
    ASSERT_TRUE(log.wait_for("maintenance loop exiting"));
    backend->gate.cancel();
    EXPECT_EQ(node.result(), c.result);
    EXPECT_TRUE(handles[0].is_fenced());
    EXPECT_TRUE(handles[1].is_fenced());
    EXPECT_EQ(log.count("releasing pinnings on shutdown"), 1u);
    for (const auto& id : ids) EXPECT_EQ(pinned_to(id), "NULL");
  }
}

TEST_F(ManagerTest, GracefulStopWaitsForEveryHandleAndEndsWithSuccess) {
  LogCapture log;
  add_runnable(2);
  Node node(flaky(), settings());
  auto handles = node.take(2);
  node.stop_polling();
  ASSERT_TRUE(log.wait_for("poll loop exited, 2 active IDs remain"));
  EXPECT_FALSE(node.finished());
  handles.clear();
  EXPECT_EQ(node.result(), "ok");
}

TEST_F(ManagerTest, StopDuringAClaimPassStillHandsTheClaimedPinsOut) {
  LogCapture log;
  const auto ids = add_runnable(1);
  auto backend = flaky();
  backend->hold_claims = true;
  Node node(backend, settings());
  ASSERT_TRUE(backend->claim_started.wait(task_kit::Deadline::after(60s)));
  // Stopped while the claim statement runs: the claimed pin is tracked and handed out as a
  // handle, which the driver releases, so the task ends on its own.
  node.stop_polling();
  backend->gate.cancel();
  EXPECT_EQ(node.result(), "ok");
  EXPECT_EQ(pinned_to(ids[0]), "NULL");
}

// A claim the database never answers holds up a stop only until the pins it would claim
// lapse: the task then ends with success, and the claim's thread is left to its statement.
TEST_F(ManagerTest, AStopWaitsForAnUnansweredClaimOnlyUntilItsPinsLapse) {
  LogCapture log;
  const auto ids = add_runnable(1);
  auto backend = flaky();
  backend->hold_claims = true;
  auto p = settings();
  p.pinning_ttl = 1000ms;
  p.fencing_margin = 300ms;
  auto node = std::make_unique<Node>(backend, p);
  ASSERT_TRUE(backend->claim_started.wait(task_kit::Deadline::after(60s)));
  const auto stopped = std::chrono::steady_clock::now();
  node->stop_polling();
  EXPECT_EQ(node->result(), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 1000ms);  // did not give up early
  EXPECT_EQ(log.count("claim statement still running when its pinnings would lapse; abandoning it"),
            1u);
  // Answered at last, the abandoned claim pins the row for nobody: the pin lapses.
  backend->gate.cancel();
  for (int i = 0; i < 600 && pinned_to(ids[0]) == "NULL"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(pinned_to(ids[0]), "NULL");
  node.reset();
}

TEST_F(ManagerTest, ClosedDriverQueueEndsTheTaskAndReleasesTheLastBatch) {
  LogCapture log;
  const auto ids = add_runnable(1);
  Node node(flaky(), settings());
  node.drop_receiver();
  EXPECT_EQ(node.result(), "poll loop: pinned handle receiver closed");
  EXPECT_EQ(pinned_to(ids[0]), "NULL");
}

}  // namespace
}  // namespace trelvon::workload_pinning_manager
