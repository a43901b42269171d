// The three workload statements the pinning manager issues, as one small interface, and its
// implementation over the node's PostgresBackend.
//
//   auto backend = std::make_shared<PostgresPinningBackend>(postgres_backend);
//   auto pins = backend->poll_unpinned(64, node_id, deadline, 2);   // (id, committed expiry)
//
// Threads: every method may be called from any thread at once; each blocks the caller for the
// statement's duration. Errors are the store's own (`backend_postgres::Error`). Over a pool with
// a lock timeout, a statement held up by a table lock ends at that timeout as one that found
// nothing to claim, or that skipped every row it was given (see `PostgresBackend`).
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>
#include <trelvon/ids/ids.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace trelvon::workload_pinning_manager {

using UtcMicros = backend_postgres::UtcMicros;
using BackendError = backend_postgres::Error;
using WorkloadPin = backend_postgres::WorkloadPin;
using RefreshedPins = backend_postgres::RefreshedPins;

class Backend {
 public:
  virtual ~Backend() = default;
  // Claims up to `limit` unpinned or lapsed workloads for `node` until `pin_deadline`; returns
  // each claimed pin with the expiry the database committed for it and its instance's leaves in
  // a row. Rows left by nodes reading only snapshot formats before `newest_format` are claimed
  // before their back-off ends.
  [[nodiscard]] virtual tl::expected<std::vector<WorkloadPin>, BackendError> poll_unpinned(
      std::int64_t limit, ids::NodeId node, UtcMicros pin_deadline,
      std::int64_t newest_format) const = 0;
  // Extends the given pins (id and last committed expiry) that `node` still holds; returns the
  // pins extended with their new expiries and those left unextended because another
  // transaction held their rows. Never waits on a row lock.
  [[nodiscard]] virtual tl::expected<RefreshedPins, BackendError> refresh_pinnings(
      ids::NodeId node, std::span<const WorkloadPin> pins, UtcMicros pin_deadline) const = 0;
  // Releases or parks each row whose pin is still the item's (this node, the item's expiry);
  // returns the ids of the rows another transaction held, for which nothing was written. Never
  // waits on a row lock.
  [[nodiscard]] virtual tl::expected<std::vector<ids::InstanceId>, BackendError> unpin_workloads(
      ids::NodeId node, std::span<const backend_postgres::UnpinItem> items) const = 0;
  // How many instances `node` leaves to other nodes now.
  [[nodiscard]] virtual tl::expected<std::int64_t, BackendError> count_left(
      ids::NodeId node) const = 0;
};

class PostgresPinningBackend final : public Backend {
 public:
  explicit PostgresPinningBackend(backend_postgres::PostgresBackend backend)
      : backend_(std::move(backend)) {}

  [[nodiscard]] tl::expected<std::vector<WorkloadPin>, BackendError> poll_unpinned(
      std::int64_t limit, ids::NodeId node, UtcMicros pin_deadline,
      std::int64_t newest_format) const override {
    return backend_.poll_unpinned(limit, node, pin_deadline, newest_format);
  }
  [[nodiscard]] tl::expected<RefreshedPins, BackendError> refresh_pinnings(
      ids::NodeId node, std::span<const WorkloadPin> pins, UtcMicros pin_deadline) const override {
    return backend_.refresh_pinnings(node, pins, pin_deadline);
  }
  [[nodiscard]] tl::expected<std::vector<ids::InstanceId>, BackendError> unpin_workloads(
      ids::NodeId node, std::span<const backend_postgres::UnpinItem> items) const override {
    return backend_.unpin_workloads(node, items);
  }
  [[nodiscard]] tl::expected<std::int64_t, BackendError> count_left(
      ids::NodeId node) const override {
    return backend_.count_left(node);
  }

 private:
  backend_postgres::PostgresBackend backend_;
};

}  // namespace trelvon::workload_pinning_manager
