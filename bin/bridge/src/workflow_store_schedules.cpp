/*
 * Implements the store's schedule operations on top of `schedules_`. Registering reuses
 * `compile_and_store`, converts the arguments for the entry function, builds a runtime and stores
 * its initial state with the schedule. Updating, deleting and listing pass straight through and
 * mainly translate errors: those from the database go through `database_failure`, so that an
 * outage keeps its class.
 */
#include "workflow_store.hpp"

#include <trelvon/proto/messages.pb.h>
#include <trelvon/vm_value_python_convert_proto/workflow.hpp>

#include <fmt/format.h>

namespace trelvon::bridge {
namespace {

using vm_bytecode_core::FunctionId;
using Failure = std::variant<ScheduleRefused, StoreError>;

// Wraps the text in the variant this file's `register_schedule` returns; as `refused` stays false,
// the call ends as an internal error.
tl::unexpected<Failure> fail(std::string text) {
  return tl::unexpected(Failure(StoreError{std::move(text)}));
}

}  // namespace

tl::expected<timestamp::UtcMicros, std::variant<ScheduleRefused, StoreError>>
WorkflowStore::register_schedule(std::string_view schedule_name,
                                 const scheduler_core::ScheduleDefinition& definition,
                                 const messages::WorkflowRegistration& registration) const {
  using workflow_service_scheduler::RegisterScheduleError;
  // Once this succeeds the executable is stored, and it stays so if a later step fails.
  auto compiled = compile_and_store(registration);
  if (!compiled) return tl::unexpected(Failure(compiled.error()));
  // Needs the entry's input names, which are known only after compilation. Arguments that do not
  // convert are the caller's error, hence the `true` below.
  auto args = vm_value_python_convert_proto::WorkflowArgumentsConverter{}.try_convert(
      registration.arguments(), compiled->entry_inputs);
  if (!args) {
    return tl::unexpected(Failure(
        StoreError{fmt::format("build entry call spec: {}", args.error().message()), true}));
  }
  // Function 0 is the one whose input names `entry_inputs` holds, so the converted arguments and
  // the entry point must stay in step.
  auto runtime = vm_runtime::Runtime::with_custom_entrypoint(compiled->executable,
                                                             {FunctionId{0}, std::move(*args)});
  if (!runtime) {
    return fail(fmt::format("create runtime: {}", vm_runtime::message(runtime.error())));
  }
  // Read after the compilation, so the time spent compiling does not make the reference for the
  // first run stale.
  const auto reference = timestamp::UtcMicros::now();
  auto first = schedules_.register_schedule(schedule_name, compiled->id, runtime->state(),
                                            definition, reference);
  if (!first) {
    const RegisterScheduleError& e = first.error();
    // These two kinds blame the definition and become ScheduleRefused. An upsert failure is a
    // database error, and what remains is reported by its text.
    if (std::holds_alternative<RegisterScheduleError::NoInstant>(e.error) ||
        std::holds_alternative<RegisterScheduleError::NoFirstRun>(e.error)) {
      return tl::unexpected(Failure(ScheduleRefused{e.message()}));
    }
    if (const auto* upsert = std::get_if<RegisterScheduleError::Upsert>(&e.error)) {
      return tl::unexpected(Failure(database_failure("register schedule: upsert schedule",
                                                     upsert->error.error, upsert->error.debug())));
    }
    return fail(fmt::format("register schedule: {}", e.message()));
  }
  return *first;
}

tl::expected<std::uint64_t, StoreError> WorkflowStore::update_schedule_status(
    std::string_view schedule_name, workflow_service_scheduler::ScheduleStatus status) const {
  auto changed = schedules_.update_schedule_status(schedule_name, status);
  if (!changed) {
    // The message serves as the debug form, used only when the error is not an outage.
    return tl::unexpected(database_failure("update schedule status", changed.error().error,
                                           changed.error().message()));
  }
  return *changed;
}

tl::expected<std::uint64_t, StoreError> WorkflowStore::delete_schedule(
    std::string_view schedule_name) const {
  auto deleted = schedules_.delete_schedule(schedule_name);
  if (!deleted) {
    return tl::unexpected(
        database_failure("delete schedule", deleted.error().error, deleted.error().message()));
  }
  return *deleted;
}

tl::expected<std::vector<workflow_service_scheduler::ListedSchedule>, StoreError>
WorkflowStore::list_schedules(
    std::optional<workflow_service_scheduler::ScheduleStatus> status) const {
  auto listed = schedules_.list_schedules(status);
  if (!listed) {
    const auto* database = std::get_if<workflow_service_scheduler::ListSchedulesError::Database>(
        &listed.error().error);
    // Other kinds hold no pool error, so their outage stays none.
    if (database != nullptr) {
      return tl::unexpected(
          database_failure("list schedules", database->error, listed.error().message()));
    }
    return tl::unexpected(StoreError{fmt::format("list schedules: {}", listed.error().message())});
  }
  return std::move(*listed);
}

}  // namespace trelvon::bridge
