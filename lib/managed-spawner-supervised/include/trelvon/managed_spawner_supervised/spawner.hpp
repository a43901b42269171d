// The node's `Spawn`: every task goes to the task supervisor, and a task's component error is
// turned into the supervisor's task error by a converter.
//
//   auto sup = task_supervisor::Supervisor<ReportError>::start(stop);
//   Spawner<ReportError, ErrorConverter> spawner{*sup};
//   bring_up_everything(spawner);                       // takes managed_spawner::Spawn&
//
// The task body `Spawner` builds runs the component's body, and ends with success when it
// returns nothing or success, or with `Converter::from_any_error` of its error. It adds no
// logging, no retry and no time limit; an exception escaping the body is recorded by the
// supervisor as the task's panic. The conversion runs on the failing task's thread.
//
// Threads: `spawn` is called by the start-up sequence, one bring-up at a time, on one thread
// (it uses the supervisor, which is not locked).
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/report_error/report.hpp>
#include <trelvon/task_supervisor/supervisor.hpp>

#include <concepts>
#include <source_location>

namespace trelvon::managed_spawner_supervised {

// Turns any component task error into the supervisor's task error. Cannot fail.
template <typename C, typename TaskError>
concept UnifyAnyError = requires(managed_spawner::AnyError e) {
  { C::from_any_error(std::move(e)) } -> std::same_as<TaskError>;
};

// The node's converter: a `ReportError` whose report has the error at its head and the
// error's own chain of causes.
struct ErrorConverter {
  static report_error::ReportError from_any_error(
      managed_spawner::AnyError error, std::source_location at = std::source_location::current());
};

template <typename TaskError, typename Converter>
requires UnifyAnyError<Converter, TaskError>
class Spawner final : public managed_spawner::Spawn {
 public:
  explicit Spawner(task_supervisor::Supervisor<TaskError>& supervisor) : supervisor_(supervisor) {}

  [[nodiscard]] tl::expected<void, task_kit::SpawnError> spawn_body(
      std::string_view name, managed_spawner::TaskBody body) override {
    return supervisor_.spawn(
        name, [body = std::move(body)]() mutable -> tl::expected<void, TaskError> {
          auto outcome = body();
          if (outcome) return {};
          return tl::unexpected(Converter::from_any_error(std::move(outcome).error()));
        });
  }

 private:
  task_supervisor::Supervisor<TaskError>& supervisor_;
};

}  // namespace trelvon::managed_spawner_supervised
