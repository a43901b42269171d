#include <trelvon/workflow_service_vm_runtimes/outcome_waits.hpp>

#include <trelvon/log/log.hpp>
#include <trelvon/task_kit/select.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace trelvon::workflow_service_vm_runtimes {
namespace {

const log::Logger logger{"trelvon_workflow_service_vm_runtimes::outcome_waits"};

using task_kit::Duration;
using task_kit::TimePoint;

void sort_unique(std::vector<InstanceId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Runs a waiter's code; whatever it throws is logged, never passed on to the poll thread.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger.error("outcome waiter failed", {{"step", what}, {"error", e.what()}});
  } catch (...) {
    logger.error("outcome waiter failed", {{"step", what}, {"error", "unknown exception"}});
  }
}

// A poll that met an outage of the database (the pool's one classification): it gave up waiting
// (for a lock held elsewhere, at the pool's time limit, for a free connection), the database
// could not be reached (refused, starting, stopping, recovering: a restart), or the connection
// broke or its server answered nothing. A poll only reads: its waits are polled again at the
// next tick, and go on waiting.
bool try_again(const postgres_pool::Error& error) {
  return error.outage() != postgres_pool::Error::Outage::none;
}

// A poll cancelled at its statement time limit (or given up unanswered after it): the server
// could not send its rows in time, so the next try carries fewer.
bool at_limit(const postgres_pool::Error& error) {
  return error.sqlstate() == "57014" || error.outlived_statement_limit();
}

// While polls keep meeting an outage (a server down for a while fails one every tick), the
// outage is logged at its first round and then at most this often.
constexpr std::chrono::seconds outage_logged_every{5};

// Calls `f` with consecutive slices of `ids` of at most `max` each.
template <typename F>
void in_chunks(const std::vector<InstanceId>& ids, std::size_t max, F&& f) {
  const std::span<const InstanceId> all(ids);
  for (std::size_t at = 0; at < all.size(); at += max) {
    f(all.subspan(at, std::min(max, all.size() - at)));
  }
}

}  // namespace

OutcomeWaits::OutcomeWaits(OutcomePollingService outcomes, Options options)
    : outcomes_(std::move(outcomes)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : task_kit::system_clock()),
      read_bytes_(options.max_bytes) {}

tl::expected<std::unique_ptr<OutcomeWaits>, task_kit::SpawnError> OutcomeWaits::start(
    OutcomePollingService outcomes, Options options) {
  if (options.max_keys == 0) options.max_keys = 1;
  if (options.tick <= Duration::zero()) options.tick = std::chrono::milliseconds(100);
  if (options.max_bytes == 0) options.max_bytes = 1;
  std::unique_ptr<OutcomeWaits> waits(new OutcomeWaits(std::move(outcomes), options));
  // Stored blobs are decoded on this thread: the VM drivers' stack.
  auto thread = task_kit::Thread::spawn({"outcome waits", task_kit::driver_stack_size},
                                        [w = waits.get()] { w->run(); });
  if (!thread) return tl::unexpected(thread.error());
  waits->thread_ = std::move(*thread);
  return waits;
}

OutcomeWaits::~OutcomeWaits() {
  stop();
}

void OutcomeWaits::stop() {
  stop_.cancel();
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void OutcomeWaits::add(InstanceId vm_id, Duration interval, std::unique_ptr<OutcomeWaiter> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      waits_.emplace(next_id_++, Entry{.vm_id = vm_id,
                                       .interval = interval,
                                       .due = TimePoint{},
                                       .waiter = std::move(waiter)});
    }
  }
  if (waiter) {
    guarded("fail", [&] { waiter->fail(WaitForOutcomeError{WaitForOutcomeError::Stopped{}}); });
    return;
  }
  arrived_.notify_one();
}

OutcomeWaits::Counts OutcomeWaits::counts() const {
  Counts counts;
  counts.statements = statements_.load();
  std::lock_guard lock(mutex_);
  counts.rounds = rounds_done_;
  counts.ticks = ticks_;
  counts.in_round = round_ != rounds_done_;
  counts.waits = waits_.size();
  for (const auto& [id, e] : waits_) counts.unpolled += e.fresh ? 1 : 0;
  return counts;
}

