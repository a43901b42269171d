// WorkflowStore: the bridge's store of executables, registrations and outcome polling over
// clones of one PostgresBackend. Built once by `connect`, then shared read-only by all calls.
//
//   auto store = WorkflowStore::connect(std::move(url));     // pool, migrations, backend
//   auto compiled = (*store)->compile_and_store(registration);
//   auto runtime = Runtime::with_custom_entrypoint(compiled->executable, {FunctionId{0}, args});
//   (*store)->register_vm_runtime(InstanceId::new_uuid_v4(), compiled->id, std::move(*runtime));
//
// Failures are one-line texts in which each layer prefixes what it was doing ("compile and
// store: store bytecode: Conflict"); database errors appear in their debug forms, or, when the
// database could not be reached or gave up (`Outage`), in their words; neither ever holds the
// database URL's credentials.
//
// Threads: any number at once; every method blocks the calling thread for its statements.
#pragma once

#include <trelvon/ids/ids.hpp>
#include <trelvon/postgres_pool/error.hpp>
#include <trelvon/proto/fwd.hpp>
#include <trelvon/report_error/report.hpp>
#include <trelvon/scheduler_core/definition.hpp>
#include <trelvon/secret_string/secret_string.hpp>
#include <trelvon/timestamp/timestamp.hpp>
#include <trelvon/vm_runtime/runtime.hpp>
#include <trelvon/workflow_service_scheduler/service.hpp>
#include <trelvon/workflow_service_vm_executables/executables.hpp>
#include <trelvon/workflow_service_vm_runtimes/outcome.hpp>
#include <trelvon/workflow_service_vm_runtimes/registration.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trelvon::bridge {

using ids::InstanceId;
using ids::WorkflowVersionId;

// What a failed statement leaves behind when the database, not the request, is at fault: the
// pool's one classification (`postgres_pool::Error::Outage`). `gave_up`: it gave up waiting (for
// a lock held elsewhere, for its answer past the pool's time limit, for a free connection), and
// `unreachable`: no connection could be made or the server was ending its sessions (a restart,
// a shutdown, an operator): nothing was written, and the call may be made again. `lost`: the
// connection broke or the server ended the session under the statement: whether it took effect
// is unknown.
using Outage = postgres_pool::Error::Outage;

// A failure of a store operation: its whole nested text.
struct StoreError {
  std::string text;
  // The registration itself is at fault (its IR does not decode, or the compiler refused the
  // workflow): the caller's error, not the bridge's.
  bool refused = false;
  Outage outage = Outage::none;
  std::string message() const { return text; }
};

// The failure of a store operation on the database error `error`, `what` leading the text. An
// outage is told in the error's own words (`message`: where the database is, host, port and
// name, and what it said, never the URL's credentials); any other failure keeps `debug_form`,
// the failed step's debug form. Every store operation's database error becomes a StoreError
// here.
StoreError database_failure(std::string_view what, const postgres_pool::Error& error,
                            std::string_view debug_form);

// A schedule refused for its definition: it has no first run ("the schedule definition matches
// no instant", "no producible first run: {}").
struct ScheduleRefused {
  std::string text;
};

class WorkflowStore {
 public:
  // At most 10 connections, 30 s to obtain one, idle ones closed after 600 s, every one
  // retired after 1800 s, each checked before it is handed out. No statement keeps a call
  // longer than `statement_bound`: one waits at most a quarter of it for a lock held elsewhere
  // (SQLSTATE 55P03), is cancelled after three quarters of it (57014), and its connection is
  // given up when not even the cancel is answered within the last quarter (a hung server
  // process); a server that vanished is noticed within it too.
  static postgres_pool::PoolOptions pool_options();
  static constexpr std::chrono::seconds statement_bound{8};

  // Opens the pool (one connection is made at once, so a bad URL or an unreachable database
  // fails here), applies the engine migrations (on a connection of their own without those
  // bounds: they wait for another program's migrations to end) and builds the services. The
  // URL is wiped when this returns. Errors: the PostgreSQL client's or the migration runner's,
  // unchanged.
  [[nodiscard]] static tl::expected<std::shared_ptr<const WorkflowStore>, report_error::Report>
  connect(secret_string::SecretString url);

  struct Compiled {
    WorkflowVersionId id;
    std::shared_ptr<const vm_runtime::Executable> executable;
    // Input names of function 0, the entry; empty when the program has no function.
    std::vector<std::string> entry_inputs;
  };

  // Decodes, converts and compiles the registration's program and upserts the executable
  // under (name, version), version being `workflow_version` or else `ir_hash`.
  // Texts: "decode IR: {}", "convert IR to AST: {}", "compile and store: {}".
  [[nodiscard]] tl::expected<Compiled, StoreError> compile_and_store(
      const messages::WorkflowRegistration& registration) const;

  // Encodes the runtime's state and registers one instance. Text: "register vm: {}".
  [[nodiscard]] tl::expected<void, StoreError> register_vm_runtime(
      InstanceId vm_id, WorkflowVersionId executable_id, const vm_runtime::Runtime& runtime) const;

  // Encodes each runtime's state in order and registers the chunk with one statement; returns
  // the ids that were registered already. Text: "register vm runtimes: {}".
  [[nodiscard]] tl::expected<std::vector<InstanceId>, StoreError> register_vm_runtimes(
      const std::vector<std::pair<InstanceId, vm_runtime::Runtime>>& chunk,
      WorkflowVersionId executable_id) const;

  const workflow_service_vm_runtimes::OutcomePollingService& outcomes() const { return outcomes_; }

  // Compiles and stores the workflow, builds the first run's initial runtime from the
  // registration's arguments and stores the schedule as active; returns the first run, computed
  // from the current time. Texts: the compilation's, "build entry call spec: {}", "create
  // runtime: {}", "register schedule: {}" (serialization and the upsert); a definition without a
  // first run is refused with ScheduleRefused (the executable stays stored).
  [[nodiscard]] tl::expected<timestamp::UtcMicros, std::variant<ScheduleRefused, StoreError>>
  register_schedule(std::string_view schedule_name,
                    const scheduler_core::ScheduleDefinition& definition,
                    const messages::WorkflowRegistration& registration) const;
  // Rows changed (0 or 1). Text: "update schedule status: database: {}".
  [[nodiscard]] tl::expected<std::uint64_t, StoreError> update_schedule_status(
      std::string_view schedule_name, workflow_service_scheduler::ScheduleStatus status) const;
  // Rows deleted (0 or 1). Text: "delete schedule: database: {}".
  [[nodiscard]] tl::expected<std::uint64_t, StoreError> delete_schedule(
      std::string_view schedule_name) const;
  // Ordered by name. Text: "list schedules: {}" around the listing's error.
  [[nodiscard]] tl::expected<std::vector<workflow_service_scheduler::ListedSchedule>, StoreError>
  list_schedules(std::optional<workflow_service_scheduler::ScheduleStatus> status) const;

 private:
  explicit WorkflowStore(const backend_postgres::PostgresBackend& backend);

  workflow_service_vm_executables::ExecutablesService executables_;
  workflow_service_vm_runtimes::RegistrationService registration_;
  workflow_service_vm_runtimes::OutcomePollingService outcomes_;
  workflow_service_scheduler::ScheduleService schedules_;
};

}  // namespace trelvon::bridge
