#include <trelvon/log/log.hpp>
#include <trelvon/metrics/metrics.hpp>
#include <trelvon/task_kit/notify.hpp>
#include <trelvon/task_kit/select.hpp>
#include <trelvon/task_kit/thread.hpp>
#include <trelvon/worker_remote_pool/pool_loop.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <variant>

namespace trelvon::worker_remote_pool {

namespace {

const log::Logger logger{"trelvon_worker_remote_pool"};

using Clock = std::chrono::steady_clock;
using worker_process_pool::Pool;
using worker_process_pool::RecycleDue;
using worker_process_pool::ReplaceReason;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void record_dispatch_queue_slots_in_use(const metrics::Gauge& gauge, std::size_t capacity,
                                        std::size_t free_permits) {
  gauge.set(static_cast<double>(capacity > free_permits ? capacity - free_permits : 0));
}

// The bytes a dispatch holds of the queue's bound until it leaves for a worker or is dropped.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<QueuedBytes> bytes, std::size_t n) : bytes_(std::move(bytes)), n_(n) {}
  Charge(Charge&& other) noexcept : bytes_(std::move(other.bytes_)), n_(other.n_) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::move(other.bytes_);
      n_ = other.n_;
    }
    return *this;
  }
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { release(); }
  void release() {
    if (bytes_) bytes_->give_back(n_);
    bytes_.reset();
  }

 private:
  std::shared_ptr<QueuedBytes> bytes_;
  std::size_t n_ = 0;
};

// One dispatch on its way to a worker.
struct Waiting {
  std::shared_ptr<Dispatch> dispatch;  // changed only by the loop, before each hand-out
  std::string metadata;  // the dispatch's own copy: what ties the report to its request
  Clock::time_point received;
  Clock::time_point searching;
  std::size_t attempts = 0;
  Charge charge = {};  // given back as it leaves for its worker
};

struct Retry {
  Waiting waiting;
};
struct Recycle {
  RecycleDue worker;
};
struct Ended {
  RecycleDue worker;
};
struct ReplacementDone {
  std::uint64_t id;
};
struct StopNoticed {};
using Event = std::variant<Retry, Recycle, Ended, ReplacementDone, StopNoticed>;

// What the loop shares with the completions that run on the workers' protocol threads.
struct Shared {
  std::shared_ptr<Pool> pool;
  task_kit::Sender<ActionExecutionReport> completions;
  task_kit::Sender<Event> events;
  task_kit::CancellationToken work_stop;  // cancelled when the loop leaves
  task_kit::Notify slot_freed;
  // Set by the loop while a freed slot matters to it (dispatches wait, or it drains to leave):
  // only then does an ended action wake it.
  std::atomic<bool> watching_slots{false};
  std::atomic<std::size_t> in_flight{0};
  std::size_t max_send_attempts = 1;
  // LoopOptions::may_leave, LoopOptions::begin_by and LoopOptions::withheld.
  std::function<bool(const Dispatch&)> may_leave;
  decltype(LoopOptions::begin_by) begin_by;
  std::function<void(const Dispatch&)> withheld;
  // Looked up once: every dispatch records them.
  const metrics::Histogram action_handling_seconds =
      metrics::histogram("trelvon_worker_remote_pool_action_handling_seconds");
  const metrics::Histogram request_seconds =
      metrics::histogram("trelvon_worker_remote_execute_remote_request_seconds");
  const metrics::Histogram worker_wait_seconds =
      metrics::histogram("trelvon_worker_remote_execute_remote_request_worker_wait_seconds");
  const metrics::Histogram send_action_seconds =
      metrics::histogram("trelvon_worker_remote_send_action_seconds");
  const metrics::Gauge queue_slots_in_use =
      metrics::gauge("trelvon_worker_remote_pool_dispatch_queue_slots_in_use");
  const metrics::Gauge queue_backlog =
      metrics::gauge("trelvon_worker_remote_pool_dispatch_queue_backlog");
};

