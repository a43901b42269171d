// The lossy batcher: telemetry from many producers to a sink in batches, never making a
// producer wait. When the sink falls behind, items are dropped and counted.
//
//   auto [handle, driver] = lossy_batcher<Event>("observability_events", valid_policy,
//                                                 std::make_shared<MyFlusher>(), drain.child());
//   spawner.spawn("observability events batcher", std::move(driver));
//   handle.push(event);   // never blocks; drops are counted in the metrics
//
// The ring (`Swapchain`) has `buffers` buffers: one fills under a short lock, full ones travel
// over a bounded channel to `flushers` flusher threads, flushed ones come back to a free list.
// A batch leaves at `max_batch` items or `max_delay` after its first item. Buffers are plain
// vectors that grow as items arrive and keep their capacity when reused, so memory follows
// the traffic, bounded by `buffers` x `max_batch` items.
//
// Drops, counted in items in `trelvon_lossy_batcher_dropped_total{batcher, reason}`:
// "full" (the filling buffer reached `max_batch` with no free buffer: the whole buffer is
// discarded; also a forced close with no free buffer), "closed" (pushed after close, or handed
// over after the driver was dropped), "flush_failed" (the flusher returned an error; logged
// "flush failed, batch dropped" at WARN). Flushed items are counted in
// `trelvon_lossy_batcher_flushed_total{batcher}`.
//
// Lifecycle: the driver (a task body returning `tl::expected<void, RunError>`) starts the
// flushers and runs the timer. It closes gracefully when the last handle is dropped (the
// partial batch is handed over as soon as a buffer is free) and forcibly when the
// cancellation token is cancelled (the partial batch is discarded when no buffer is free);
// either way it then waits for the flushers to write what is queued and returns. A flusher
// that throws makes the driver close forcibly, wait for the other flushers and end with
// `RunError` (an early end of its task, never a crash).
//
// Threads: `push` may be called from any thread; the handle is move-only and dropped once.
#pragma once

#include <trelvon/log/log.hpp>
#include <trelvon/lossy_batcher/policy.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/queue.hpp>
#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/task_kit/time.hpp>

#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trelvon::lossy_batcher {

inline constexpr std::string_view dropped_metric = "trelvon_lossy_batcher_dropped_total";
inline constexpr std::string_view flushed_metric = "trelvon_lossy_batcher_flushed_total";

struct Counters {
  metrics::Counter dropped_full;
  metrics::Counter dropped_closed;
  metrics::Counter dropped_flush_failed;
  metrics::Counter flushed;

  static Counters register_for(const std::string& batcher);
};

// The displayable error of one flush.
struct FlushError {
  std::string text;
  std::string message() const { return text; }
};

// Writes one non-empty batch. Called from the flusher threads, up to `flushers` at a time.
template <typename T>
class Flusher {
 public:
  virtual ~Flusher() = default;
  [[nodiscard]] virtual tl::expected<void, FlushError> flush(const std::vector<T>& batch) = 0;
};

// Why the driver ended early.
class RunError {
 public:
  enum class Kind { flusher_panicked, spawn_failed };
  static RunError flusher_panicked(std::string what) {
    return RunError(Kind::flusher_panicked, std::move(what));
  }
  static RunError spawn_failed(std::string what) {
    return RunError(Kind::spawn_failed, std::move(what));
  }
  Kind kind() const { return kind_; }
  // "flusher panicked: {}" | "spawning a flusher: {}"
  std::string message() const;
  std::string debug() const;

 private:
  RunError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

struct PushOutcome {
  std::size_t dropped_full = 0;
  std::size_t dropped_closed = 0;
  bool wake = false;
  friend bool operator==(const PushOutcome&, const PushOutcome&) = default;
};

struct HandoverOutcome {
  enum class Kind { sent, discarded, closed_dropped, nothing, deferred };
  Kind kind = Kind::nothing;
  std::size_t count = 0;  // discarded and closed_dropped
  friend bool operator==(const HandoverOutcome&, const HandoverOutcome&) = default;
};

// The buffer ring. Every operation but `recycle` holds the filling lock for its whole
// duration; the free lock is only ever taken after it.
template <typename T>
class Swapchain {
 public:
  using Batch = std::vector<T>;

  Swapchain(std::size_t buffers, std::size_t max_batch, task_kit::Sender<Batch> full_tx,
            const task_kit::Clock& clock)
      : max_batch_(max_batch == 0 ? 1 : max_batch), clock_(clock) {
    filling_.full_tx = std::move(full_tx);
    free_.resize(buffers - 1);
  }

