// The durable completions writer: every finished action call becomes a row of
// `action_call_completions` (first write wins) before any VM may observe it.
//
//   auto ended = writer::run(provider, backend, codec, {.stop = stop, .grace = 5s,
//                            .on_recorded = [&](auto records) { hand_out(records); }});
//
// `run` takes the provider's batches one after the other, encodes each outcome as its result blob
// and records the batch with `record_with_retry`, in statements of at most `Options::max_bytes`
// of results each (64 MiB; a larger result goes alone). Batches are taken at least `batch_pace`
// (5ms) apart: under load each holds what finished meanwhile, and the first completion after a
// pause is taken at once. It returns when the provider's stream ends and nothing is set aside, or
// with an `Error`. A result that cannot be encoded (nested too deeply) is recorded as an
// "ActionResultInvalid" exception carrying the encoder's message; a record whose numbers do not
// fit the store is dropped with an ERROR naming its key. Memory that runs out (std::bad_alloc)
// while a result is encoded records it as an "ActionResultInvalid" exception saying so (ERROR
// "memory ran out while an action-call result was encoded; recording it as invalid"); while a
// statement of several is built or answered, its records go again one per statement (WARN
// "memory ran out while completions were recorded; recording them one by one"), and a result
// that still finds no memory alone is recorded as such an exception instead (ERROR "memory ran
// out while an action-call result was recorded; recording it as invalid"): the call fails,
// never the writer or the node.
//
// A failing database is retried with back-off 25ms doubling to 1s (WARN "recording completions
// failed; retrying"); a statement that gave up waiting for a lock held elsewhere is tried again
// at once, since it has waited already (so the request rows it locks stay locked but for a
// moment). A statement that outlived its limit is never sent again whole: the next carries half
// its bytes of results, down to one result, after a pause of 25ms doubling to 1s
// (`batcher::StatementBound`; the WARN then has `statement_bytes`, the new bound), and the bound
// grows back to `Options::max_bytes` as statements end in time. A retry after a statement that went
// unanswered, and a batch's last attempt, run on a connection opened for them: server processes
// that hang cost the pool's connections to them, not the results held. Once `stop` is cancelled,
// whatever its cause, the retries go on for `grace` after it and `wind_down` after that (the node
// gives the writer its whole shutdown grace and its wind-down bound less the room to end: nothing
// it holds is given up before the process would end anyway). An attempt under way at the stop stops
// waiting for its statement at the grace's end; every attempt made after the stop, the last
// included, waits for a lock held elsewhere until the wind-down ends, whatever the pool's lock
// timeout, while a server process that does not take its statement still costs only the connection
// (`postgres_pool::Connection::wait_for_locks_until`); what finishes while it waits cancels the
// wait and is recorded with the batch at once (DEBUG "completions finished while a batch waited;
// trying it again with them"). A pause cut short by the wind-down's end is followed by one last
// attempt; a batch that fails that one, or that comes after the end and fails its first, is left
// unrecorded (WARN "shutdown: leaving completions unrecorded"; its requests stay in the store and
// are delivered again by their next owner), and the writer goes on with what the provider still
// has, each batch tried once. With `wind_down` zero the grace's end is that end. Whatever the
// writer holds when it ends with an error is left unrecorded the same way; every such line gives
// the count and the reason (`reason`).
//
// `held_results`, when set, is kept up to date with the keys of every result the writer holds
// (taken from the provider, not yet stored nor given up), and ended when `run` returns: the node's
// request lock renewal reads it after a stop, to go on renewing the locks of those rows while the
// writer still tries to store them.
//
// A completion whose request row another transaction holds locked is not stored with its batch
// (the store skips it rather than wait) and is set aside (INFO "completion whose request row
// another transaction holds; recording it later", once per batch): it goes again with every later
// batch, and while none comes, on its own after a back-off of 25ms doubling to 1s (the provider's
// wait ends at that deadline and at the stop), until it is stored. So a held row holds up its own
// completion only. Once `stop` is cancelled, set-aside completions are tried until `grace` and
// `wind_down` after it, then once more with whatever the provider has ready, then left unrecorded
// (WARN "shutdown: leaving completions unrecorded") like a failing batch; `run` returns once the
// stream has ended and nothing is set aside.
//
// After each recorded batch `on_recorded` runs with the batch's records that are now stored as
// given, in batch order: without those set aside (not stored yet) and without those whose key
// already held another result, which keeps its first one (the node hands the stored results to
// the waiting VMs; a loser's key is left to the completions poller, whose next full pass, within
// its `repoll`, delivers the stored first result).
//
// Threads: `run` blocks its calling thread (one task); nothing is shared with other tasks.
#pragma once