void OutcomeWaits::run() {
  try {
    // The next tick's scheduled time; none while no wait exists.
    std::optional<TimePoint> next_tick;
    for (;;) {
      bool stopping = false;
      (void)task_kit::select(
          task_kit::Bias::fixed,
          next_tick ? task_kit::Deadline::at(*next_tick) : task_kit::Deadline::never(), clock_,
          task_kit::on_cancelled(stop_, [&] { stopping = true; }),
          task_kit::on_notified(arrived_, [] {}));
      if (stopping) break;
      const TimePoint now = clock_.now();
      const bool tick = next_tick && now >= *next_tick;
      if (tick) {
        poll_round(*next_tick, true);
        next_tick = task_kit::saturating_add(*next_tick, options_.tick);
        // A round that took longer than a tick: the ticks it overran are skipped, so the
        // database never sees more than one round per tick.
        if (const TimePoint after = clock_.now(); *next_tick <= after) {
          next_tick = task_kit::saturating_add(after, options_.tick);
        }
      } else {
        // New waits (or a wake-up that found none): the ticks' grid starts with the first. A
        // new wait's interval counts from the grid's last tick, as if it had been polled then,
        // so that a wait at the floor is polled again at the next tick rather than the one
        // after (its result would otherwise wait up to two ticks).
        const TimePoint grid = next_tick ? *next_tick - options_.tick : now;
        poll_round(grid, false);
        if (!next_tick) next_tick = task_kit::saturating_add(now, options_.tick);
      }
      std::lock_guard lock(mutex_);
      ++rounds_done_;
      if (tick) ++ticks_;
      if (waits_.empty()) next_tick.reset();
    }
  } catch (const std::exception& e) {
    logger.error("outcome waits ended by an exception", {{"error", e.what()}});
  } catch (...) {
    logger.error("outcome waits ended by an exception", {{"error", "unknown exception"}});
  }
  fail_remaining();
}

void OutcomeWaits::poll_round(TimePoint at, bool tick) {
  std::vector<InstanceId> ids;        // polled this round
  std::vector<InstanceId> unchecked;  // of them, those with a wait not yet past the check
  std::vector<std::unique_ptr<OutcomeWaiter>> dropped;
  std::uint64_t round;
  {
    std::lock_guard lock(mutex_);
    round = ++round_;
    for (auto it = waits_.begin(); it != waits_.end();) {
      Entry& e = it->second;
      if (e.waiter->given_up()) {
        dropped.push_back(std::move(e.waiter));
        it = waits_.erase(it);
        continue;
      }
      if (e.fresh || (tick && e.due <= at)) {
        e.fresh = false;
        e.round = round;
        ids.push_back(e.vm_id);
        if (!e.exists) unchecked.push_back(e.vm_id);
      }
      ++it;
    }
  }
  for (auto& waiter : dropped) guarded("drop", [&] { waiter.reset(); });
  if (ids.empty()) return;
  sort_unique(ids);
  sort_unique(unchecked);

  // The instances whose poll ended their waits (an outcome found, or a failure), each ended by
  // the statement that read it.
  std::unordered_set<InstanceId> ended;
  // Instances whose statement is to be sent again at the next tick, and why (logged once).
  std::unordered_set<InstanceId> again;
  std::optional<std::string> again_because;
  const auto send_again = [&](std::span<const InstanceId> chunk, const postgres_pool::Error& e) {
    again.insert(chunk.begin(), chunk.end());
    if (!again_because) again_because = e.message();
  };
  in_chunks(ids, options_.max_keys, [&](std::span<const InstanceId> chunk) {
    // Each statement reads the outcomes of the ids up to its last row; the next one starts
    // after it. The waits a statement ends are answered before the next one is sent, so that
    // the round holds one statement's outcomes at a time.
    while (!chunk.empty()) {
      statements_.fetch_add(1);
      auto polled = outcomes_.poll_outcomes(chunk, read_bytes_);
      // Shared with the jobs that answer the waits.
      auto outcomes = std::make_shared<std::unordered_map<InstanceId, Ended>>();
      if (!polled) {
        const auto* database = std::get_if<PollOutcomeError::Database>(&polled.error().kind);
        if (database != nullptr && try_again(database->error)) {
          if (at_limit(database->error)) read_bytes_ = std::max<std::size_t>(1, read_bytes_ / 2);
          return send_again(chunk, database->error);
        }
        for (const InstanceId& id : chunk) {
          outcomes->emplace(
              id, tl::unexpected(WaitForOutcomeError{WaitForOutcomeError::Poll{polled.error()}}));
        }
        chunk = {};
      } else {
        for (const OutcomeRow& row : polled->rows) {
          outcomes->emplace(row.vm_id, row_outcome(outcomes_.codec(), row));
        }
        if (polled->answered >= chunk.size()) {
          // Everything asked for was read: the bound may grow back after a cancelled statement.
          read_bytes_ = read_bytes_ > options_.max_bytes / 2 ? options_.max_bytes : 2 * read_bytes_;
          chunk = {};
        } else {
          chunk = chunk.subspan(std::max<std::size_t>(1, polled->answered));
        }
      }
      for (const auto& [id, outcome] : *outcomes) ended.insert(id);
      finish(round, std::move(outcomes));
    }
  });

  // The existence check of the instances without a row whose waits have not passed it yet.
  std::vector<InstanceId> to_check;
  for (const InstanceId& id : unchecked) {
    if (ended.count(id) == 0 && again.count(id) == 0) to_check.push_back(id);
  }
  std::unordered_set<InstanceId> confirmed;
  // Not found, or the check failed; shared with the answering jobs.
  auto unconfirmed_ptr = std::make_shared<std::unordered_map<InstanceId, WaitForOutcomeError>>();
  auto& unconfirmed = *unconfirmed_ptr;
  in_chunks(to_check, options_.max_keys, [&](std::span<const InstanceId> chunk) {
    statements_.fetch_add(1);
    auto found = outcomes_.find_existing_vm_runtimes(chunk);
    if (!found) {
      if (try_again(found.error().error)) return send_again(chunk, found.error().error);
      for (const InstanceId& id : chunk) {
        unconfirmed.emplace(id,
                            WaitForOutcomeError{WaitForOutcomeError::FindExisting{found.error()}});
      }
      return;
    }
    confirmed.insert(found->begin(), found->end());
    for (const InstanceId& id : chunk) {
      if (confirmed.count(id) == 0)
        unconfirmed.emplace(id, WaitForOutcomeError{WaitForOutcomeError::NotFound{}});
    }
  });

  // Settle the other waits this round polled (waits added meanwhile wait for their own round).
  std::vector<Finish> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      Entry& e = it->second;
      if (e.round != round) {
        ++it;
        continue;
      }
      if (again.count(e.vm_id) != 0) {
        e.due = at;  // the next tick
        ++it;
        continue;
      }
      if (!e.exists) {
        if (const auto u = unconfirmed.find(e.vm_id); u != unconfirmed.end()) {
          finished.push_back({std::move(e.waiter), nullptr, &u->second});
          it = waits_.erase(it);
          continue;
        }
        e.exists = true;
      }
      e.due = task_kit::saturating_add(at, e.interval);
      ++it;
    }
  }
  note_outage(again_because, again.size());
  answer(std::move(finished), nullptr, std::shared_ptr<const void>(unconfirmed_ptr));
}

