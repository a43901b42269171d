#include <trelvon/action_effect_reconciler/renewal.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/select.hpp>

#include <algorithm>
#include <limits>

namespace trelvon::action_effect_reconciler {
namespace {

const log::Logger issuance_logger{"trelvon_action_effect_reconciler::issuance"};
const log::Logger logger{"trelvon_action_effect_reconciler::renewal"};

// Once every sender is gone (the node stops), what is still tracked is looked at this often
// (or at the heartbeat, if shorter): the stop waits for those rows to go, not for a heartbeat.
constexpr std::chrono::milliseconds closed_tick{250};

// Keys an error message shows; the rest are counted.
constexpr std::size_t summarised_key_count = 5;

}  // namespace

backend_postgres::UtcMicros utc_plus(backend_postgres::UtcMicros now, std::chrono::milliseconds d) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  std::int64_t out = 0;
  if (__builtin_add_overflow(now.micros, micros, &out)) {
    out = micros > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  return backend_postgres::UtcMicros{out};
}

namespace issuance {

void track_for_renewal(const task_kit::Sender<HeldLock>& locks, HeldLock lock) {
  if (!locks.try_send(std::move(lock))) {
    issuance_logger.warn("renewal loop is gone; the delivered call's lock will expire");
  }
}

}  // namespace issuance

namespace renewal {

namespace {
std::string summarised_keys(const std::vector<ActionCallRequestKey>& keys) {
  if (keys.size() <= summarised_key_count) return backend_postgres::debug_keys(keys);
  const std::vector<ActionCallRequestKey> first(keys.begin(), keys.begin() + summarised_key_count);
  std::string shown = backend_postgres::debug_keys(first);
  shown.insert(shown.size() - 1, ", ..");
  return shown + " (" + std::to_string(keys.size()) + " keys)";
}
}  // namespace

std::string Error::message() const {
  const std::string keys = summarised_keys(keys_);
  switch (kind_) {
    case Kind::FenceBreached:
      return "lock fence breached — locks expired without renewal: " + keys;
    case Kind::HeldElsewhere:
      return "locks taken by another owner: " + keys;
    case Kind::Abandoned:
      break;
  }
  return "stopped with locks not confirmed gone, left to lapse by their time-to-live: " + keys;
}

std::string Error::debug() const {
  const std::string keys = summarised_keys(keys_);
  switch (kind_) {
    case Kind::FenceBreached:
      return "FenceBreached(" + keys + ")";
    case Kind::HeldElsewhere:
      return "HeldElsewhere(" + keys + ")";
    case Kind::Abandoned:
      break;
  }
  return "Abandoned(" + keys + ")";
}

tl::expected<void, Error> heartbeat_once(Tracked& tracked,
                                         const backend_postgres::PostgresBackend& backend,
                                         const Settings& settings) {
  Skipped skipped;
  return heartbeat_once(tracked, backend, settings, skipped);
}

tl::expected<void, Error> heartbeat_once(Tracked& tracked,
                                         const backend_postgres::PostgresBackend& backend,
                                         const Settings& settings, Skipped& skipped) {
  Unrenewed unrenewed;
  return heartbeat_once(tracked, backend, settings, skipped, unrenewed);
}

tl::expected<void, Error> heartbeat_once(Tracked& tracked,
                                         const backend_postgres::PostgresBackend& backend,
                                         const Settings& settings, Skipped& skipped,
                                         Unrenewed& unrenewed) {
  if (settings.ledger) {
    // A lock whose dispatch gave its row up (refused, abandoned, dropped at hand-out) is no
    // longer vouched for: it lapses by its time-to-live, unless an adoption round takes the row
    // again.
    for (auto it = tracked.begin(); it != tracked.end();) {
      if (settings.ledger->contains(it->first)) {
        ++it;
        continue;
      }
      logger.debug("request no longer being delivered; leaving its lock to lapse",
                   {{"key", it->first.debug()}});
      skipped.erase(it->first);
      unrenewed.erase(it->first);
      it = tracked.erase(it);
    }
    if (tracked.empty()) return {};
  }
  const task_kit::TimePoint now = settings.clock->now();
  // A lock whose row a renewal skipped (another transaction holds the row) lapses alone: the
  // node still vouches for its other locks, and the lapsed one's call is no longer handed out
  // (its deadline in the ledger has passed). So does a lock that lapsed before any renewal
  // confirmed it (the statement that took it outlived most of its time-to-live): it is forgotten
  // here and its row left to lapse, its call is not handed out by this node (the hand-out
  // check finds its deadline passed and leaves the row for adoption), and the node's other
  // locks say nothing about it. Any other deadline reached means a lock this node renewed went
  // a whole time-to-live without a confirmed renewal: the node can no longer vouch for its locks.
  std::vector<ActionCallRequestKey> breached;
  for (auto it = tracked.begin(); it != tracked.end();) {
    const auto& [key, deadline] = *it;
    if (deadline > now || skipped.count(key) != 0) {
      ++it;
      continue;
    }
    if (unrenewed.count(key) == 0) {
      breached.push_back(key);
      ++it;
      continue;
    }
    logger.warn("request lock lapsed before its first renewal; its call is left for adoption",
                {{"key", key.debug()}});
    if (settings.ledger) settings.ledger->expire(key);
    unrenewed.erase(key);
    it = tracked.erase(it);
  }
  if (!breached.empty()) return tl::unexpected(Error(Error::Kind::FenceBreached, breached));
  if (tracked.empty()) return {};

  std::vector<ActionCallRequestKey> keys;
  keys.reserve(tracked.size());
  for (const auto& entry : tracked) keys.push_back(entry.first);
  const auto lock_until = utc_plus(backend_postgres::UtcMicros::now(), settings.ttl);
  auto results = backend.renew_action_call_request_locks(keys, settings.node, lock_until);
  if (!results) {
    logger.warn("renewing request locks failed", {{"error", results.error().debug()}});
    return {};
  }
  std::vector<ActionCallRequestKey> elsewhere;
  std::set<backend_postgres::InstanceId> not_pinned;
  for (const backend_postgres::RenewalResult& r : *results) {
    switch (r.status) {
      case backend_postgres::RenewalStatus::renewed: {
        const auto deadline = task_kit::saturating_add(now, settings.ttl);
        tracked[r.key] = deadline;
        skipped.erase(r.key);
        unrenewed.erase(r.key);
        if (settings.ledger) settings.ledger->hold_until(r.key, deadline);
        break;
      }
      case backend_postgres::RenewalStatus::gone:
        logger.debug("request row gone; untracking", {{"key", r.key.debug()}});
        tracked.erase(r.key);
        skipped.erase(r.key);
        unrenewed.erase(r.key);
        if (settings.ledger) settings.ledger->release(r.key);
        break;
      case backend_postgres::RenewalStatus::unconfirmed:
        // Still ours, but its row is locked by another transaction (the statement skips such
        // rows rather than wait for them): its deadline runs on.
        logger.debug("lock renewal unconfirmed", {{"key", r.key.debug()}});
        skipped.insert(r.key);
        break;
      case backend_postgres::RenewalStatus::held_elsewhere:
        elsewhere.push_back(r.key);
        if (settings.ledger) settings.ledger->expire(r.key);
        break;
      case backend_postgres::RenewalStatus::not_pinned:
        // The instance is no longer this node's: its call is not handed out any more, and its
        // lock lapses (another node takes the row over then). No breach: the node still vouches
        // for its other locks.
        logger.debug("lock not renewed: its instance's pin is no longer this node's",
                     {{"key", r.key.debug()}});
        tracked.erase(r.key);
        skipped.erase(r.key);
        unrenewed.erase(r.key);
        if (settings.ledger) settings.ledger->expire(r.key);
        not_pinned.insert(r.key.vm_id);
        break;
    }
  }
  if (settings.on_not_pinned) {
    for (const auto& vm_id : not_pinned) settings.on_not_pinned(vm_id);
  }
  if (!elsewhere.empty()) return tl::unexpected(Error(Error::Kind::HeldElsewhere, elsewhere));
  return {};
}

namespace {

// What the loop carries from pass to pass.
struct Loop {
  Tracked tracked;
  Skipped skipped;
  Unrenewed unrenewed;