#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/action_runtime_core/completions_provider_interface.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/task_kit/interval.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvon::action_completions_reconciler::writer {

using Metadata = action_runtime_metadata::WithVmId<ids::InstanceId,
                                                   action_runtime_metadata::ActionCallCorrelation>;
using Completion =
    action_runtime_core::ActionCallCompletion<Metadata, vm_value::ReadyValue,
                                              action_runtime_core::ActionCallLossError>;

// The provider failed: "waiting for action-call completions: {}".
struct Completions {
  std::string message;
  std::vector<std::string> causes;
  std::string debug;
};
// The backend found a key stored for another effect: "diverging effect numbers reported by the
// backend: {}".
struct DivergentEffectNumber {
  backend_postgres::Error error;
};

class Error {
 public:
  using Variant = std::variant<Completions, DivergentEffectNumber>;
  Error(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  const Variant& variant() const { return v_; }
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;

 private:
  Variant v_;
};

inline constexpr task_kit::Duration batch_pace = std::chrono::milliseconds(5);

// The results a writer holds, finished and not yet stored nor given up, by key, and whether it
// has ended. Threads: every method may be called from any thread.
class HeldResults {
 public:
  void hold(std::span<const backend_postgres::CompletionRecord> records);
  // Forgets `records`, but for the keys in `except`.
  void drop(std::span<const backend_postgres::CompletionRecord> records,
            const std::set<backend_postgres::CompletionKey>& except = {});
  [[nodiscard]] bool holds(const backend_postgres::CompletionKey& key) const;
  // Results held now (a key given twice counts twice).
  [[nodiscard]] std::size_t size() const;
  // The writer has ended: it holds nothing more from now on.
  void end() { ended_.cancel(); }
  // Cancelled once the writer has ended.
  [[nodiscard]] const task_kit::CancellationToken& ended() const { return ended_; }