void OutcomeWaits::finish(std::uint64_t round,
                          std::shared_ptr<std::unordered_map<InstanceId, Ended>> outcomes) {
  if (outcomes->empty()) return;
  std::vector<Finish> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waits_.begin(); it != waits_.end();) {
      Entry& e = it->second;
      const auto f = e.round == round ? outcomes->find(e.vm_id) : outcomes->end();
      if (f == outcomes->end()) {
        ++it;
        continue;
      }
      finished.push_back({std::move(e.waiter), &f->second, nullptr});
      it = waits_.erase(it);
    }
  }
  answer(std::move(finished), std::shared_ptr<const void>(std::move(outcomes)), nullptr);
}

void OutcomeWaits::note_outage(const std::optional<std::string>& because, std::size_t instances) {
  const TimePoint now = clock_.now();
  if (!because) {
    if (outage_.rounds > 0) {
      logger.info(
          "outcome polls reach the database again",
          {{"rounds_given_up", outage_.rounds},
           {"for_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(now - outage_.since).count()}});
    }
    outage_ = {};
    return;
  }
  if (outage_.rounds++ == 0) outage_.since = now;
  if (outage_.rounds > 1 && now - outage_.logged < outage_logged_every) return;
  outage_.logged = now;
  logger.warn("outcome poll gave up; its waits are polled again at the next tick",
              {{"instances", instances}, {"rounds_given_up", outage_.rounds}, {"error", *because}});
}

void OutcomeWaits::answer(std::vector<Finish> finished, std::shared_ptr<const void> ended,
                          std::shared_ptr<const void> unconfirmed) {
  const std::size_t slice = std::max<std::size_t>(1, options_.answer_slice);
  for (std::size_t at = 0; at < finished.size(); at += slice) {
    const std::size_t end = std::min(finished.size(), at + slice);
    std::vector<Finish> part(std::make_move_iterator(finished.begin() + at),
                             std::make_move_iterator(finished.begin() + end));
    if (options_.workers != nullptr) {
      // The job owns its waiters and keeps what they point into alive.
      auto job = std::make_shared<std::vector<Finish>>(std::move(part));
      auto submitted = options_.workers->submit([job, ended, unconfirmed] { settle(*job); });
      if (submitted) continue;
      part = std::move(*job);
    }
    settle(part);
  }
}

void OutcomeWaits::settle(std::vector<Finish>& finished) {
  for (Finish& f : finished) {
    guarded("answer", [&] {
      if (f.failed != nullptr) {
        f.waiter->fail(*f.failed);
      } else if (*f.ended) {
        f.waiter->answer(**f.ended);
      } else {
        f.waiter->fail(f.ended->error());
      }
    });
    guarded("drop", [&] { f.waiter.reset(); });
  }
}

void OutcomeWaits::fail_remaining() {
  std::vector<std::unique_ptr<OutcomeWaiter>> rest;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, e] : waits_) rest.push_back(std::move(e.waiter));
    waits_.clear();
  }
  const WaitForOutcomeError stopped{WaitForOutcomeError::Stopped{}};
  for (auto& waiter : rest) {
    guarded("fail", [&] { waiter->fail(stopped); });
    guarded("drop", [&] { waiter.reset(); });
  }
}

}  // namespace trelvon::workflow_service_vm_runtimes
