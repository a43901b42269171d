#include "loops.hpp"

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/select.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <variant>

namespace trelvon::workload_pinning_manager::detail {

namespace {

const log::Logger logger{"trelvon_workload_pinning_manager::poll"};

// How one claim pass ended.
struct Abandoned {};  // the polling token was cancelled during a wait
using PassResult = std::variant<std::optional<PinnedCount>, Abandoned, PollLoopError>;

}  // namespace

bool coin() {
  return task_kit::detail::random_index(2) == 0;
}

UtcMicros utc_plus(UtcMicros now, std::chrono::milliseconds d) {
  const std::int64_t add = d.count() > std::numeric_limits<std::int64_t>::max() / 1000
                               ? std::numeric_limits<std::int64_t>::max()
                               : d.count() * 1000;
  std::int64_t out = 0;
  if (__builtin_add_overflow(now.micros, add, &out)) out = std::numeric_limits<std::int64_t>::max();
  return UtcMicros{out};
}

namespace {

bool closed_by_maintenance_end(const PollLoopError& e) {
  return e.get<PollLoopError::MaintenanceClosed>() != nullptr ||
         e.get<PollLoopError::MaintenanceNotAcknowledged>() != nullptr;
}

// How long a little room waits for more before it is claimed anyway (see `claim_quantum`).
constexpr task_kit::Duration claim_patience = std::chrono::milliseconds(25);

// An idle node's claims: after `idle_grace` with no sign of work (no claim found any, no pin
// was handed back), every empty claim doubles the poll period, up to `idle_period_ceiling`
// (never below `poll_interval`). A claim that finds work, or a change in the tracked count,
// brings the period back to `poll_interval` at once.
constexpr task_kit::Duration idle_grace = std::chrono::milliseconds(100);
constexpr task_kit::Duration idle_period_ceiling = std::chrono::milliseconds(20);

PassResult claim_pass(PollLoop& self, std::uint64_t limit, PinSeq& next_pin) {
  const task_kit::TimePoint pinned_at = self.clock->now();
  const UtcMicros deadline = utc_plus(UtcMicros::now(), self.pinning_ttl);
  const auto capped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  using Claimed = tl::expected<std::vector<WorkloadPin>, BackendError>;
  auto claim = [backend = self.backend, node_id = self.node_id, capped, deadline,
                format = self.newest_snapshot_format] {
    return backend->poll_unpinned(capped, node_id, deadline, format);
  };
  // The statement's value, or the exception that escaped it (raised again here, as if the
  // statement had run on this thread).
  auto [claim_tx, claim_rx] = task_kit::oneshot<tl::expected<Claimed, task_kit::Panic>>();
  auto started = self.claims->spawn([claim, tx = std::move(claim_tx)]() mutable {
    (void)tx.send(task_kit::detail::capture(claim));
  });
  tl::expected<Claimed, task_kit::Panic> outcome;
  if (started) {
    auto answer = claim_rx.recv(self.polling);
    if (!answer) {
      // The stop came first (the body always answers). What the claim commits is tracked and
      // handed back as usual, so its answer is waited for, but no longer than the pins it claims
      // take to lapse: a statement the database holds up cannot hold up the stop.
      answer = claim_rx.recv(task_kit::Deadline::after(self.pinning_ttl));
      if (!answer) {
        logger.warn("claim statement still running when its pinnings would lapse; abandoning it");
        return Abandoned{};
      }
    }
    outcome = std::move(*answer);
  } else {
    // No thread for it: the claim runs here, and the stop waits for it.
    outcome = task_kit::detail::capture(claim);
  }
  if (!outcome) std::rethrow_exception(outcome.error().exception);
  Claimed claimed = std::move(*outcome);
  if (!claimed) return PollLoopError{PollLoopError::Poll{std::move(claimed.error())}};
  if (claimed->empty()) return std::optional<PinnedCount>{};

  std::vector<Pinning> pinnings;
  pinnings.reserve(claimed->size());
  for (const WorkloadPin& p : *claimed) {
    pinnings.push_back(Pinning{p.workload_id, next_pin++, p.expires_at, {}, p.times_left});
  }

  auto [reply_tx, reply_rx] = task_kit::oneshot<PinnedCount>();
  auto sent =
      self.batches.send(PinnedBatch{pinnings, pinned_at, std::move(reply_tx)}, self.polling);
  if (!sent) {
    if (sent.error().kind == task_kit::Failure::cancelled) return Abandoned{};
    return PollLoopError{PollLoopError::MaintenanceClosed{}};
  }
  // Not interrupted by the polling token: the maintenance loop answers every batch it takes
  // (or is gone), and a pass abandoned here would leave pins tracked that no handle would ever
  // hand back, holding the maintenance loop open until it is forced to stop.
  auto count = reply_rx.recv();
  if (!count) return PollLoopError{PollLoopError::MaintenanceNotAcknowledged{}};

  std::vector<PinnedHandle> handles;
  handles.reserve(pinnings.size());
  for (Pinning& p : pinnings) {
    handles.emplace_back(p.id, p.pin, self.unpin_requests, std::move(p.fence), p.times_left);
  }
  // A refused send hands the handles back; dropping them requests a release of each.
  auto handed = self.pinned_batches.send(std::move(handles), self.polling);
  if (!handed) {
    if (handed.error().kind == task_kit::Failure::cancelled) return Abandoned{};
    return PollLoopError{PollLoopError::PinnedHandleReceiverClosed{}};
  }
  return std::optional<PinnedCount>{*count};
}

}  // namespace

tl::expected<void, PollLoopError> PollLoop::run() {
  std::size_t pinned = 0;
  std::uint64_t newest_report = 0;
  PinSeq next_pin = 1;
  const task_kit::CancellationToken cancel = polling.child();
  const auto base_period = std::max(task_kit::Duration::zero(),
                                    std::chrono::duration_cast<task_kit::Duration>(poll_interval));
  const task_kit::Duration idle_ceiling = std::max(base_period, idle_period_ceiling);
  task_kit::Duration period = base_period;
  task_kit::TimePoint next_tick = clock->now();
  task_kit::TimePoint last_claim = next_tick;
  // The last sign of work: the start, a claim that found some, a change in the tracked count.
  task_kit::TimePoint busy_at = next_tick;
  auto work_seen = [&](task_kit::TimePoint now) {
    busy_at = now;
    if (period == base_period) return;
    period = base_period;
    // The stretched tick is brought forward, still a full `poll_interval` after the last claim.
    next_tick = std::min(next_tick, task_kit::saturating_add(last_claim, base_period));
  };
  auto take_count = [&](const PinnedCount& c) {
    if (c.report < newest_report) return;
    newest_report = c.report;
    if (c.count != pinned) work_seen(clock->now());
    pinned = c.count;
  };
  task_kit::Sender<PinnedCount> counts_parked;
  // Every claim reads the runnable rows; a node kept full by a backlog would otherwise run one
  // per freed slot or two. Room below `claim_quantum` waits for more, up to `claim_patience`
  // after the last claim: a few larger claims instead of many small ones, and a node holding
  // long waits still takes new work within the patience.
  const std::size_t claim_quantum = std::max<std::size_t>(1, room->configured() / 8);

  bool lowered = false;

  for (;;) {
    // Lowered while drives' threads are refused; it rises at `next_rise`, or room frees as
    // pins are handed back. Named once when it is full again.
    const std::size_t limit = room->limit();
    if (room->short_of_threads()) {
      lowered = true;
    } else if (lowered) {
      lowered = false;
      logger.info("threads for VM drives start again; claiming up to the instance limit",
                  {{"limit", limit}});
    }
    const std::size_t free = limit > pinned ? limit - pinned : 0;
    const bool below = free > 0;
    task_kit::TimePoint due = next_tick;
    if (free < claim_quantum) {
      due = std::max(due, task_kit::saturating_add(last_claim, claim_patience));
    }
    bool cancelled = false;
    bool tick = false;
    if (below && clock->now() >= due && coin()) {
      tick = true;
    } else {
      auto which = task_kit::select(
          task_kit::Bias::random, below ? task_kit::Deadline::at(due) : room->next_rise(), *clock,
          task_kit::on_cancelled(cancel, [&] { cancelled = true; }),
          task_kit::on_recv(pinned_counts, [&](tl::expected<PinnedCount, task_kit::WaitError> c) {
            if (c) {
              take_count(*c);
            } else {
              counts_parked = never_ready(pinned_counts);
            }
          }));
      // At capacity, the deadline is the room's next rise: look at the room again.
      tick = !which.has_value() && below;
    }
    if (cancelled) {
      logger.info("poll loop shutting down");
      return {};
    }
    if (!tick) continue;

    const task_kit::TimePoint now = clock->now();
    last_claim = now;

    PassResult result = claim_pass(*this, free, next_pin);
    // The polling token itself, not only its child: an ended maintenance loop cancels it
    // before its queues close, and the child may not be cancelled yet when the parent's
    // cancellation is still being delivered on another thread.
    if (std::holds_alternative<Abandoned>(result) || polling.is_cancelled()) {
      logger.info("poll loop shutting down");
      // The maintenance loop's queues closed after the stop: their closing is that stop, and
      // the maintenance loop reports its own end.
      if (auto* e = std::get_if<PollLoopError>(&result); e && !closed_by_maintenance_end(*e)) {
        return tl::unexpected(std::move(*e));
      }
      return {};
    }
    if (auto* e = std::get_if<PollLoopError>(&result)) return tl::unexpected(std::move(*e));
    if (auto c = std::get<std::optional<PinnedCount>>(result)) {
      work_seen(now);
      take_count(*c);
    } else if (now - busy_at >= idle_grace) {
      period = std::min(idle_ceiling,
                        std::max<task_kit::Duration>(period * 2, std::chrono::milliseconds(1)));
    }
    // Ticks are delayed, not bunched: a late tick is followed by a full period.
    next_tick =
        now - next_tick < period ? next_tick + period : task_kit::saturating_add(now, period);
    if (period <= task_kit::Duration::zero()) next_tick = now;
  }
}

}  // namespace trelvon::workload_pinning_manager::detail