 private:
  mutable std::mutex mutex_;
  std::map<backend_postgres::CompletionKey, std::size_t> keys_;
  std::size_t size_ = 0;
  task_kit::CancellationToken ended_;
};

struct Options {
  task_kit::CancellationToken stop;  // shutdown requested: bounds the retries
  task_kit::Duration grace = std::chrono::seconds(5);
  // How long after the grace a batch's last attempt may still wait for a lock held elsewhere (the
  // node gives the rest of its wind-down bound, less the room to end).
  task_kit::Duration wind_down = task_kit::Duration::zero();
  std::function<void(std::span<const backend_postgres::CompletionRecord>)> on_recorded;
  const task_kit::Clock* clock = &task_kit::system_clock();
  // Kept up to date with what the writer holds, and ended when `run` returns (see the banner).
  std::shared_ptr<HeldResults> held_results;
  // The most result bytes one statement carries (a larger result goes alone), less while
  // statements outlive their limit (`batcher::StatementBound`).
  std::size_t max_bytes = batcher::default_max_bytes;
};

// What a call whose result found no memory records instead (an "ActionResultInvalid"
// exception): memory ran out while its result was encoded, or while its statement, alone, was
// built or answered. The call fails, never the writer.
inline constexpr std::string_view out_of_memory_encoding =
    "the action's result could not be stored: memory ran out while it was encoded";
inline constexpr std::string_view out_of_memory_recording =
    "the action's result could not be stored: memory ran out while its statement was built or "
    "answered";

// The records of one batch, in batch order, without the records whose numbers do not fit the
// store (each logged at ERROR).
[[nodiscard]] std::vector<backend_postgres::CompletionRecord> encode_batch(
    const vm_codec_msgpack::MsgPackCodec& codec, std::vector<Completion> batch);

// Records one batch. Returns what the store reported (the keys whose given result is not the
// stored one: a key that already held another result keeps it, and a batch the store cannot hold
// is dropped whole; the keys whose request row another transaction holds, not stored), nothing
// when the batch failed its last attempt after the stop's grace and `wind_down` (left
// unrecorded), or the divergence.
// The records go in statements of at most `bound.bytes()` of results each, in order (a larger
// result goes alone); a failure is retried from the first record not stored yet. A statement
// that outlived its limit is tried again with fewer records (`bound` halved, down to one) after
// the bound's pause (WARN "recording completions failed; retrying" with `statement_bytes`, the
// new bound); the bound grows back as statements end in time, across batches.
// Before each retry `more`, when set, appends what has finished meanwhile to `records`: a batch
// being retried takes in the later ones, so that the request rows of every result held are
// locked by each attempt (another node cannot take one over in between).
[[nodiscard]] tl::expected<std::optional<backend_postgres::RecordedCompletions>, Error>
record_with_retry(const backend_postgres::PostgresBackend& backend,
                  std::vector<backend_postgres::CompletionRecord>& records,
                  task_kit::RetryPause& pause,
                  const std::function<void(std::vector<backend_postgres::CompletionRecord>&)>& more,
                  task_kit::Duration wind_down, batcher::StatementBound& bound);

// Moves the records of `recorded.held` keys from `records` to the end of `held`, and returns the
// others that are stored as given, in batch order. The first `retried` records are ones set aside
// before; a record newly set aside is logged (INFO, the first of a batch).
[[nodiscard]] std::vector<backend_postgres::CompletionRecord> stored_as_given(
    std::vector<backend_postgres::CompletionRecord> records, std::size_t retried,
    const backend_postgres::RecordedCompletions& recorded,
    std::vector<backend_postgres::CompletionRecord>& held);

// Logs that `count` completions are left unrecorded, and why (WARN "shutdown: leaving completions
// unrecorded", fields `completions` and `reason`).
void leave_unrecorded(std::size_t count, std::string_view reason);

namespace detail {
// The provider's next batch; a wait that took nothing ends as cancelled at `deadline` and when
// `wake` is cancelled.
template <typename Provider>
auto wait_for_completions(Provider& provider, const task_kit::CancellationToken& wake,
                          task_kit::Deadline deadline, const task_kit::Clock& clock) {
  const task_kit::CancellationToken token = wake.child();
  const std::uint64_t timer = deadline.is_never() ? 0 : clock.add_timer(deadline.time(), token);
  auto batch = provider.wait_for_completions(token);
  if (timer != 0) clock.remove_timer(timer);
  return batch;
}
}  // namespace detail

template <typename Provider>
requires action_runtime_core::ActionCallCompletionsProvider<
    Provider, Metadata, vm_value::ReadyValue, action_runtime_core::ActionCallLossError>
[[nodiscard]] tl::expected<void, Error> run(Provider& provider,
                                            const backend_postgres::PostgresBackend& backend,
                                            const vm_codec_msgpack::MsgPackCodec& codec,
                                            const Options& options) {
  const task_kit::Clock& clock = *options.clock;
  const std::shared_ptr<HeldResults> results =
      options.held_results ? options.held_results : std::make_shared<HeldResults>();
  // Ends `results` however `run` returns.
  const std::unique_ptr<HeldResults, void (*)(HeldResults*)> ends(results.get(),
                                                                  [](HeldResults* r) { r->end(); });
  // What is still held when the writer ends on an error is said, with the error.
  const auto ended_with = [&results](Error error) -> tl::expected<void, Error> {
    if (const std::size_t left = results->size(); left != 0) {
      leave_unrecorded(left, "the writer ended: " + error.message());
    }
    return tl::unexpected(std::move(error));
  };
  task_kit::RetryPause pause(options.stop, options.grace, clock);
  const task_kit::CancellationToken never;
  task_kit::Pace starts(batch_pace, clock);
  batcher::StatementBound bound(options.max_bytes);
  // The records whose request row was held, in the order they were set aside.
  std::vector<backend_postgres::CompletionRecord> held;
  task_kit::Backoff held_backoff;
  // Once `stop` is cancelled, set-aside records are tried until `grace` and `wind_down` after it,
  // and then once more.
  std::optional<task_kit::TimePoint> held_until;
  bool ended = false;
  while (true) {
    if (!held_until && options.stop.is_cancelled()) {
      held_until = task_kit::saturating_add(task_kit::saturating_add(clock.now(), options.grace),
                                            options.wind_down);
      pause.start_grace(clock.now());
    }
    const bool last_for_held = !held.empty() && held_until && clock.now() >= *held_until;
    if (ended && held.empty()) return {};
    // With records set aside, a wait ends at their next try, and at the stop, which starts
    // their grace; their last try takes only what is ready.
    task_kit::Deadline retry_held = task_kit::Deadline::never();
    task_kit::CancellationToken wake;
    if (last_for_held) {
      retry_held = task_kit::Deadline::at(clock.now());
    } else if (!held.empty()) {
      retry_held = task_kit::Deadline::after(held_backoff.current(), clock);
      if (held_until) {
        retry_held = std::min(retry_held, task_kit::Deadline::at(*held_until));
      } else {
        wake = options.stop.child();
      }
    }
    std::vector<backend_postgres::CompletionRecord> records;
    if (!ended) {
      (void)starts.wait(never);
      auto batch = detail::wait_for_completions(provider, wake, retry_held, clock);
      starts.started();
      if (batch) {
        records = encode_batch(codec, std::move(*batch));
        results->hold(records);
      } else if (batch.error().ended()) {
        ended = true;
      } else if (!batch.error().cancelled()) {  // cancelled: the time to retry the held ones
        return ended_with(Error(
            Completions{batch.error().message(), batch.error().causes(), batch.error().debug()}));
      }
    } else {
      (void)task_kit::sleep_until(retry_held, wake, clock);
    }
    const std::size_t retried = held.size();
    if (retried == 0 && records.empty()) continue;
    if (retried != 0) {
      held_backoff.advance();
      records.insert(records.begin(), std::make_move_iterator(held.begin()),
                     std::make_move_iterator(held.end()));
      held.clear();
    }
    // What the provider has ready joins a batch being retried; a provider failure met there
    // ends the writer once that batch is done.
    std::optional<Error> failed;
    const auto take_ready = [&](std::vector<backend_postgres::CompletionRecord>& into) {
      if (ended || failed) return;
      const task_kit::CancellationToken now;
      now.cancel();
      auto batch = provider.wait_for_completions(now);
      if (batch) {
        auto more = encode_batch(codec, std::move(*batch));
        results->hold(more);
        into.insert(into.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
      } else if (batch.error().ended()) {
        ended = true;
      } else if (!batch.error().cancelled()) {
        failed = Error(
            Completions{batch.error().message(), batch.error().causes(), batch.error().debug()});
      }
    };
    auto recorded =
        record_with_retry(backend, records, pause, take_ready, options.wind_down, bound);
    if (!recorded) {
      // The store took the batch but for the keys whose stored result has another effect number.
      results->drop(records);
      return ended_with(std::move(recorded.error()));
    }
    // Left unrecorded: what the provider still has gets its own attempt.
    if (!*recorded) {
      results->drop(records);
      if (failed) return ended_with(std::move(*failed));
      continue;
    }
    results->drop(records, std::set<backend_postgres::CompletionKey>((*recorded)->held.begin(),
                                                                     (*recorded)->held.end()));
    auto as_given = stored_as_given(std::move(records), retried, **recorded, held);
    if (last_for_held && !held.empty()) {
      results->drop(held);
      leave_unrecorded(held.size(),
                       "their request rows stayed locked by another transaction past the "
                       "wind-down");
      held.clear();
    }
    if (failed) {
      if (options.on_recorded && !as_given.empty()) options.on_recorded(as_given);
      return ended_with(std::move(*failed));
    }
    if (held.empty()) held_backoff.reset();
    if (options.on_recorded && !as_given.empty()) options.on_recorded(as_given);
  }
}

}  // namespace trelvon::action_completions_reconciler::writer
