#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/log/log.hpp>

#include <grpc/support/log.h>

namespace trelvon::grpc_frame {

namespace {

const log::Logger grpc_logger{"grpc"};

void forward(gpr_log_func_args* args) {
  log::Level level = log::Level::error;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: level = log::Level::debug; break;
    case GPR_LOG_SEVERITY_INFO: level = log::Level::info; break;
    case GPR_LOG_SEVERITY_ERROR: level = log::Level::error; break;
  }
  grpc_logger.log(level, args->message != nullptr ? args->message : "",
                  {{"file", args->file != nullptr ? args->file : ""}, {"line", args->line}});
}

}  // namespace

void route_grpc_core_logs() {
  // Lines below core's verbosity are never formatted; let through what our filter may show.
  if (grpc_logger.enabled(log::Level::debug)) {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  } else if (grpc_logger.enabled(log::Level::info)) {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO);
  } else {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  }
  gpr_set_log_function(&forward);
}

}  // namespace trelvon::grpc_frame
