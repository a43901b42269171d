// The workflow outcome batcher: records the final outcome of instances into
// vm_execution_results, first write wins.
//
//   auto b = outcome_batcher(backend, {max, delay}, stop.child());
//   spawn("workflow completion batcher", std::move(b.run));
//   auto reply = b.handle.submit({vm_id, outcome});  // ok, or RecordError; BatcherClosed
//
// A batch carries at most `Settings::max_bytes` of outcome bytes (one larger outcome goes alone).
// Deduplicated by instance id with `FirstWriteWins`: the first submission of an instance in a
// batch is written; a later one gets the primary's reply when it is identical (same kind and
// bytes), `Conflict` when it differs, `Failed` whenever the primary failed. The flush calls
// `record_outcomes` once per attempt: ids whose stored outcome differs are answered `Conflict`
// (the stored row is kept), the others success; a batch rejected as invalid is answered
// `Failed` after one attempt (ERROR "an outcome batch was rejected as invalid"); transient
// failures are retried up to 10 attempts with back-offs of 25 ms doubling to at most 1 s (WARN
// "recording an outcome batch failed; retrying", then ERROR "recording an outcome batch failed;
// retries exhausted" and `Failed`). The batch goes in statements of at most `Settings::max_bytes`
// of outcomes (the first always), each answered as it ends; a statement that outlived its limit
// is never sent again whole: the next carries half its bytes, down to one outcome, after a pause
// of 25 ms doubling to 1 s (`batcher::StatementBound`, kept across batches; the WARN then has
// `statement_bytes`), and only one outcome alone that outlives it counts as a failed attempt. Logs
// have the target `trelvon_workflow_completion::outcome_batcher`. The back-off waits ignore
// shutdown: a flush runs to its end.
//
// With `PinnedWrites::node` set, each outcome is written only while the instance's pin is still
// that node's (in the statement); an instance refused so is answered `Fenced` (nothing written)
// and given to `PinnedWrites::refused`.
//
// Memory that runs out while a batch is recorded (its statement built, sent or answered) ends
// neither the batcher nor the node: each outcome of the batch is recorded again alone, and one
// that fails so alone is answered `OutOfMemory` (ERROR "memory ran out while an outcome was
// recorded; its run ends with that failure", with the instance and the outcome's size).
//
// `Backend` needs `record_outcomes(std::span<const OutcomeItem>, std::optional<NodeId>)`
// returning a `backend_postgres::RecordedOutcomes` or a `backend_postgres::Error`. Threads: see
// batcher.hpp.
#pragma once

#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/batcher/batcher.hpp>
#include <trelvon/batcher/strategy.hpp>
#include <trelvon/task_kit/interval.hpp>
#include <trelvon/task_kit/unique_function.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace trelvon::workflow_completion {

using backend_postgres::InstanceId;
using backend_postgres::Outcome;
using backend_postgres::OutcomeItem;
using backend_postgres::PinnedWrites;

// Travels inside other errors: debug rendering only ("Conflict", "Failed", "Closed", "Fenced",
// "OutOfMemory"). Fenced: the instance's pin is no longer this node's; nothing was written.
// OutOfMemory: memory ran out while the outcome's statement was built, sent or answered, with
// the outcome alone in it; nothing was written, and the run ends with that failure.
enum class RecordError : std::uint8_t { Conflict, Failed, Closed, Fenced, OutOfMemory };
std::string debug(RecordError e);

using OutcomeReply = tl::expected<void, RecordError>;

enum class DuplicateKind : std::uint8_t { Identical, Different };

bool same_outcome(const Outcome& a, const Outcome& b);

struct FirstWriteWins {
  using DuplicateKind = workflow_completion::DuplicateKind;

  void resolve_conflict(OutcomeItem&& incoming, task_kit::OneshotSender<OutcomeReply>&& reply,
                        OutcomeItem& stored, task_kit::OneshotSender<OutcomeReply>&,
                        std::size_t position,
                        std::vector<batcher::Duplicate<OutcomeReply, DuplicateKind>>& duplicates) {
    const DuplicateKind kind = same_outcome(incoming.outcome, stored.outcome)
                                   ? DuplicateKind::Identical
                                   : DuplicateKind::Different;
    duplicates.push_back({std::move(reply), kind, position});
  }
  OutcomeReply duplicate_reply(DuplicateKind kind, const OutcomeReply& primary) const {
    if (!primary &&
        (primary.error() == RecordError::Failed || primary.error() == RecordError::Fenced ||
         primary.error() == RecordError::OutOfMemory)) {
      return primary;
    }
    if (kind == DuplicateKind::Different) return tl::unexpected(RecordError::Conflict);
    return primary;
  }
};

struct InstanceKey {
  InstanceId operator()(const OutcomeItem& item) const { return item.vm_id; }
};

using OutcomeStrategy =
    batcher::DeduplicatingWriteStrategy<OutcomeItem, OutcomeReply, InstanceKey, FirstWriteWins>;
using OutcomeBatcherHandle = batcher::BatcherHandle<OutcomeItem, OutcomeReply>;

