// trelvon-bridge: the client-facing gRPC service.
#include "bridge_service.hpp"
#include "workflow_store.hpp"

#include <trelvon/env/env.hpp>
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/grpc_frame/lock_order.hpp>
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/process_heap/process_heap.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace trelvon::bridge {
namespace {

const log::Logger logger{"trelvon_bridge"};

// The listener's failure, naming the setting its address comes from.
struct ListenError {
  grpc_frame::ServeError error;
  std::string message() const {
    return fmt::format("{} (the address set by TRELVON_BRIDGE_GRPC_ADDR)", error.message());
  }
  std::vector<std::string> causes() const { return error.causes(); }
};

// The start-up sequence; returns only on failure (the server serves until the process ends).
report_error::Report run() {
  auto addr = env::or_parse<env::SocketAddrKind>("TRELVON_BRIDGE_GRPC_ADDR", "127.0.0.1:24117");
  if (!addr) return report_error::Report::from(addr.error());
  auto in_memory = env::or_parse<env::PermissiveBool>("TRELVON_BRIDGE_IN_MEMORY", "false");
  if (!in_memory) return report_error::Report::from(in_memory.error());
  // Every setting is read before anything changes outside the process (the migrations).
  auto max_runs = env::or_parse<env::PositiveU32>(
      "TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS",
      std::to_string(transient_execution_worker_stream_bringup::default_max_runs));
  if (!max_runs) return report_error::Report::from(max_runs.error());

  std::shared_ptr<const WorkflowStore> store;
  if (!*in_memory) {
    auto url = env::must<env::Secret>("TRELVON_DATABASE_URL");
    if (!url) return report_error::Report::from(url.error());
    auto connected = WorkflowStore::connect(std::move(*url));
    if (!connected) return std::move(connected).error();
    store = std::move(*connected);
  }

  auto service = BridgeService::start(std::move(store), {.max_in_memory_runs = *max_runs});
  if (!service) return std::move(service).error();

  const std::string address = addr->to_string();
  logger.info("trelvon bridge starting", {{"grpc_addr", address}, {"in_memory", *in_memory}});
  grpc_frame::ServerOptions options;
  options.address = address;
  options.workflow_service = *service;
  options.health_service = true;
  auto server = grpc_frame::GrpcServer::start(std::move(options));
  if (!server) {
    return report_error::Report::from(ListenError{server.error()}).wrap("bridge server exited");
  }
  for (;;) ::pause();  // the server serves on gRPC's threads until the process is ended
}

}  // namespace
}  // namespace trelvon::bridge

int main() {
  using namespace trelvon;
  process_heap::configure();
  grpc_frame::stop_tracking_lock_order();
  if (auto r = fn_main_common::init(); !r) {
    fn_main_common::print_error_report(report_error::Report::from(r.error()));
    return 1;
  }
  grpc_frame::route_grpc_core_logs();
  try {
    fn_main_common::print_error_report(bridge::run());
  } catch (const std::exception& e) {
    fn_main_common::print_error_report(report_error::Report::msg(e.what()));
  }
  return 1;
}
