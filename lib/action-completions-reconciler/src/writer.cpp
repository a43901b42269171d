#include <trelvon/action_completions_reconciler/writer.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/promise_settlement_demand_registry/acker.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <set>

namespace trelvon::action_completions_reconciler::writer {
namespace {

const log::Logger logger{"trelvon_action_completions_reconciler::writer"};

constexpr std::uint64_t max_column = static_cast<std::uint64_t>(INT64_MAX);

}  // namespace

std::string Error::message() const {
  if (const auto* c = std::get_if<Completions>(&v_)) {
    return "waiting for action-call completions: " + c->message;
  }
  return "diverging effect numbers reported by the backend: " +
         std::get<DivergentEffectNumber>(v_).error.message();
}

std::vector<std::string> Error::causes() const {
  if (const auto* c = std::get_if<Completions>(&v_)) {
    std::vector<std::string> out{c->message};
    out.insert(out.end(), c->causes.begin(), c->causes.end());
    return out;
  }
  const auto& e = std::get<DivergentEffectNumber>(v_).error;
  std::vector<std::string> out{e.message()};
  auto more = e.causes();
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

std::string Error::debug() const {
  if (const auto* c = std::get_if<Completions>(&v_)) return "Completions(" + c->debug + ")";
  return "DivergentEffectNumber(" + std::get<DivergentEffectNumber>(v_).error.debug() + ")";
}

std::vector<backend_postgres::CompletionRecord> encode_batch(
    const vm_codec_msgpack::MsgPackCodec& codec, std::vector<Completion> batch) {
  std::vector<backend_postgres::CompletionRecord> records;
  records.reserve(batch.size());
  for (Completion& c : batch) {
    const CompletionKey key{c.metadata.vm_id, c.metadata.metadata.promise_state_id};
    const std::uint64_t effect = c.metadata.metadata.effect_number;
    if (key.promise_state_id > max_column || effect > max_column) {
      logger.error("dropping a completion whose numbers do not fit the store",
                   {{"key", key.debug()}, {"effect_number", std::to_string(effect)}});
      continue;
    }
    ActionCallResult result{std::visit(
        [](auto& r) -> decltype(ActionCallResult::result) { return std::move(r); }, c.result)};
    backend_postgres::Bytes blob;
    tl::expected<void, vm_codec_msgpack::EncodeError> encoded;
    try {
      encoded = codec.encode(blob, result);
    } catch (const std::bad_alloc&) {
      // The call fails, not the writer: its run sees the action's failure.
      blob = {};
      result = invalid_result(std::string(out_of_memory_encoding));
      logger.error(
          "memory ran out while an action-call result was encoded; recording it as invalid",
          {{"key", key.debug()}});
      encoded = codec.encode(blob, result);
    }
    if (auto ok = std::move(encoded); !ok) {
      logger.error("action-call result cannot be stored; recording it as invalid",
                   {{"key", key.debug()}, {"error", ok.error().message()}});
      blob.clear();
      if (auto again = codec.encode(blob, invalid_result(ok.error().message())); !again) {
        logger.error("dropping a completion that cannot be encoded", {{"key", key.debug()}});
        continue;
      }
    }
    records.push_back(backend_postgres::CompletionRecord{key, effect, std::move(blob)});
  }
  return records;
}

tl::expected<std::optional<backend_postgres::RecordedCompletions>, Error> record_with_retry(
    const backend_postgres::PostgresBackend& backend,
    std::vector<backend_postgres::CompletionRecord>& records, task_kit::RetryPause& pause,
    const std::function<void(std::vector<backend_postgres::CompletionRecord>&)>& more,
    task_kit::Duration wind_down, batcher::StatementBound& bound) {
  const task_kit::Clock& clock = pause.clock();
  task_kit::Backoff backoff;
  // After a statement that went unanswered, and for the last attempt, a connection opened for
  // the attempt: the server process that did not answer may not be the only one of the pool that
  // hangs, while a new one is answered. A statement that gave up waiting for a lock or was
  // cancelled had an answer: its connection is sound.
  bool fresh = false;
  // The records before `stored` are in the store; `done` holds what the store said of them.
  backend_postgres::RecordedCompletions done;
  std::size_t stored = 0;
  // What finished while an attempt waited at a stop: it joins the records after that attempt.
  std::vector<backend_postgres::CompletionRecord> arrived;
  // The records before it go one per statement (memory ran out for a statement of several).
  std::size_t alone_until = 0;
  const task_kit::CancellationToken never;
  while (true) {
    const bool stopping = pause.stopping();
    // Once a stop was seen, the batch is tried until the wind-down after its grace ends; the
    // attempt that starts after that is its last.
    const std::optional<task_kit::TimePoint> end =
        stopping ? std::optional(task_kit::saturating_add(*pause.grace_end(), wind_down))
                 : std::nullopt;
    const bool last = end && clock.now() >= *end;
    backend_postgres::Attempt attempt{.fresh_connection = fresh || last};
    bool interrupted = false;
    if (end) {
      // At a stop every attempt, the last included, waits for a lock held elsewhere for as long
      // as the process still has (the grace and then the wind-down), not for the pool's lock
      // timeout: what it holds are results of calls that have ended. A server process that does
      // not take the statement still costs only its connection, and the next attempt comes on
      // a new one. What finishes meanwhile cancels the wait and joins the records at once, so
      // that every request row of a result held is locked by the attempt that waits.
      // At most a day per attempt (a grace set that long is retried), so that the instant fits
      // the steady clock.
      const task_kit::Duration left = std::clamp<task_kit::Duration>(
          *end - clock.now(), task_kit::Duration::zero(), std::chrono::hours(24));
      attempt.wait_for_locks_until =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
      if (more) {
        attempt.cancel_when = [&] {
          if (!interrupted) {
            more(arrived);
            interrupted = !arrived.empty();
          }
          return interrupted;
        };
      }
    } else {
      // An attempt under way when the stop comes ends with the grace at the latest, however long
      // its statement would wait, so that the next ones still come.
      attempt.give_up_when = [&pause] { return pause.expired_since_stop(); };
    }
    // One statement carries at most the bound's bytes of results (a larger one goes alone); the
    // rest follow at once, each in a statement of its own.
    const std::span<const backend_postgres::CompletionRecord> left(records.data() + stored,
                                                                   records.size() - stored);
    // After memory ran out for a statement of several, its records go one at a time.
    const auto weigh = [](const backend_postgres::CompletionRecord& r) {
      return r.execution_result.size();
    };
    const std::size_t taken = stored < alone_until ? 1 : bound.take(left, weigh);
    const auto take_arrived = [&] {
      records.insert(records.end(), std::make_move_iterator(arrived.begin()),
                     std::make_move_iterator(arrived.end()));
      arrived.clear();
    };
    std::optional<tl::expected<backend_postgres::RecordedCompletions, backend_postgres::Error>>
        attempted;
    try {
      attempted.emplace(backend.record_completions(left.first(taken), attempt));
    } catch (const std::bad_alloc&) {
      take_arrived();
      if (taken > 1) {
        logger.warn("memory ran out while completions were recorded; recording them one by one",
                    {{"completions", taken}});
        alone_until = stored + taken;
      } else {
        // Alone, the result still finds no memory for its statement: the call fails, not the
        // writer, and its run sees the action's failure.
        auto& record = records[stored];
        logger.error(
            "memory ran out while an action-call result was recorded; recording it as invalid",
            {{"key", record.key.debug()}, {"result_bytes", record.execution_result.size()}});
        record.execution_result = {};
        (void)vm_codec_msgpack::MsgPackCodec{}.encode(
            record.execution_result, invalid_result(std::string(out_of_memory_recording)));
      }
      continue;
    }
    auto recorded = std::move(*attempted);
    if (recorded) {
      bound.succeeded();
      if (!recorded->differing.empty()) {
        logger.error(
            "conflicting execution results for already-recorded completions; first write wins",
            {{"conflicting", std::to_string(recorded->differing.size())}});
      }
      done.differing.insert(done.differing.end(), recorded->differing.begin(),
                            recorded->differing.end());
      done.held.insert(done.held.end(), recorded->held.begin(), recorded->held.end());
      stored += taken;
      fresh = false;
      if (stored == records.size() && arrived.empty()) {
        return std::optional<backend_postgres::RecordedCompletions>(std::move(done));
      }
      // The next statement's records, and what arrived before the cancel took, are recorded at
      // once.
      take_arrived();
      continue;
    }
    take_arrived();
    const backend_postgres::Error& e = recorded.error();
    if (e.get<backend_postgres::DivergentEffectNumber>() != nullptr) {
      return tl::unexpected(Error(DivergentEffectNumber{e}));
    }
    if (e.get<backend_postgres::OutOfRange>() != nullptr) {
      logger.error("dropping completions the store cannot hold", {{"error", e.debug()}});
      for (std::size_t i = stored; i < stored + taken; ++i) {
        done.differing.push_back(records[i].key);
      }
      stored += taken;
      if (stored == records.size()) {
        return std::optional<backend_postgres::RecordedCompletions>(std::move(done));
      }
      continue;
    }
    if (last && !interrupted) {
      logger.warn("recording completions failed", {{"error", e.debug()}});
      leave_unrecorded(
          records.size() - stored,
          "the shutdown's grace and wind-down ended before the store took them: " + e.message());
      return std::nullopt;
    }
    // A statement that gave up waiting (for a lock held elsewhere, or for its answer) has paused
    // already, and while it waited it held the request rows it had locked: tried again at once,
    // it leaves them free for a moment only, so that another node taking the requests over
    // (once their locks have lapsed) does not slip in before their completions.
    // A statement that outlived its limit is not sent again whole: the next try carries fewer
    // results (down to one), after the bound's pause.
    const bool outlived = !interrupted && e.outlived_statement_limit();
    const bool waited = e.gave_up_waiting();
    const auto* failure = e.get<backend_postgres::DatabaseFailure>();
    const bool unanswered =
        failure != nullptr && failure->error.kind() == postgres_pool::Error::Kind::connection_lost;
    task_kit::Duration delay = task_kit::Duration::zero();
    if (outlived) {
      std::size_t carried = 0;
      for (const auto& r : left.first(taken)) carried += weigh(r);
      delay = bound.outlived(carried);
    } else if (!waited && !interrupted) {
      delay = backoff.current();
    }
    if (interrupted) {
      logger.debug("completions finished while a batch waited; trying it again with them",
                   {{"error", e.debug()}});
    } else if (outlived) {
      logger.warn("recording completions failed; retrying",
                  {{"error", e.debug()},
                   {"backoff", promise_settlement_demand_registry::acker::duration_debug(delay)},
                   {"statement_bytes", std::to_string(bound.bytes())}});
    } else {
      logger.warn("recording completions failed; retrying",
                  {{"error", e.debug()},
                   {"backoff", promise_settlement_demand_registry::acker::duration_debug(delay)}});
    }
    if (end) {
      // A pause cut short by the wind-down's end is followed by the last attempt.
      (void)task_kit::sleep_until(
          std::min(task_kit::Deadline::after(delay, clock), task_kit::Deadline::at(*end)), never,
          clock);
    } else {
      // A stop during the pause starts the grace, and the attempts go on.
      (void)pause.wait(delay);
    }
    fresh = unanswered;
    if (!waited && !interrupted && !outlived) backoff.advance();
    if (more) more(records);
  }
}

std::vector<backend_postgres::CompletionRecord> stored_as_given(
    std::vector<backend_postgres::CompletionRecord> records, std::size_t retried,
    const backend_postgres::RecordedCompletions& recorded,
    std::vector<backend_postgres::CompletionRecord>& held) {
  const std::set<CompletionKey> held_keys(recorded.held.begin(), recorded.held.end());
  const std::set<CompletionKey> differing(recorded.differing.begin(), recorded.differing.end());
  std::vector<backend_postgres::CompletionRecord> as_given;
  as_given.reserve(records.size());
  std::size_t newly_held = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    if (held_keys.count(r.key) != 0) {
      if (i >= retried && newly_held++ == 0) {
        logger.info("completion whose request row another transaction holds; recording it later",
                    {{"key", r.key.debug()}});
      }
      held.push_back(std::move(r));
    } else if (differing.count(r.key) == 0) {
      as_given.push_back(std::move(r));
    }
  }
  return as_given;
}

void leave_unrecorded(std::size_t count, std::string_view reason) {
  logger.warn("shutdown: leaving completions unrecorded",
              {{"completions", std::to_string(count)}, {"reason", reason}});
}

void HeldResults::hold(std::span<const backend_postgres::CompletionRecord> records) {
  const std::lock_guard lock(mutex_);
  for (const auto& r : records) ++keys_[r.key];
  size_ += records.size();
}

void HeldResults::drop(std::span<const backend_postgres::CompletionRecord> records,
                       const std::set<backend_postgres::CompletionKey>& except) {
  const std::lock_guard lock(mutex_);
  for (const auto& r : records) {
    if (except.count(r.key) != 0) continue;
    auto it = keys_.find(r.key);
    if (it == keys_.end()) continue;
    --size_;
    if (--it->second == 0) keys_.erase(it);
  }
}

bool HeldResults::holds(const backend_postgres::CompletionKey& key) const {
  const std::lock_guard lock(mutex_);
  return keys_.count(key) != 0;
}

std::size_t HeldResults::size() const {
  const std::lock_guard lock(mutex_);
  return size_;
}

}  // namespace trelvon::action_completions_reconciler::writer