  PushOutcome push(T item) {
    std::lock_guard lock(filling_mutex_);
    PushOutcome out;
    if (!filling_.full_tx) {
      out.dropped_closed = 1;
      return out;
    }
    if (filling_.buffer.empty()) {
      filling_.first_push_at = clock_.now();
      out.wake = true;
    }
    filling_.buffer.push_back(std::move(item));
    if (filling_.buffer.size() < max_batch_) return out;
    auto free = take_free();
    if (!free) {
      out.dropped_full = filling_.buffer.size();
      filling_.buffer.clear();
      filling_.first_push_at.reset();
      return out;
    }
    auto handed = exchange(std::move(*free));
    if (handed.kind == HandoverOutcome::Kind::closed_dropped) out.dropped_closed = handed.count;
    if (handed.kind == HandoverOutcome::Kind::discarded) out.dropped_full = handed.count;
    return out;
  }

  std::optional<task_kit::TimePoint> first_push_at() {
    std::lock_guard lock(filling_mutex_);
    return filling_.first_push_at;
  }

  HandoverOutcome swap_overdue(task_kit::Duration max_delay) {
    std::lock_guard lock(filling_mutex_);
    if (!filling_.first_push_at || !filling_.full_tx) return {};
    if (clock_.now() < task_kit::saturating_add(*filling_.first_push_at, max_delay)) return {};
    auto free = take_free();
    if (!free) return {HandoverOutcome::Kind::deferred, 0};
    return exchange(std::move(*free));
  }

  // Forced close: hands the partial buffer over if a buffer is free, else discards it.
  HandoverOutcome close() {
    std::lock_guard lock(filling_mutex_);
    HandoverOutcome out;
    if (!filling_.buffer.empty() && filling_.full_tx) {
      if (auto free = take_free()) {
        out = exchange(std::move(*free));
      } else {
        out = {HandoverOutcome::Kind::discarded, filling_.buffer.size()};
        filling_.buffer.clear();
        filling_.first_push_at.reset();
      }
    }
    filling_.full_tx.reset();
    return out;
  }

  // Graceful close: `deferred` (nothing changed) while a partial buffer waits for a free one.
  HandoverOutcome try_close() {
    std::lock_guard lock(filling_mutex_);
    HandoverOutcome out;
    if (!filling_.buffer.empty() && filling_.full_tx) {
      auto free = take_free();
      if (!free) return {HandoverOutcome::Kind::deferred, 0};
      out = exchange(std::move(*free));
    }
    filling_.full_tx.reset();
    return out;
  }

  // Returns a flushed (cleared) buffer; true when the free list was empty before.
  bool recycle(Batch buffer) {
    buffer.clear();
    std::lock_guard lock(free_mutex_);
    const bool was_empty = free_.empty();
    free_.push_back(std::move(buffer));
    return was_empty;
  }

  std::size_t max_batch() const { return max_batch_; }

 private:
  struct Filling {
    Batch buffer;
    std::optional<task_kit::TimePoint> first_push_at;
    std::optional<task_kit::Sender<Batch>> full_tx;
  };

  std::optional<Batch> take_free() {
    std::lock_guard lock(free_mutex_);
    if (free_.empty()) return std::nullopt;
    Batch b = std::move(free_.back());
    free_.pop_back();
    return b;
  }

  // Under the filling lock: the filling buffer leaves, `free` takes its place.
  HandoverOutcome exchange(Batch free) {
    Batch batch = std::exchange(filling_.buffer, std::move(free));
    filling_.first_push_at.reset();
    const std::size_t n = batch.size();
    auto sent = filling_.full_tx->try_send(std::move(batch));
    if (sent) return {HandoverOutcome::Kind::sent, 0};
    // The item comes back: keep the buffer in the ring.
    Batch back = std::move(sent.error().item);
    back.clear();
    {
      std::lock_guard lock(free_mutex_);
      free_.push_back(std::move(back));
    }
    if (sent.error().kind == task_kit::Failure::full) {
      // The ring never fills the channel; should it, the batch is dropped like an overload.
      return {HandoverOutcome::Kind::discarded, n};
    }
    filling_.full_tx.reset();
    return {HandoverOutcome::Kind::closed_dropped, n};
  }

