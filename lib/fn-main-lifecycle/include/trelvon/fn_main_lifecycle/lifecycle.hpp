// The lifecycle frame of the node: start-up with checkpoints, the wait for shutdown, the drain
// of the task supervisor, "shutdown complete", and the outcome.
//
//   auto sup = task_supervisor::Supervisor<ReportError>::start(stop);
//   auto result = fn_main_lifecycle::run(std::move(*sup), shutdown_requested, stop,  // drains *sup
//       [&](const startup::Checkpoint& checkpoint) -> tl::expected<void, report_error::Report> {
//         bring_up_a();
//         if (checkpoint()) return tl::unexpected(Report::from(startup::StoppedError{}));
//         ...
//       });
//   if (!result) { print "Error: " + Report::from(result.error()).render(); exit 1; }
//
// `run`, on the calling thread:
// 1. cancels `stop` as soon as `shutdown_requested` is, from here on (in the start-up too: a
//    step that waits ends on `stop`, and the checkpoint after it returns true), arms a drop
//    guard on the stop token and runs the start-up;
// 2. success: disarms the guard (outcome completed); failure: INFO "startup stopped at a
//    checkpoint; shutting down" when the error is a `StoppedError` (outcome stopped), else ERROR
//    "startup failed; shutting down" (outcome failed; the error is not repeated in the line: it
//    is the result, whose report the program prints once); the guard cancels `stop`;
// 3. until both are done: drains the supervisor, and waits until `stop` is cancelled (by the
//    shutdown request or by anyone else);
// 4. logs "shutdown complete" with `report` (ERROR when a task ended before shutdown was
//    requested, else INFO; when every task returned after shutdown, `report` is the report's
//    first line and "; each returned after shutdown", and the whole report follows at DEBUG as
//    "shutdown report");
// 5. returns `Task` when a task ended early, else `Startup` when the start-up failed, else
//    success. An exception escaping the start-up is its failure.
// `supervisor` is drained (consumed) in step 3; the start-up may spawn through it until then.
// With a `give_up` token the drain of step 3 waits only until that token is cancelled (the
// process's bound on its wind-down): the tasks still running are then logged at WARN
// ("wind-down bound reached; leaving tasks still running", with `tasks`, their names) and left
// to run, the report holds the ends recorded until then, and steps 4 and 5 follow as above; the
// caller ends the process without waiting for those tasks.
// Log target `trelvon_fn_main_lifecycle`. A panic of the supervisor's own thread is raised
// again by `drain`.
#pragma once

#include <trelvon/fn_main_lifecycle/cancellation_utils.hpp>
#include <trelvon/fn_main_lifecycle/startup.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/report_error/report.hpp>
#include <trelvon/task_supervisor/supervisor.hpp>

#include <fmt/format.h>

#include <tl/expected.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

namespace trelvon::fn_main_lifecycle {

enum class StartupOutcome : std::uint8_t { completed, stopped, failed };
// "Completed", "Stopped", "Failed"
std::string debug(StartupOutcome outcome);

namespace detail {
inline const log::Logger logger{"trelvon_fn_main_lifecycle"};
// The report of an exception that escaped the start-up.
report_error::Report escaped_exception_report(std::exception_ptr e);
}  // namespace detail

template <typename TaskError>
class Error {
 public:
  struct Startup {
    report_error::Report error;
    task_supervisor::Report<TaskError> supervisor_report;
  };
  struct Task {
    StartupOutcome startup_outcome;
    task_supervisor::Report<TaskError> supervisor_report;
  };
  using Variant = std::variant<Startup, Task>;

  explicit Error(Variant v) : v_(std::move(v)) {}
  [[nodiscard]] const Variant& variant() const { return v_; }