void finish(Shared& shared, const std::shared_ptr<Pool::Process>& process, Waiting& w,
            messages::ActionResult* result, bool handed_over) {
  ActionExecutionReport report;
  std::optional<RecycleDue> due;
  if (result) {
    const auto start = result->worker_start_ns();
    const auto end = result->worker_end_ns();
    shared.action_handling_seconds.record(end > start ? static_cast<double>(end - start) / 1e9
                                                      : 0.0);
    due = shared.pool->record_completion(process);
    report.kind = ActionExecutionReport::Completed{std::move(*result->mutable_payload()),
                                                   std::move(w.metadata)};
  } else {
    shared.pool->release_slot(process);
    report.kind = ActionExecutionReport::Lost{std::move(w.metadata), handed_over};
  }
  shared.request_seconds.record(seconds_since(w.received));
  if (!shared.work_stop.is_cancelled()) {
    // Waits while the channel is full; a closed channel drops the report.
    (void)shared.completions.send(std::move(report), shared.work_stop);
  }
  if (due) (void)shared.events.send(Recycle{*due});
}

void start_send(const std::shared_ptr<Shared>& shared, Pool::Slot slot, Waiting w) {
  shared->worker_wait_seconds.record(seconds_since(w.searching));
  // In flight from here on: its bytes leave the queue's bound (the workers' slots bound these).
  w.charge.release();
  const std::size_t idx = slot.index;
  const std::uint64_t generation = slot.generation;
  // The slot is given back to the process it was taken on, whatever replaced it since.
  auto process = std::move(slot.process);
  auto sender = std::move(slot.sender);
  shared->in_flight.fetch_add(1);
  const auto sent_at = Clock::now();
  auto dispatch = w.dispatch;
  auto waiting = std::make_shared<Waiting>(std::move(w));
  std::weak_ptr<worker_message_protocol::Sender> weak_sender = sender;
  worker_message_protocol::LeaveCheck may_leave;
  // Set when the leave check refused it: a dispatch withheld otherwise was withheld by its worker.
  auto refused_as_it_left = std::make_shared<std::atomic<bool>>(false);
  if (shared->may_leave) {
    may_leave = [check = shared->may_leave, dispatch, refused_as_it_left] {
      const bool may = check(*dispatch);
      if (!may) refused_as_it_left->store(true);
      return may;
    };
  }
  worker_message_protocol::CallLimit limit;
  if (shared->begin_by) {
    limit = [begin_by = shared->begin_by, dispatch] { return begin_by(*dispatch); };
  }
  sender->send_action(
      *dispatch,
      [shared, idx, generation, process, weak_sender, waiting, sent_at,
       refused_as_it_left](worker_message_protocol::ActionOutcome outcome) {
        shared->send_action_seconds.record(seconds_since(sent_at));
        if (!outcome &&
            outcome.error().stage == worker_message_protocol::ActionLoss::Stage::Withheld) {
          // Refused as it was leaving, or not begun by its worker past its lapse instant:
          // nothing of it ran, and the check owns what becomes of its call. No report.
          shared->pool->release_slot(process);
          if (shared->withheld && !refused_as_it_left->load()) {
            shared->withheld(*waiting->dispatch);
          }
        } else if (outcome) {
          finish(*shared, process, *waiting, &*outcome, true);
        } else if (!outcome.error().handed_over() &&
                   waiting->attempts + 1 < shared->max_send_attempts &&
                   !shared->work_stop.is_cancelled()) {
          // A worker whose protocol has closed, or whose stream writer has ended (its queue
          // refuses envelopes before the protocol hears of the stream's end), is gone even if
          // its end is not yet reported: the slot search skips it from now on, so the retry
          // goes to another worker instead of spending its attempts on this one.
          if (auto s = weak_sender.lock(); !s || s->gone()) {
            shared->pool->mark_ended(RecycleDue{idx, generation});
          }
          shared->pool->release_slot(process);
          Waiting again = std::move(*waiting);
          again.attempts += 1;
          again.searching = Clock::now();
          (void)shared->events.send(Retry{std::move(again)});
        } else {
          finish(*shared, process, *waiting, nullptr, outcome.error().handed_over());
        }
        shared->in_flight.fetch_sub(1);
        // The slot and the count are updated before the flag is read, and the loop sets the
        // flag before it looks at them: one of the two always sees the other.
        if (shared->watching_slots.load()) shared->slot_freed.notify_one();
      },
      shared->work_stop, std::move(may_leave), std::move(limit));
}