  const std::size_t max_batch_;
  const task_kit::Clock& clock_;
  std::mutex filling_mutex_;
  Filling filling_;
  std::mutex free_mutex_;
  std::vector<Batch> free_;
};

namespace detail {

inline const log::Logger logger{"trelvon_lossy_batcher"};

template <typename T>
struct Shared {
  Shared(std::string name, std::size_t buffers, std::size_t max_batch,
         task_kit::Sender<std::vector<T>> tx, const task_kit::Clock& clock)
      : name(std::move(name)),
        counters(Counters::register_for(this->name)),
        swapchain(buffers, max_batch, std::move(tx), clock) {}

  void count(const HandoverOutcome& o) {
    if (o.kind == HandoverOutcome::Kind::discarded) counters.dropped_full.increment(o.count);
    if (o.kind == HandoverOutcome::Kind::closed_dropped) {
      counters.dropped_closed.increment(o.count);
    }
  }

  void record_panic(std::string what) {
    std::lock_guard lock(panic_mutex);
    if (!panic) panic = std::move(what);
  }
  std::optional<std::string> take_panic() {
    std::lock_guard lock(panic_mutex);
    return panic;
  }

  const std::string name;
  Counters counters;
  Swapchain<T> swapchain;
  task_kit::Notify batch_started;
  task_kit::Notify buffer_recycled;
  task_kit::Notify handles_dropped;
  task_kit::Notify flusher_ended;
  std::atomic<std::size_t> handles{1};
  std::mutex panic_mutex;
  std::optional<std::string> panic;
};

inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

template <typename T>
class BatcherHandle {
 public:
  explicit BatcherHandle(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  BatcherHandle(BatcherHandle&&) noexcept = default;
  BatcherHandle& operator=(BatcherHandle&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  BatcherHandle(const BatcherHandle&) = delete;
  BatcherHandle& operator=(const BatcherHandle&) = delete;
  ~BatcherHandle() { release(); }

  // Never blocks on I/O, never fails: what does not fit is dropped and counted.
  void push(T item) const {
    auto out = shared_->swapchain.push(std::move(item));
    if (out.wake) shared_->batch_started.notify_one();
    if (out.dropped_full != 0) shared_->counters.dropped_full.increment(out.dropped_full);
    if (out.dropped_closed != 0) shared_->counters.dropped_closed.increment(out.dropped_closed);
  }

 private:
  void release() {
    if (!shared_) return;
    if (shared_->handles.fetch_sub(1) == 1) shared_->handles_dropped.notify_one();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

// The driver: the task body of the batcher (see the banner).
template <typename T>
class Driver {
 public:
  using Batch = std::vector<T>;

  Driver(std::shared_ptr<detail::Shared<T>> shared, task_kit::Receiver<Batch> rx,
         std::size_t flushers, task_kit::Duration max_delay, std::shared_ptr<Flusher<T>> flusher,
         task_kit::CancellationToken cancel, const task_kit::Clock& clock)
      : shared_(std::move(shared)),
        rx_(std::make_shared<SharedReceiver>(std::move(rx))),
        flushers_(flushers),
        max_delay_(max_delay),
        flusher_(std::move(flusher)),
        cancel_(std::move(cancel)),
        clock_(&clock) {}

  Driver(Driver&&) noexcept = default;
  Driver(const Driver&) = delete;

  [[nodiscard]] tl::expected<void, RunError> operator()() {
    task_kit::JoinSet<void> set;
    for (std::size_t i = 0; i < flushers_; ++i) {
      auto spawned = set.spawn({"lossy flusher"}, [shared = shared_, rx = rx_, f = flusher_] {
        flush_loop(*shared, *rx, *f);
      });
      if (!spawned) {
        shared_->count(shared_->swapchain.close());
        rx_.reset();
        set.join_all();
        return tl::unexpected(RunError::spawn_failed(spawned.error().message()));
      }
    }
    rx_.reset();
    close(wait_for_end());
    set.join_all();
    if (auto panic = shared_->take_panic()) {
      return tl::unexpected(RunError::flusher_panicked(std::move(*panic)));
    }
    return {};
  }

 private:
  struct SharedReceiver {
    explicit SharedReceiver(task_kit::Receiver<Batch> r) : rx(std::move(r)) {}
    std::mutex mutex;
    task_kit::Receiver<Batch> rx;
  };

  enum class End { cancelled, handles_dropped, flusher_panicked };

  static void flush_loop(detail::Shared<T>& shared, SharedReceiver& receiver, Flusher<T>& flusher) {
    for (;;) {
      std::optional<Batch> batch;
      {
        std::lock_guard lock(receiver.mutex);
        auto r = receiver.rx.recv();
        if (!r) break;
        batch = std::move(*r);
      }
      const std::size_t n = batch->size();
      tl::expected<void, FlushError> flushed;
      try {
        flushed = flusher.flush(*batch);
      } catch (...) {
        shared.counters.dropped_flush_failed.increment(n);
        shared.record_panic(detail::current_exception_text());
        shared.flusher_ended.notify_one();
        return;
      }
      if (flushed) {
        shared.counters.flushed.increment(n);
      } else {
        detail::logger.warn(
            "flush failed, batch dropped",
            {{"error", flushed.error().message()}, {"batcher", shared.name}, {"items", n}});
        shared.counters.dropped_flush_failed.increment(n);
      }
      if (shared.swapchain.recycle(std::move(*batch))) shared.buffer_recycled.notify_one();
    }
  }

  // The open state: the timer runs here until the token, the last handle or a flusher's
  // panic ends it.
  End wait_for_end() {
    bool deferred = false;
    for (;;) {
      std::optional<task_kit::TimePoint> first;
      if (!deferred) first = shared_->swapchain.first_push_at();
      const auto deadline =
          first ? task_kit::Deadline::at(task_kit::saturating_add(*first, max_delay_))
                : task_kit::Deadline::never();
      std::optional<End> end;
      auto which = task_kit::select(
          task_kit::Bias::fixed, deadline, *clock_,
          task_kit::on_cancelled(cancel_, [&] { end = End::cancelled; }),
          task_kit::on_notified(shared_->handles_dropped, [&] { end = End::handles_dropped; }),
          task_kit::on_notified(deferred ? shared_->buffer_recycled : shared_->batch_started,
                                [&] { deferred = false; }),
          task_kit::on_notified(shared_->flusher_ended, [&] { end = End::flusher_panicked; }));
      if (end) return *end;
      if (which) continue;
      auto out = shared_->swapchain.swap_overdue(max_delay_);
      if (out.kind == HandoverOutcome::Kind::deferred) deferred = true;
      shared_->count(out);
    }
  }

  void close(End end) {
    if (end != End::handles_dropped) {
      shared_->count(shared_->swapchain.close());
      return;
    }
    for (;;) {
      auto out = shared_->swapchain.try_close();
      if (out.kind != HandoverOutcome::Kind::deferred) {
        shared_->count(out);
        return;
      }
      bool forced = false;
      (void)task_kit::select(task_kit::Bias::fixed, task_kit::Deadline::never(), *clock_,
                             task_kit::on_cancelled(cancel_, [&] { forced = true; }),
                             task_kit::on_notified(shared_->buffer_recycled, [] {}),
                             task_kit::on_notified(shared_->flusher_ended, [&] { forced = true; }));
      if (forced) {
        shared_->count(shared_->swapchain.close());
        return;
      }
    }
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::shared_ptr<SharedReceiver> rx_;
  std::size_t flushers_;
  task_kit::Duration max_delay_;
  std::shared_ptr<Flusher<T>> flusher_;
  task_kit::CancellationToken cancel_;
  const task_kit::Clock* clock_;
};

template <typename T>
struct LossyBatcher {
  BatcherHandle<T> handle;
  Driver<T> driver;
};

// Builds the ring and registers the counters under `name`; the caller spawns `driver`.
template <typename T>
[[nodiscard]] LossyBatcher<T> lossy_batcher(
    std::string name, const ValidPolicy& valid, std::shared_ptr<Flusher<T>> flusher,
    task_kit::CancellationToken cancel, const task_kit::Clock& clock = task_kit::system_clock()) {
  const Policy& p = valid.policy();
  auto [tx, rx] = task_kit::bounded_queue<std::vector<T>>(p.buffers);
  auto shared = std::make_shared<detail::Shared<T>>(std::move(name), p.buffers, p.max_batch,
                                                    std::move(tx), clock);
  Driver<T> driver(shared, std::move(rx), p.flushers,
                   std::chrono::duration_cast<task_kit::Duration>(p.max_delay), std::move(flusher),
                   std::move(cancel), clock);
  return LossyBatcher<T>{BatcherHandle<T>(std::move(shared)), std::move(driver)};
}

}  // namespace trelvon::lossy_batcher
