// The durable completions writer: every finished action call becomes a row of
// `action_call_completions` (first write wins) before any VM may observe it.
//
//   auto ended = writer::run(provider, backend, codec, {.stop = stop, .grace = 5s,
//                            .on_recorded = [&](auto records) { hand_out(records); }});
//
// `run` takes the provider's batches one after the other, encodes each outcome as its result blob
// and records the batch with `record_with_retry`. Batches are taken at least `batch_pace` (5ms)
// apart: under load each holds what finished meanwhile, and the first completion after a pause is
// taken at once. It returns when the provider's stream ends, or with an `Error`. A result that
// cannot be encoded (nested too deeply) is recorded as an "ActionResultInvalid" exception carrying
// the encoder's message; a record whose numbers do not fit the store is dropped with an ERROR
// naming its key. A failing database is retried with back-off 25ms doubling to 1s (WARN "recording
// completions failed; retrying"); once `stop` is cancelled it is retried for at most `grace`,
// after which the batch is left unrecorded (its requests stay in the store and are delivered again
// by their next owner) and `run` returns. After each recorded batch `on_recorded` runs with the
// batch's records that are now stored as given, in batch order: without those whose key already
// held another result, which keeps its first one (the node hands the stored results to the waiting
// VMs; a loser's key is left to the completions poller, whose next full pass, within its
// `repoll`, delivers the stored first result).
//
// Threads: `run` blocks its calling thread (one task); nothing is shared with other tasks.
#pragma once

#include <trelvon/action_completions_reconciler/common.hpp>
#include <trelvon/action_runtime_core/completions_provider_interface.hpp>
#include <trelvon/action_runtime_metadata/metadata.hpp>
#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/task_kit/backoff.hpp>
#include <trelvon/task_kit/interval.hpp>

#include <tl/expected.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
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

struct Options {
  task_kit::CancellationToken stop;  // shutdown requested: bounds the retries
  task_kit::Duration grace = std::chrono::seconds(5);
  std::function<void(std::span<const backend_postgres::CompletionRecord>)> on_recorded;
  const task_kit::Clock* clock = &task_kit::system_clock();
};

// The records of one batch, in batch order, without the records whose numbers do not fit the
// store (each logged at ERROR).
[[nodiscard]] std::vector<backend_postgres::CompletionRecord> encode_batch(
    const vm_codec_msgpack::MsgPackCodec& codec, std::vector<Completion> batch);

// Records one batch. Returns the keys whose given result is not the stored one (a key that
// already held another result keeps it; a batch the store cannot hold is dropped whole),
// nothing when shutdown cut the retries short (nothing more can be recorded), or the divergence.
[[nodiscard]] tl::expected<std::optional<std::vector<CompletionKey>>, Error> record_with_retry(
    const backend_postgres::PostgresBackend& backend,
    std::span<const backend_postgres::CompletionRecord> records, task_kit::RetryPause& pause);

template <typename Provider>
requires action_runtime_core::ActionCallCompletionsProvider<
    Provider, Metadata, vm_value::ReadyValue, action_runtime_core::ActionCallLossError>
[[nodiscard]] tl::expected<void, Error> run(Provider& provider,
                                            const backend_postgres::PostgresBackend& backend,
                                            const vm_codec_msgpack::MsgPackCodec& codec,
                                            const Options& options) {
  task_kit::RetryPause pause(options.stop, options.grace, *options.clock);
  const task_kit::CancellationToken never;
  task_kit::Pace starts(batch_pace, *options.clock);
  while (true) {
    (void)starts.wait(never);
    auto batch = provider.wait_for_completions(never);
    starts.started();
    if (!batch) {
      if (batch.error().ended() || batch.error().cancelled()) return {};
      return tl::unexpected(Error(
          Completions{batch.error().message(), batch.error().causes(), batch.error().debug()}));
    }
    const auto records = encode_batch(codec, std::move(*batch));
    if (records.empty()) continue;
    auto recorded = record_with_retry(backend, records, pause);
    if (!recorded) return tl::unexpected(std::move(recorded.error()));
    if (!*recorded) return {};
    if (!options.on_recorded) continue;
    const std::vector<CompletionKey>& not_as_given = **recorded;
    if (not_as_given.empty()) {
      options.on_recorded(records);
      continue;
    }
    std::vector<backend_postgres::CompletionRecord> as_given;
    for (const auto& r : records) {
      if (std::find(not_as_given.begin(), not_as_given.end(), r.key) == not_as_given.end()) {
        as_given.push_back(r);
      }
    }
    if (!as_given.empty()) options.on_recorded(as_given);
  }
}

}  // namespace trelvon::action_completions_reconciler::writer
