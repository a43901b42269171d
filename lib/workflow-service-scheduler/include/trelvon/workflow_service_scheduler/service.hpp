// ScheduleService: the bridge's schedules, one statement each on the `schedules` table.
//
//   ScheduleService schedules{backend, MsgPackCodec{}};
//   auto first = schedules.register_schedule("nightly", executable_id, runtime.state(),
//                                            definition, UtcMicros::now());
//   auto changed = schedules.update_schedule_status("nightly", ScheduleStatus::paused);  // 0 or 1
//   auto deleted = schedules.delete_schedule("nightly");                                 // 0 or 1
//   auto listed = schedules.list_schedules(std::nullopt);  // every schedule, by name
//
// Statements (counted and timed under their labels): "upsert:schedules" (creates or replaces a
// schedule and makes it active; `last_instance_id` stays), "select:schedules_definition" (read
// before a resume), "update:schedules_status",
// "delete:schedules", "select:schedules_list". The node's scheduler advances `next_run_at` and
// sets `last_instance_id`; this service never does.
//
// Messages (exact):
//   RegisterScheduleError: "serialize initial runtime snapshot: {}", "serialize schedule
//     definition: {}" (encoder debug forms), "the schedule definition matches no instant",
//     "no producible first run: {}" (the ComputeNextRunError text), "upsert schedule: {}" (the
//     UpsertScheduleError debug form "Database(...)")
//   DatabaseError: "database: {}" (the database error's text)
//   ListSchedulesError: "list schedules: {}" (the debug form "Database(...)" or
//     "InvalidStatus(\"...\")"), "decode schedule definition: {}" (the decoder's debug form)
//
// Lifecycle: a cheap value over a clone of the backend. Threads: any; each method blocks the
// calling thread for its one statement.
#pragma once

#include <trelvon/backend_postgres/backend.hpp>
#include <trelvon/ids/ids.hpp>
#include <trelvon/msgpack/error.hpp>
#include <trelvon/msgpack/writer.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/scheduler_core/next_run.hpp>
#include <trelvon/timestamp/timestamp.hpp>
#include <trelvon/vm_codec_msgpack/codec.hpp>
#include <trelvon/vm_runtime_core/runtime_state.hpp>
#include <trelvon/workflow_service_scheduler/status.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trelvon::workflow_service_scheduler {

using backend_postgres::PostgresBackend;
using ids::InstanceId;
using ids::WorkflowVersionId;
using scheduler_core::ScheduleDefinition;
using timestamp::UtcMicros;
using vm_codec_msgpack::Bytes;
using vm_codec_msgpack::MsgPackCodec;

struct DatabaseError {
  postgres_pool::Error error;
  [[nodiscard]] std::string message() const;  // "database: {}"
  [[nodiscard]] std::string debug() const;    // "Database({})"
};

struct UpsertScheduleError {
  postgres_pool::Error error;
  [[nodiscard]] std::string debug() const;  // "Database({})"
};

struct RegisterScheduleError {
  struct SerializeSnapshot {
    msgpack::EncodeError error;
  };
  struct SerializeDefinition {
    msgpack::EncodeError error;
  };
  struct NoInstant {};
  struct NoFirstRun {
    scheduler_core::ComputeNextRunError error;
  };
  struct Upsert {
    UpsertScheduleError error;
  };
  std::variant<SerializeSnapshot, SerializeDefinition, NoInstant, NoFirstRun, Upsert> error;

  [[nodiscard]] std::string message() const;
};

struct ListSchedulesError {
  struct Database {
    postgres_pool::Error error;
  };
  struct InvalidStatus {
    std::string text;
  };
  struct Decode {
    msgpack::DecodeError error;
  };
  std::variant<Database, InvalidStatus, Decode> error;

  [[nodiscard]] std::string message() const;
};

// One row of the listing as read.
struct ScheduleRecord {
  std::string schedule_name;
  std::string workflow_name;
  Bytes definition;
  ScheduleStatus status = ScheduleStatus::active;
  UtcMicros next_run_at;
  std::optional<InstanceId> last_instance_id;
};

// A listed schedule with its definition decoded.
struct ListedSchedule {
  std::string schedule_name;
  std::string workflow_name;
  ScheduleDefinition definition;
  ScheduleStatus status = ScheduleStatus::active;
  UtcMicros next_run_at;
  std::optional<InstanceId> last_instance_id;
};

class ScheduleService {
 public:
  ScheduleService(PostgresBackend backend, MsgPackCodec codec)
      : backend_(std::move(backend)), codec_(codec) {}

  // Encodes the initial runtime's state and the definition, computes the first run from
  // `reference` (jitter included) and upserts the schedule as active. Returns the first run.
  [[nodiscard]] tl::expected<UtcMicros, RegisterScheduleError> register_schedule(
      std::string_view schedule_name, WorkflowVersionId executable_id,
      const vm_runtime_core::RuntimeState& initial_state, const ScheduleDefinition& definition,
      UtcMicros reference) const;

  // The number of rows changed (0 or 1). A resume (active on a paused schedule) whose next run
  // is at or before `now` plans it from `now` instead, as the scheduler does after a run: the
  // next run is the schedule's first instant after the resume (jitter included), and the
  // occurrence that fell due while paused is not run late. Otherwise the next run stays.
  [[nodiscard]] tl::expected<std::uint64_t, DatabaseError> update_schedule_status(
      std::string_view schedule_name, ScheduleStatus status,
      UtcMicros now = UtcMicros::now()) const;
  // The number of rows deleted (0 or 1).
  [[nodiscard]] tl::expected<std::uint64_t, DatabaseError> delete_schedule(
      std::string_view schedule_name) const;
  // Every schedule (or those with `status`), ordered by name; nothing in part on failure.
  [[nodiscard]] tl::expected<std::vector<ListedSchedule>, ListSchedulesError> list_schedules(
      std::optional<ScheduleStatus> status) const;

 private:
  PostgresBackend backend_;
  MsgPackCodec codec_;
};

}  // namespace trelvon::workflow_service_scheduler