class Loop {
 public:
  Loop(std::shared_ptr<Shared> shared, task_kit::Receiver<Dispatch> dispatches,
       task_kit::Receiver<Event> events, const task_kit::CancellationToken& cancelled,
       LoopOptions options, std::shared_ptr<QueuedBytes> bytes)
      : shared_(std::move(shared)),
        dispatches_(std::move(dispatches)),
        events_(std::move(events)),
        cancelled_(cancelled),
        options_(options),
        bytes_(std::move(bytes)) {}

  LoopResult run() {
    bool accepting = true;
    bool leave = false;
    while (!leave) {
      if (dispatching_ && options_.stop_dispatching.is_cancelled()) {
        stop_dispatching();
        accepting = false;
      }
      const bool watching = !waiters_.empty() || !accepting;
      shared_->watching_slots.store(watching);
      // A slot freed before the flag was set woke nobody: look once more.
      if (watching) assign();
      if (!accepting && waiters_.empty() && shared_->in_flight.load() == 0 &&
          replacements_.empty()) {
        break;
      }
      auto on_cancel = task_kit::on_cancelled(cancelled_, [&] { leave = true; });
      // Ends the select below; the next turn stops the hand-outs.
      task_kit::CancellationToken unwatched;
      auto on_stop_dispatching =
          task_kit::on_cancelled(dispatching_ ? options_.stop_dispatching : unwatched, [] {});
      auto on_event = task_kit::on_recv(events_, [&](tl::expected<Event, task_kit::WaitError> e) {
        if (e) handle(std::move(*e));
      });
      auto on_slot = task_kit::on_notified(shared_->slot_freed, [&] { assign(); });
      if (accepting && waiters_.size() < options_.max_waiting) {
        (void)task_kit::select(
            task_kit::Bias::fixed, task_kit::Deadline::never(), std::move(on_cancel),
            std::move(on_stop_dispatching), std::move(on_event), std::move(on_slot),
            task_kit::on_recv(dispatches_, [&](tl::expected<Dispatch, task_kit::WaitError> d) {
              if (!d) {
                accepting = false;
                return;
              }
              const std::size_t backlog = dispatches_.len();
              record_dispatch_queue_slots_in_use(
                  shared_->queue_slots_in_use, dispatch_queue_capacity,
                  dispatch_queue_capacity - std::min(backlog, dispatch_queue_capacity));
              shared_->queue_backlog.set(static_cast<double>(backlog));
              serve(std::move(*d));
            }));
      } else {
        (void)task_kit::select(task_kit::Bias::fixed, task_kit::Deadline::never(),
                               std::move(on_cancel), std::move(on_stop_dispatching),
                               std::move(on_event), std::move(on_slot));
      }
    }
    return leave_loop();
  }

 private:
  // The owner's stop: what runs (or waits for a slot) still ends before the loop does, unless
  // the owner's grace runs out first.
  void announce_stop() const {
    const std::size_t in_flight = shared_->in_flight.load();
    const std::size_t running = in_flight + waiters_.size();
    if (running == 0 || !options_.stop_notice) return;
    logger.info(fmt::format("waiting up to {} s for {} running action{}",
                            options_.stop_notice->grace.count(), running, running == 1 ? "" : "s"),
                {{"in_flight", in_flight}, {"waiting_for_a_slot", waiters_.size()}});
  }

