// The two schedule statements the scheduler issues, as one small interface, and its
// implementation over the node's PostgresBackend.
//
//   auto backend = std::make_shared<PostgresSchedulerBackend>(postgres_backend);
//   auto due = backend->poll_due_schedules(UtcMicros::now(), 64);
//
// Threads: every method may be called from any thread at once; each blocks the caller for the
// statement's duration. Errors are the store's own (`backend_postgres::Error`).
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/backend_postgres/error.hpp>
#include <trelvon/backend_postgres/types.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace trelvon::scheduler {

using backend_postgres::DueSchedule;
using backend_postgres::ScheduleSpawnItem;
using backend_postgres::SpawnResult;
using backend_postgres::UtcMicros;
using BackendError = backend_postgres::Error;

class Backend {
 public:
  virtual ~Backend() = default;
  // The active schedules due at `now` ("select:schedules_due"), earliest first, at most `limit`.
  [[nodiscard]] virtual tl::expected<std::vector<DueSchedule>, BackendError> poll_due_schedules(
      UtcMicros now, std::int64_t limit) const = 0;
  // One fenced statement for the whole batch ("update:schedules_spawn"); one result per item.
  [[nodiscard]] virtual tl::expected<std::vector<SpawnResult>, BackendError>
  register_scheduled_vm_runtimes(std::span<const ScheduleSpawnItem> items) const = 0;
};

class PostgresSchedulerBackend final : public Backend {
 public:
  explicit PostgresSchedulerBackend(backend_postgres::PostgresBackend backend)
      : backend_(std::move(backend)) {}

  [[nodiscard]] tl::expected<std::vector<DueSchedule>, BackendError> poll_due_schedules(
      UtcMicros now, std::int64_t limit) const override {
    return backend_.poll_due_schedules(now, limit);
  }
  [[nodiscard]] tl::expected<std::vector<SpawnResult>, BackendError> register_scheduled_vm_runtimes(
      std::span<const ScheduleSpawnItem> items) const override {
    return backend_.register_scheduled_vm_runtimes(items);
  }

 private:
  backend_postgres::PostgresBackend backend_;
};

}  // namespace trelvon::scheduler