namespace detail {
void log_invalid(const backend_postgres::Error& e);
void log_retrying(const backend_postgres::Error& e, std::chrono::milliseconds backoff);
void log_exhausted(const backend_postgres::Error& e);
// ERROR "memory ran out while an outcome was recorded; its run ends with that failure".
void log_out_of_memory(const OutcomeItem& item);
void log_retrying_smaller(const backend_postgres::Error& e, task_kit::Duration pause,
                          std::size_t statement_bytes);
}  // namespace detail

inline constexpr int outcome_attempts = 10;
inline constexpr std::chrono::milliseconds first_backoff{25};
inline constexpr std::chrono::milliseconds max_backoff{1000};

template <typename Backend>
std::vector<OutcomeReply> flush_outcomes(const Backend& backend, std::span<const OutcomeItem> items,
                                         const task_kit::Clock& clock,
                                         const PinnedWrites& pinned = {},
                                         batcher::StatementBound* bound = nullptr) {
  batcher::StatementBound own;
  batcher::StatementBound& statements = bound != nullptr ? *bound : own;
  const auto weigh = [](const OutcomeItem& item) { return item.outcome.bytes.size(); };
  std::vector<OutcomeReply> out(items.size());
  std::size_t done = 0;
  int attempts_left = outcome_attempts;
  std::chrono::milliseconds backoff = first_backoff;
  while (done < items.size()) {
    // One statement carries at most the bound's bytes of outcomes (the first always).
    const std::span<const OutcomeItem> rest(items.data() + done, items.size() - done);
    const std::size_t taken = statements.take(rest, weigh);
    const std::span<const OutcomeItem> statement = rest.first(taken);
    auto r = backend.record_outcomes(statement, pinned.node);
    if (r) {
      statements.succeeded();
      std::unordered_set<InstanceId> differing(r->differing.begin(), r->differing.end());
      std::unordered_set<InstanceId> refused(r->refused.begin(), r->refused.end());
      if (pinned.refused) {
        for (const auto& id : r->refused) pinned.refused(id);
      }
      for (std::size_t i = 0; i < taken; ++i) {
        const InstanceId& id = statement[i].vm_id;
        if (refused.count(id) != 0) {
          out[done + i] = tl::unexpected(RecordError::Fenced);
        } else if (differing.count(id) != 0) {
          out[done + i] = tl::unexpected(RecordError::Conflict);
        }
      }
      done += taken;
      attempts_left = outcome_attempts;
      backoff = first_backoff;
      continue;
    }
    if (r.error().is_invalid_batch()) {
      detail::log_invalid(r.error());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(),
                OutcomeReply(tl::unexpected(RecordError::Failed)));
      return out;
    }
    // A statement that outlived its limit is not sent again whole: the next try carries fewer
    // outcomes (down to one) after the bound's pause; only one outcome alone that outlives it
    // counts as a failed attempt.
    if (r.error().outlived_statement_limit()) {
      std::size_t carried = 0;
      for (const auto& item : statement) carried += weigh(item);
      const task_kit::Duration pause = statements.outlived(carried);
      if (taken > 1 || --attempts_left > 0) {
        detail::log_retrying_smaller(r.error(), pause, statements.bytes());
        (void)task_kit::sleep_for(pause, task_kit::CancellationToken{}, clock);
        continue;
      }
    } else {
      --attempts_left;
    }
    if (attempts_left == 0) {
      detail::log_exhausted(r.error());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(done), out.end(),
                OutcomeReply(tl::unexpected(RecordError::Failed)));
      return out;
    }
    detail::log_retrying(r.error(), backoff);
    (void)task_kit::sleep_for(backoff, task_kit::CancellationToken{}, clock);
    backoff = std::min(backoff * 2, max_backoff);
  }
  return out;
}

struct OutcomeBatcher {
  OutcomeBatcherHandle handle;
  task_kit::UniqueFunction run;  // the task body of "workflow completion batcher"
};

template <typename Backend>
[[nodiscard]] OutcomeBatcher outcome_batcher(
    Backend backend, batcher::Settings settings, task_kit::CancellationToken shutdown,
    const task_kit::Clock& clock = task_kit::system_clock(), PinnedWrites pinned = {}) {
  auto intake = batcher::make_intake<OutcomeItem, OutcomeReply>(settings);
  task_kit::UniqueFunction run = [rx = std::move(intake.receiver), settings,
                                  backend = std::move(backend), shutdown = std::move(shutdown),
                                  &clock, pinned = std::move(pinned),
                                  bound = batcher::StatementBound(settings.max_bytes)]() mutable {
    batcher::run(
        std::move(rx), settings, OutcomeStrategy{InstanceKey{}, FirstWriteWins{}},
        [&](std::vector<OutcomeItem>&& items) {
          return batcher::flush_apart_when_memory_fails(
              std::span<const OutcomeItem>(items),
              [&](std::span<const OutcomeItem> some) {
                return flush_outcomes(backend, some, clock, pinned, &bound);
              },
              [](const OutcomeItem& item) -> OutcomeReply {
                detail::log_out_of_memory(item);
                return tl::unexpected(RecordError::OutOfMemory);
              });
        },
        [](const OutcomeItem& item) { return item.outcome.bytes.size(); }, shutdown, clock);
  };
  return OutcomeBatcher{std::move(intake.handle), std::move(run)};
}

}  // namespace trelvon::workflow_completion