  // Tracks `lock` until its first renewal. True when its deadline comes before `renew_by`: the
  // regular ticks would leave it too little of its time-to-live (it was taken by a statement
  // that took long, or it waited long on its way here), so it is to be renewed at once.
  bool track(const HeldLock& lock, const Settings& settings, task_kit::TimePoint renew_by) {
    const ActionCallRequestKey key{lock.vm_id, lock.promise_state_id};
    const auto deadline = task_kit::saturating_add(lock.issued_at, settings.ttl);
    tracked[key] = deadline;
    skipped.erase(key);
    unrenewed.insert(key);
    return deadline <= renew_by;
  }
  void forget(const ActionCallRequestKey& key) {
    tracked.erase(key);
    skipped.erase(key);
    unrenewed.erase(key);
  }
};

// Tracks the locks handed over since the last look; false once the queue has ended. `urgent`
// is set when one of them is to be renewed before `renew_by` (see `Loop::track`).
bool take_new_locks(Loop& loop, task_kit::Receiver<HeldLock>& locks, const Settings& settings,
                    task_kit::TimePoint renew_by, bool& urgent) {
  for (;;) {
    auto lock = locks.try_recv();
    if (!lock) return lock.error().kind != task_kit::Failure::closed;
    urgent = loop.track(*lock, settings, renew_by) || urgent;
  }
}

// After the stop: renews the locks of the tracked rows whose results are still held, at the
// heartbeat, until none is tracked or the results are settled. A row not held is no longer
// renewed, and forgotten once its lock has lapsed; so is a held row whose lock lapsed before a
// renewal reached it.
tl::expected<void, Error> keep_held_results(Loop& loop,
                                            const backend_postgres::PostgresBackend& backend,
                                            const Settings& settings,
                                            task_kit::Receiver<HeldLock>& locks, bool& open) {
  const task_kit::Clock& clock = *settings.clock;
  Tracked& tracked = loop.tracked;
  bool told = false;
  while (!settings.results_settled.is_cancelled()) {
    bool urgent = false;
    if (open) open = take_new_locks(loop, locks, settings, task_kit::TimePoint::min(), urgent);
    const task_kit::TimePoint now = clock.now();
    Tracked held;
    for (auto it = tracked.begin(); it != tracked.end();) {
      if (it->second <= now) {
        loop.skipped.erase(it->first);
        loop.unrenewed.erase(it->first);
        it = tracked.erase(it);
      } else if (settings.result_held(it->first)) {
        held.insert(*it);
        ++it;
      } else {
        ++it;
      }
    }
    if (tracked.empty()) break;
    if (!held.empty()) {
      if (!told) {
        logger.info("stopping; renewing the locks of the results still being stored",
                    {{"results", held.size()}});
        told = true;
      }
      const Tracked before = held;
      auto pass = heartbeat_once(held, backend, settings, loop.skipped, loop.unrenewed);
      if (!pass) return pass;
      // What the pass untracked (the row gone, its pin lost, its dispatch given up) goes; the
      // others carry their new deadlines.
      for (const auto& entry : before) {
        if (auto it = held.find(entry.first); it != held.end()) {
          tracked[entry.first] = it->second;
        } else {
          loop.forget(entry.first);
        }
      }
      if (tracked.empty()) break;
    }
    (void)task_kit::sleep_until(task_kit::Deadline::after(settings.heartbeat, clock),
                                settings.results_settled, clock);
  }
  return {};
}

}  // namespace

tl::expected<void, Error> run(const backend_postgres::PostgresBackend& backend,
                              const Settings& settings, task_kit::Receiver<HeldLock>& locks,
                              const task_kit::CancellationToken& stop) {
  const task_kit::Clock& clock = *settings.clock;
  Loop loop;
  Tracked& tracked = loop.tracked;
  bool open = true;
  task_kit::TimePoint next_tick = clock.now();
  const auto closed_and_done = [&] {
    logger.info("all locks accounted for and channel closed; stopping");
  };
  // A lock is to be renewed at once when the ticks would give it fewer than two tries before its
  // deadline: its deadline comes before the tick after the next one.
  const auto renew_by = [&] { return task_kit::saturating_add(next_tick, settings.heartbeat); };
  while (true) {
    bool woken_early = false;
    bool urgent = false;
    if (open) {
      // A handed-over lock wakes the loop: it is tracked at once, and renewed at once when the
      // statement that took it (or its way here) left it too little of its time-to-live for the
      // ticks; the others wait for the next tick, which comes long before their deadlines. The
      // queue's end wakes it too.
      woken_early =
          locks.wait_len(1, stop, task_kit::Deadline::at(next_tick), clock) && !stop.is_cancelled();
      open = take_new_locks(loop, locks, settings, renew_by(), urgent);
    } else {
      woken_early = task_kit::select(task_kit::Bias::fixed, task_kit::Deadline::at(next_tick),
                                     clock, task_kit::on_cancelled(stop, [] {}))
                        .has_value();
    }
    if (stop.is_cancelled()) break;
    const auto interval = open ? settings.heartbeat : std::min(settings.heartbeat, closed_tick);
    if (woken_early) {
      if (urgent && !tracked.empty()) {
        auto pass = heartbeat_once(tracked, backend, settings, loop.skipped, loop.unrenewed);
        if (!pass) return pass;
      }
      if (!open && tracked.empty()) {
        closed_and_done();
        return {};
      }
      if (!open) next_tick = std::min(next_tick, task_kit::saturating_add(clock.now(), interval));
      continue;
    }
    next_tick = task_kit::saturating_add(next_tick, interval);
    if (const auto now = clock.now(); next_tick <= now) {
      next_tick = task_kit::saturating_add(now, interval);
    }
    if (!tracked.empty()) {
      auto pass = heartbeat_once(tracked, backend, settings, loop.skipped, loop.unrenewed);
      if (!pass) return pass;
    }
    if (settings.on_heartbeat) {
      bool adopted_urgent = false;
      for (HeldLock& lock : settings.on_heartbeat()) {
        adopted_urgent = loop.track(lock, settings, renew_by()) || adopted_urgent;
      }
      if (adopted_urgent) {
        auto pass = heartbeat_once(tracked, backend, settings, loop.skipped, loop.unrenewed);
        if (!pass) return pass;
      }
    }
    if (!open && tracked.empty()) {
      closed_and_done();
      return {};
    }
  }
  if (open) {
    bool urgent = false;
    open = take_new_locks(loop, locks, settings, task_kit::TimePoint::min(), urgent);
  }
  if (settings.result_held && !tracked.empty()) {
    auto kept = keep_held_results(loop, backend, settings, locks, open);
    if (!kept) return kept;
  }
  if (tracked.empty()) {
    logger.info("shutdown with no locks held; stopping");
    return {};
  }
  auto last = heartbeat_once(tracked, backend, settings, loop.skipped, loop.unrenewed);
  if (!last) return last;
  if (tracked.empty()) {
    logger.info("shutdown with every lock accounted for; stopping");
    return {};
  }
  std::vector<ActionCallRequestKey> left;
  for (const auto& entry : tracked) left.push_back(entry.first);
  return tl::unexpected(Error(Error::Kind::Abandoned, std::move(left)));
}

}  // namespace renewal
}  // namespace trelvon::action_effect_reconciler
