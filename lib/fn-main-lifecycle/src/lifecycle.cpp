#include <trelvon/fn_main_lifecycle/lifecycle.hpp>
#include <trelvon/fn_main_lifecycle/startup.hpp>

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
