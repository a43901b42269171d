/*
 * Stamps events and pushes them to the batcher, and writes finished batches to the store, passing
 * on a store failure as a `FlushError`.
 */
#include <trelvon/observability_events_bringup/emitter.hpp>

namespace trelvon::observability_events_bringup {

void Emitter::emit(Payload payload) {
  // Relaxed order is enough: the atomic add alone makes each number unique.
  const std::uint64_t sequence = node_sequence_.fetch_add(1, std::memory_order_relaxed);
  handle_.push(StoredEvent{node_id_, sequence, timestamp::UtcMicros::now(), std::move(payload)});
}

tl::expected<void, lossy_batcher::FlushError> BackendFlusher::flush(
    const std::vector<StoredEvent>& batch) {
  auto r = store_.append_events(batch, full_batch_);
  if (!r) return tl::unexpected(lossy_batcher::FlushError{r.error().message()});
  return {};
}

}  // namespace trelvon::observability_events_bringup
