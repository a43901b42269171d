// The checkpoint of the node's start-up and the error of a start-up stopped at one.
//
//   auto checkpoint = startup::make_checkpoint(shutdown_requested, stop);
//   if (checkpoint()) return tl::unexpected(Report::from(startup::StoppedError{}));
//
// A checkpoint returns false while no shutdown was requested. Once the shutdown-requested
// token is cancelled it cancels the stop token and returns true. Any thread; never blocks.
#pragma once

#include <trelvon/task_kit/cancellation.hpp>

#include <functional>
#include <string>

namespace trelvon::fn_main_lifecycle::startup {

struct StoppedError {
  [[nodiscard]] std::string message() const { return "startup stopped at a checkpoint"; }
  [[nodiscard]] std::string debug() const { return "StoppedError"; }
};

using Checkpoint = std::function<bool()>;

[[nodiscard]] Checkpoint make_checkpoint(task_kit::CancellationToken shutdown_requested,
                                         task_kit::CancellationToken stop);

}  // namespace trelvon::fn_main_lifecycle::startup