  void serve(Dispatch dispatch) {
    const auto now = Clock::now();
    Waiting w{nullptr, dispatch.metadata(), now, now, 0};
    if (bytes_) w.charge = Charge(bytes_, dispatch.ByteSizeLong());
    w.dispatch = std::make_shared<Dispatch>(std::move(dispatch));
    waiters_.push_back(std::move(w));
    assign();
  }

  // Closes the dispatch queue and drops what it held and what waited for a slot: their requests
  // stay recorded, for the node that takes them over.
  void stop_dispatching() {
    dispatching_ = false;
    std::size_t dropped = waiters_.size();
    if (options_.dropped) {
      for (const Waiting& w : waiters_) options_.dropped(*w.dispatch);
    }
    waiters_.clear();
    dispatches_.close();
    while (auto d = dispatches_.try_recv()) {
      ++dropped;
      if (bytes_) bytes_->give_back(d->ByteSizeLong());
      if (options_.dropped) options_.dropped(*d);
    }
    dispatches_ = task_kit::Receiver<Dispatch>();
    const log::Fields fields{{"dropped", dropped}};
    if (options_.stop_notice && options_.stop_notice->stop.is_cancelled()) {
      logger.info("handing out no more calls", fields);
    } else {
      logger.warn("handing out no more calls", fields);
    }
  }

  // Hands waiting dispatches, oldest first, to free slots; each is checked as it goes.
  void assign() {
    if (!dispatching_) return;
    while (!waiters_.empty()) {
      if (options_.may_hand_out && !options_.may_hand_out(*waiters_.front().dispatch)) {
        waiters_.pop_front();
        continue;
      }
      auto slot = shared_->pool->acquire();
      if (!slot) return;
      Waiting w = std::move(waiters_.front());
      waiters_.pop_front();
      const auto due = slot->due;
      start_send(shared_, std::move(*slot), std::move(w));
      if (due) start_replacement(*due, ReplaceReason::Lifecycle);
    }
  }

  void handle(Event event) {
    if (auto* retry = std::get_if<Retry>(&event)) {
      if (!dispatching_) {
        if (options_.dropped) options_.dropped(*retry->waiting.dispatch);
        return;
      }
      waiters_.push_front(std::move(retry->waiting));
      assign();
    } else if (auto* recycle = std::get_if<Recycle>(&event)) {
      start_replacement(recycle->worker, ReplaceReason::Lifecycle);
    } else if (auto* ended = std::get_if<Ended>(&event)) {
      shared_->pool->mark_ended(ended->worker);
      start_replacement(ended->worker, ReplaceReason::Ended);
    } else if (std::holds_alternative<StopNoticed>(event)) {
      announce_stop();
    } else if (auto* done = std::get_if<ReplacementDone>(&event)) {
      auto it = replacements_.find(done->id);
      if (it != replacements_.end()) {
        it->second.join();
        replacements_.erase(it);
      }
      assign();
    }
  }

  void start_replacement(RecycleDue worker, ReplaceReason reason) {
    if (shared_->work_stop.is_cancelled()) return;
    const std::uint64_t id = next_replacement_++;
    auto thread =
        task_kit::Thread::spawn({.name = "worker-replace", .stack_size = task_kit::task_stack_size},
                                [shared = shared_, worker, reason, id] {
                                  try {
                                    replace(*shared, worker, reason);
                                  } catch (const std::exception& e) {
                                    logger.error("failed to recycle worker", {{"err", e.what()}});
                                  } catch (...) {
                                    logger.error("failed to recycle worker");
                                  }
                                  (void)shared->events.send(ReplacementDone{id});
                                });
    if (!thread) {
      logger.error("failed to recycle worker", {{"err", thread.error().message()}});
      return;
    }
    replacements_.emplace(id, std::move(*thread));
  }