  // "startup failed: {}" | "a task ended before the shutdown was requested: {}"
  [[nodiscard]] std::string message() const {
    if (const auto* s = std::get_if<Startup>(&v_)) return "startup failed: " + s->error.message();
    return "a task ended before the shutdown was requested: " + report_text(std::get<Task>(v_));
  }
  // The source's own causes (its text is in the message already: each text is shown once).
  [[nodiscard]] std::vector<std::string> causes() const {
    if (const auto* s = std::get_if<Startup>(&v_)) return s->error.causes();
    return {};
  }
  // "Startup { error: ..., supervisor_report: ... }" | "Task { startup_outcome: ..., ... }"
  [[nodiscard]] std::string debug() const {
    if (const auto* s = std::get_if<Startup>(&v_)) {
      return fmt::format("Startup {{ error: {}, supervisor_report: {} }}", s->error.debug(),
                         s->supervisor_report.debug());
    }
    const auto& t = std::get<Task>(v_);
    return fmt::format("Task {{ startup_outcome: {}, supervisor_report: {} }}",
                       fn_main_lifecycle::debug(t.startup_outcome), t.supervisor_report.debug());
  }

 private:
  static std::string report_text(const Task& t) {
    std::string text = t.supervisor_report.display();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  Variant v_;
};

template <typename TaskError, typename Startup>
[[nodiscard]] tl::expected<void, Error<TaskError>> run(
    task_supervisor::Supervisor<TaskError>&& supervisor,
    task_kit::CancellationToken shutdown_requested, task_kit::CancellationToken stop,
    Startup startup, const task_kit::CancellationToken& give_up = task_kit::CancellationToken{}) {
  const startup::Checkpoint checkpoint = startup::make_checkpoint(shutdown_requested, stop);
  // The request reaches the stop token at once, whatever phase the process is in: the waits of
  // the start-up end on it as those of the running tasks do, and the grace and the wind-down
  // bound count from it.
  auto cancel_after = cancellation_utils::Cancel::after(stop, shutdown_requested);
  StartupOutcome outcome = StartupOutcome::completed;
  std::optional<report_error::Report> startup_error;
  {
    task_kit::DropGuard guard = stop.drop_guard();
    tl::expected<void, report_error::Report> result;
    try {
      result = startup(checkpoint);
    } catch (...) {
      result = tl::unexpected(detail::escaped_exception_report(std::current_exception()));
    }
    if (result) {
      (void)guard.disarm();
    } else if (result.error().template downcast<startup::StoppedError>() != nullptr) {
      detail::logger.info("startup stopped at a checkpoint; shutting down");
      outcome = StartupOutcome::stopped;
    } else {
      // The error itself, with its causes, is the run's result: the program reports it once.
      detail::logger.error("startup failed; shutting down");
      outcome = StartupOutcome::failed;
      startup_error = std::move(result.error());
    }
  }

  task_supervisor::Drained<TaskError> drained = std::move(supervisor).drain(give_up);
  cancel_after.wait();
  if (!drained.left.empty()) {
    std::string tasks;
    for (const std::string& name : drained.left) tasks += (tasks.empty() ? "" : ", ") + name;
    detail::logger.warn("wind-down bound reached; leaving tasks still running", {{"tasks", tasks}});
  }
  task_supervisor::Report<TaskError> report = std::move(drained.report);

  const bool early = report.before_shutdown_count() > 0;
  if (early) {
    detail::logger.error("shutdown complete", {{"report", report.display()}});
    return tl::unexpected(
        Error<TaskError>(typename Error<TaskError>::Task{outcome, std::move(report)}));
  }
  // A stop in which every task returned says so in one line; the task-by-task report is then
  // at DEBUG. One that failed, even after shutdown, is shown whole.
  const bool all_returned = std::all_of(report.ended.begin(), report.ended.end(),
                                        [](const auto& end) { return end.result.has_value(); });
  if (all_returned) {
    detail::logger.info(
        "shutdown complete",
        {{"report", fmt::format("{} task(s) ended, 0 of them before shutdown was requested; "
                                "each returned after shutdown",
                                report.ended.size())}});
    detail::logger.debug("shutdown report", {{"report", report.display()}});
  } else {
    detail::logger.info("shutdown complete", {{"report", report.display()}});
  }
  if (outcome == StartupOutcome::failed) {
    return tl::unexpected(Error<TaskError>(
        typename Error<TaskError>::Startup{std::move(*startup_error), std::move(report)}));
  }
  return {};
}

}  // namespace trelvon::fn_main_lifecycle
