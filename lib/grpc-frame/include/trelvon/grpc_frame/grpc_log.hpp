// gRPC core logging into our logger.
#pragma once

namespace trelvon::grpc_frame {

// Routes gRPC core's log lines into our logger (target "grpc", fields `file` and `line`);
// standard error stays free for the final error report. Called once by each program at
// start, after the logger is installed. Core's debug and info lines log at DEBUG, its errors at
// ERROR; core's verbosity follows the filter for that target.
void route_grpc_core_logs();

}  // namespace trelvon::grpc_frame
