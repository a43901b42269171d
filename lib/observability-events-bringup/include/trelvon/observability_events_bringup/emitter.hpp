// The node's emitter of observability events and the sink its batches are written with.
//
//   auto emitter = std::make_shared<Emitter>(node_id, std::move(handle));
//   emitter->emit(payload);   // stamps node id, next node sequence, UTC now; never waits
//
// `emit` takes the next `node_sequence` (from 0, one per call, also for events that are later
// dropped), reads the wall clock and pushes the event into the events lossy batcher: it never
// blocks on I/O and never fails; what does not fit is dropped and counted by the batcher.
// Any thread may call `emit`. Releasing the last reference to the emitter releases the
// batcher's only handle, which closes the batcher gracefully.
#pragma once

#include <trelvon/lossy_batcher/lossy_batcher.hpp>
#include <trelvon/observability_store_postgres/store.hpp>
#include <trelvon/vm_driver/observability.hpp>

#include <atomic>
#include <cstdint>

namespace trelvon::observability_events_bringup {

using observability_events_payload::Payload;
using observability_store_postgres::StoredEvent;

class Emitter final : public vm_driver::ObservabilityEmitter {
 public:
  Emitter(ids::NodeId node_id, lossy_batcher::BatcherHandle<StoredEvent> handle)
      : node_id_(node_id), handle_(std::move(handle)) {}

  void emit(Payload payload);
  void emit(vm_driver::VmDriverPayload payload) override { emit(Payload{std::move(payload)}); }

  const ids::NodeId& node_id() const { return node_id_; }

 private:
  ids::NodeId node_id_;
  lossy_batcher::BatcherHandle<StoredEvent> handle_;
  std::atomic<std::uint64_t> node_sequence_{0};
};

// The events sink: each batch is one `append_events` on the write store.
class BackendFlusher final : public lossy_batcher::Flusher<StoredEvent> {
 public:
  // `full_batch`: the batcher's largest batch (its `max_batch`).
  BackendFlusher(observability_store_postgres::Store store, std::size_t full_batch)
      : store_(std::move(store)), full_batch_(full_batch) {}
  tl::expected<void, lossy_batcher::FlushError> flush(
      const std::vector<StoredEvent>& batch) override;

 private:
  observability_store_postgres::Store store_;
  std::size_t full_batch_;
};

}  // namespace trelvon::observability_events_bringup
