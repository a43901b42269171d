// trelvon-node: the engine. Start-up: the process-wide set-up (logger, error reports), gRPC
// core logs routed into our logger, the start and shutdown lines.
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/log/log.hpp>

int main() {
  using namespace trelvon;
  if (auto r = fn_main_common::init(); !r) {
    fn_main_common::print_error_report(report_error::Report::from(r.error()));
    return 1;
  }
  grpc_frame::route_grpc_core_logs();
  static const log::Logger logger{"trelvon_node"};
  logger.info("trelvon-node started");
  logger.info("shutdown complete");
  return 0;
}
