/*
 * Turns recorded sleeps into settlements once the clock reaches their deadlines. A record travels
 * from Handler::record through the channel into the Poller's pending map, and collect_elapsed
 * takes it out with an Ack attached. The recorded set spans that whole path: an id enters it
 * before it is queued and leaves when its Ack runs, so the same id cannot be queued a second time
 * in between.
 */
#include <trelvon/log/log.hpp>
#include <trelvon/transient_sleep_reconciler/reconciler.hpp>

#include <chrono>
#include <limits>
#include <string>

namespace trelvon::transient_sleep_reconciler {

namespace {

const log::Logger logger{"trelvon_transient_sleep_reconciler"};

std::string instant_debug(TimePoint t) {
  return "Instant(" +
         std::to_string(
             std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) +
         "ns)";
}

}  // namespace

TimePoint sleep_deadline(TimePoint now, const NonZeroDuration& duration) {
  using Rep = task_kit::Duration::rep;
  constexpr auto max = std::numeric_limits<Rep>::max();
  const std::uint64_t secs = duration.secs();
  const auto per_sec = static_cast<std::uint64_t>(
      std::chrono::duration_cast<task_kit::Duration>(std::chrono::seconds(1)).count());
  // Tested before the conversion below, which would overflow for large counts. With nanosecond
  // ticks the limit is 9223372036854775807 / 1000000000 = 9223372036, and that count already
  // saturates.
  if (secs >= static_cast<std::uint64_t>(max) / per_sec) return TimePoint::max();
  const auto whole =
      std::chrono::duration_cast<task_kit::Duration>(std::chrono::seconds(static_cast<Rep>(secs)));
  const auto sub = std::chrono::duration_cast<task_kit::Duration>(
      std::chrono::nanoseconds(duration.subsec_nanos()));
  return task_kit::saturating_add(task_kit::saturating_add(now, whole), sub);
}

void Ack::acknowledge() {
  std::lock_guard lock(recorded_->mutex);
  recorded_->ids.erase(id_.value);
}

std::vector<vm_driver::PromiseSettlement> collect_elapsed(
    PendingMap& pending, const std::shared_ptr<RecordedSet>& recorded, TimePoint now) {
  std::vector<vm_driver::PromiseSettlement> out;
  while (!pending.empty() && pending.begin()->first <= now) {
    // The ids are moved out first because erasing the entry destroys its vector.
    auto ids = std::move(pending.begin()->second);
    pending.erase(pending.begin());
    for (const auto& id : ids) {
      logger.debug("sleep elapsed", {{"promise_state_id", id.debug()}});
      out.push_back(vm_driver::PromiseSettlement{id, vm_driver::ReadyValue(),
                                                 std::make_unique<Ack>(recorded, id)});
    }
  }
  return out;
}

std::optional<TimePoint> earliest_deadline(const PendingMap& pending) {
  if (pending.empty()) return std::nullopt;
  return pending.begin()->first;
}

void Handler::record(PromiseStateId id, const NonZeroDuration& duration, bool skip_allowed) {
  bool inserted = false;
  {
    // Check and insertion are one step under the lock, so of two concurrent records of one id
    // exactly one goes on to be queued.
    std::lock_guard lock(recorded_->mutex);
    inserted = recorded_->ids.insert(id.value).second;
  }
  if (!inserted) {
    logger.debug("sleep already recorded, ignoring", {{"promise_state_id", id.debug()}});
    return;
  }
  const TimePoint now = clock_->now();
  const TimePoint deadline = skip_sleep_ && skip_allowed ? now : sleep_deadline(now, duration);
  logger.debug("recording sleep", {{"promise_state_id", id.debug()},
                                   {"deadline", instant_debug(deadline)},
                                   {"skip_sleep", skip_sleep_},
                                   {"skip_allowed", skip_allowed}});
  (void)records_.try_send(SleepRecord{id, deadline});  // closed: the run is over; dropped
}

void Poller::add(const SleepRecord& record) {
  pending_[record.deadline].push_back(record.promise_state_id);
}

std::vector<vm_driver::PromiseSettlement> Poller::take_elapsed() {
  while (!records_closed_) {
    auto record = records_.try_recv();
    if (!record) {
      // An empty channel also ends the loop but leaves the flag unset, so the next call tries
      // again.
      if (record.error().kind == task_kit::Failure::closed) records_closed_ = true;
      break;
    }
    add(*record);
  }
  // The clock is read after draining, so a skipped sleep, whose deadline is the handler's own
  // reading, is already due here as long as the clock does not go back.
  return collect_elapsed(pending_, recorded_, clock_->now());
}

std::optional<TimePoint> Poller::earliest_deadline() const {
  return transient_sleep_reconciler::earliest_deadline(pending_);
}

Reconciler make_reconciler(bool skip_sleep, const task_kit::Clock& clock) {
  auto recorded = std::make_shared<RecordedSet>();
  auto [tx, rx] = task_kit::unbounded_queue<SleepRecord>();
  return Reconciler{Handler{std::move(tx), recorded, skip_sleep, clock},
                    Poller{std::move(rx), recorded, clock}};
}

}  // namespace trelvon::transient_sleep_reconciler
