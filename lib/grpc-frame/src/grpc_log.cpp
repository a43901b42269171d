#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/log/log.hpp>

#include <grpc/support/log.h>

namespace trelvon::grpc_frame {

namespace {

const log::Logger grpc_logger{"grpc"};

// Core's informational lines ("grpc epoll fd: 3", the polling engine chosen) say nothing an
// operator acts on: they show at DEBUG. Only its errors keep their level.
log::Level level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
    case GPR_LOG_SEVERITY_INFO:
      return log::Level::debug;
    case GPR_LOG_SEVERITY_ERROR:
      return log::Level::error;
  }
  return log::Level::error;
}

void forward(gpr_log_func_args* args) {
  const log::Level level = level_of(args->severity);
  grpc_logger.log(level, args->message != nullptr ? args->message : "",
                  {{"file", args->file != nullptr ? args->file : ""}, {"line", args->line}});
}

}  // namespace

void route_grpc_core_logs() {
  // Lines below core's verbosity are never formatted; let through what our filter may show.
  if (grpc_logger.enabled(log::Level::debug)) {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  } else {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  }
  gpr_set_log_function(&forward);
}

}  // namespace trelvon::grpc_frame