  // A worker that ended, or that was handed all the actions of its lifecycle (it takes no
  // more), is replaced until a replacement works; the pool has each attempt after a failed one
  // wait out the worker's pause (0.5 s, doubling, at most 30 s), whichever way it comes.
  // Meanwhile a recycled worker still answers what it holds, and, once an attempt has failed,
  // takes new actions past its limit. The loop hears of the index as soon as it takes actions
  // again (the new worker is in, before the old one drains; or the old one serves on), since
  // dispatches may wait for a slot. A replacement held back at the bound of draining workers
  // that this one's place passes to (its drain was answered) runs on a thread of its own, at
  // once, in the order they were held back. The pool's stop ends the attempts at once, quietly:
  // a stop is no failure, and the loop waits for its replacement threads before it leaves.
  static void replace(Shared& shared, RecycleDue worker, ReplaceReason reason) {
    const auto available = [&shared] { shared.slot_freed.notify_one(); };
    // A held-back replacement a place passed to, or a report kept while this one held the
    // index's claim: run on a thread of its own, as any other.
    const auto next = [&shared](RecycleDue worker, ReplaceReason why) {
      if (why == ReplaceReason::Ended) {
        (void)shared.events.send(Ended{worker});
      } else {
        (void)shared.events.send(Recycle{worker});
      }
    };
    for (;;) {
      auto replaced = shared.pool->recycle_worker(worker, reason, available, next);
      if (replaced) return;
      if (std::holds_alternative<worker_process::SpawnError::Interrupted>(replaced.error().kind)) {
        logger.debug("worker replacement given up: the pool is stopping",
                     {{"worker_idx", worker.worker_index}});
        return;
      }
      logger.error("failed to recycle worker", {{"err", replaced.error().message()}});
      // A worker whose lifecycle replacement failed serves on past its limit: dispatches that
      // wait for a slot may take one on it now.
      available();
    }
  }

  LoopResult leave_loop() {
    dispatches_.close();
    dispatches_ = task_kit::Receiver<Dispatch>();
    shared_->work_stop.cancel();
    shared_->pool->interrupt_replacements();
    waiters_.clear();
    for (auto& [id, thread] : replacements_) thread.join();
    replacements_.clear();
    auto result = shared_->pool->shutdown();
    shared_->completions = task_kit::Sender<ActionExecutionReport>();
    return result;
  }

  std::shared_ptr<Shared> shared_;
  task_kit::Receiver<Dispatch> dispatches_;
  task_kit::Receiver<Event> events_;
  task_kit::CancellationToken cancelled_;
  LoopOptions options_;
  std::shared_ptr<QueuedBytes> bytes_;
  std::deque<Waiting> waiters_;
  bool dispatching_ = true;  // false once `stop_dispatching` was seen
  std::map<std::uint64_t, task_kit::Thread> replacements_;
  std::uint64_t next_replacement_ = 0;
};

}  // namespace

bool QueuedBytes::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (held >= max_) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

Requests::Requests(task_kit::Sender<Dispatch> tx, std::shared_ptr<QueuedBytes> bytes)
    : tx_(std::move(tx)),
      bytes_(std::move(bytes)),
      slots_in_use_(metrics::gauge("trelvon_worker_remote_pool_dispatch_queue_slots_in_use")) {}

tl::expected<void, QueueError> Requests::queue(Dispatch dispatch) const {
  const std::size_t bytes = bytes_ ? dispatch.ByteSizeLong() : 0;
  if (bytes_ && !bytes_->take(bytes)) {
    // A closed queue says so, whatever its bytes.
    if (tx_.is_closed()) return tl::unexpected(QueueError{QueueError::Kind::Closed});
    return tl::unexpected(QueueError{QueueError::Kind::Full});
  }
  auto sent = tx_.try_send(std::move(dispatch));
  if (!sent) {
    if (bytes_) bytes_->give_back(bytes);
    return tl::unexpected(QueueError{sent.error().kind == task_kit::Failure::full
                                         ? QueueError::Kind::Full
                                         : QueueError::Kind::Closed});
  }
  record_dispatch_queue_slots_in_use(slots_in_use_, dispatch_queue_capacity, tx_.free_permits());
  return {};
}

