#include <trelvon/fn_main_lifecycle/lifecycle.hpp>
#include <trelvon/fn_main_lifecycle/startup.hpp>

#include <trelvon/task_kit/interval.hpp>

#include <stdexcept>

namespace trelvon::fn_main_lifecycle {

std::string debug(StartupOutcome outcome) {
  switch (outcome) {
    case StartupOutcome::completed:
      return "Completed";
    case StartupOutcome::stopped:
      return "Stopped";
    case StartupOutcome::failed:
      return "Failed";
  }
  return "Failed";
}

namespace detail {
report_error::Report escaped_exception_report(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return report_error::Report::msg(fmt::format("startup panicked with message {:?}", ex.what()));
  } catch (...) {
    return report_error::Report::msg("startup panicked");
  }
}
}  // namespace detail

namespace cancellation_utils {

tl::expected<GraceWatch, task_kit::SpawnError> GraceWatch::start(
    task_kit::CancellationToken trigger, task_kit::CancellationToken token,
    task_kit::Duration grace, std::function<void()> on_elapsed, const task_kit::Clock& clock) {
  task_kit::CancellationToken done;
  auto thread = task_kit::Thread::spawn(
      {"shutdown grace", task_kit::small_stack_size},
      [=, &clock, on_elapsed = std::move(on_elapsed)] {
        try {
          // Woken by the trigger or by `finish`, whichever comes first.
          task_kit::CancellationToken woken;
          {
            task_kit::CancelCallback by_trigger(trigger, [woken] { woken.cancel(); });
            task_kit::CancelCallback by_finish(done, [woken] { woken.cancel(); });
            (void)woken.wait();
          }
          if (done.is_cancelled()) return;
          if (!task_kit::sleep_for(grace, done, clock)) return;
          on_elapsed();
          token.cancel();
        } catch (...) {
          // Cancelling is the whole job: do it even when the notice failed.
          token.cancel();
        }
      });
  if (!thread) return tl::unexpected(thread.error());
  return GraceWatch(std::move(done), std::move(*thread));
}

void GraceWatch::finish() {
  // A moved-from watch owns no thread (and no usable token).
  if (!thread_.joinable()) return;
  done_.cancel();
  thread_.join();
}

}  // namespace cancellation_utils

namespace startup {
Checkpoint make_checkpoint(task_kit::CancellationToken shutdown_requested,
                           task_kit::CancellationToken stop) {
  return [shutdown_requested = std::move(shutdown_requested), stop = std::move(stop)] {
    if (!shutdown_requested.is_cancelled()) return false;
    stop.cancel();
    return true;
  };
}
}  // namespace startup

}  // namespace trelvon::fn_main_lifecycle