tl::expected<std::vector<ActionExecutionReport>, task_kit::WaitError> Completions::poll_complete(
    const task_kit::CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto first = rx_.recv(token);
  if (!first) return tl::unexpected(first.error());
  std::vector<ActionExecutionReport> batch;
  batch.push_back(std::move(*first));
  while (auto more = rx_.try_recv()) batch.push_back(std::move(*more));
  return batch;
}

LoopResult pool_loop(std::shared_ptr<Pool> pool, task_kit::Receiver<Dispatch> dispatches,
                     task_kit::Sender<ActionExecutionReport> completions,
                     const task_kit::CancellationToken& cancelled, LoopOptions options,
                     std::shared_ptr<QueuedBytes> bytes) {
  auto [events_tx, events_rx] = task_kit::unbounded_queue<Event>();
  auto shared = std::make_shared<Shared>();
  shared->pool = pool;
  shared->completions = std::move(completions);
  shared->events = events_tx;
  shared->max_send_attempts =
      options.max_send_attempts > 0 ? options.max_send_attempts : pool->size() + 2;
  shared->may_leave = options.may_leave;
  shared->begin_by = options.begin_by;
  shared->withheld = options.withheld;
  {
    // The hook holds the events sender only weakly: the queue must close with the loop.
    std::weak_ptr<Shared> weak = shared;
    pool->set_worker_ended([weak](RecycleDue worker) {
      if (auto s = weak.lock(); s && !s->work_stop.is_cancelled()) {
        (void)s->events.send(Ended{worker});
      }
    });
  }
  // Once the pool stops, workers that were handed all the actions of their lifecycle take
  // actions again (no replacement can come): dispatches waiting for a slot may take one now.
  task_kit::CancelCallback on_pool_stop(pool->stopping(), [weak = std::weak_ptr<Shared>(shared)] {
    if (auto s = weak.lock()) s->slot_freed.notify_one();
  });
  std::optional<task_kit::CancelCallback> on_stop;
  if (options.stop_notice) {
    // Weakly again; the callback is gone before the loop returns.
    std::weak_ptr<Shared> weak = shared;
    on_stop.emplace(options.stop_notice->stop, [weak] {
      if (auto s = weak.lock(); s && !s->work_stop.is_cancelled()) {
        (void)s->events.send(StopNoticed{});
      }
    });
  }
  events_tx = task_kit::Sender<Event>();
  Loop loop(shared, std::move(dispatches), std::move(events_rx), cancelled, options,
            std::move(bytes));
  auto result = loop.run();
  on_stop.reset();
  pool->set_worker_ended(nullptr);
  if (result) {
    logger.info("worker pool loop ended");
  } else {
    logger.error("worker pool loop ended with a worker stop error",
                 {{"err", result.error().debug()}});
  }
  return result;
}

Running run(std::shared_ptr<Pool> pool, task_kit::CancellationToken cancelled,
            LoopOptions options) {
  auto [dispatch_tx, dispatch_rx] = task_kit::bounded_queue<Dispatch>(dispatch_queue_capacity);
  auto [report_tx, report_rx] =
      task_kit::bounded_queue<ActionExecutionReport>(completions_capacity);
  auto rx = std::make_shared<task_kit::Receiver<Dispatch>>(std::move(dispatch_rx));
  auto tx = std::make_shared<task_kit::Sender<ActionExecutionReport>>(std::move(report_tx));
  auto bytes = std::make_shared<QueuedBytes>(dispatch_queue_max_bytes);
  Running running;
  running.loop = [pool = std::move(pool), rx, tx, cancelled = std::move(cancelled), options,
                  bytes]() mutable -> LoopResult {
    return pool_loop(std::move(pool), std::move(*rx), std::move(*tx), cancelled, options,
                     std::move(bytes));
  };
  running.requests = std::make_shared<Requests>(std::move(dispatch_tx), std::move(bytes));
  running.completions = std::make_shared<Completions>(std::move(report_rx));
  return running;
}

}  // namespace trelvon::worker_remote_pool
