// trelvon-bridge: the client-facing gRPC service. It serves until SIGINT or SIGTERM, then stops
// taking calls, lets those in flight end within a short grace and exits with status 0. Every
// durable write of a call is one statement, so a call cut short leaves all of its rows or none.
#include "bridge_service.hpp"
#include "workflow_store.hpp"

#include <trelvon/config/config.hpp>
#include <trelvon/env/env.hpp>
#include <trelvon/fn_main_common/init.hpp>
#include <trelvon/grpc_frame/grpc_log.hpp>
#include <trelvon/grpc_frame/lock_order.hpp>
#include <trelvon/grpc_frame/server.hpp>
#include <trelvon/log/log.hpp>
#include <trelvon/postgres_pool/pool.hpp>
#include <trelvon/process_heap/process_heap.hpp>
#include <trelvon/task_kit/thread.hpp>

#include <trelvon/os_shutdown_requests/shutdown_requests.hpp>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// Calls in flight at a stop may run this long before they are cancelled; the stop waits a little
// longer for the server to finish them, then the process exits all the same.
constexpr std::chrono::seconds stop_grace{5};

// Every client connection is pinged after a minute without a ping, and closed when its client
// has not answered within 20 s: the waits of a client that vanished without closing its
// connection (a host gone, a network cut) end within 80 s instead of gRPC's two hours.
constexpr std::chrono::seconds keepalive_time{60};
constexpr std::chrono::seconds keepalive_timeout{20};
// Clients ping too, to find a path that went silent under their waits (the Python client every
// 60 s): one ping per 30 s with no data in between is accepted.
constexpr std::chrono::seconds min_client_ping_interval{30};
constexpr std::chrono::seconds stop_bound{8};

// Waits until SIGINT or SIGTERM (blocked in every thread since `main`'s first step) arrives.
void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int taken = 0;
    if (::sigwait(&set, &taken) != 0) continue;
    logger.info(taken == SIGINT ? "Ctrl+C received; shutting down"
                                : "termination requested; shutting down");
    return;
  }
}

// Takes SIGINT and SIGTERM on a thread of its own from before the start-up, which may wait as
// long as the database makes it (the migrations wait for another program's, and for the locks
// they need). A stop that arrives before anything is served ends the process at once with
// status 0: nothing has been written but whole migrations, which the server rolls back when
// the connection goes. A later one is handed to the thread serving, which waits in `wait`.
class StopListener {
 public:
  [[nodiscard]] tl::expected<void, report_error::Report> start() {
    auto spawned = task_kit::spawn_detached({"stop listener", task_kit::small_stack_size},
                                            [this] { listen(); });
    if (!spawned) return tl::unexpected(report_error::Report::from(spawned.error()));
    return {};
  }

  // From here on a stop is handed to `wait` instead of ending the process.
  void serving() {
    std::lock_guard lock(mutex_);
    serving_ = true;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    requested_.wait(lock, [this] { return stop_requested_; });
  }

 private:
  void listen() {
    try {
      wait_for_stop_signal();
    } catch (...) {
      // Only its log line can throw: the stop goes on without it.
    }
    std::lock_guard lock(mutex_);
    if (!serving_) {
      try {
        logger.info("stopped before the start-up ended");
      } catch (...) {
        // as above
      }
      std::fflush(nullptr);
      std::_Exit(0);
    }
    stop_requested_ = true;
    requested_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable requested_;
  bool serving_ = false;
  bool stop_requested_ = false;
};

// The start-up sequence, then serving until a stop signal; a report on failure, nothing after a
// stop.
std::optional<report_error::Report> run(StopListener& listener) {
  auto addr = env::or_parse<env::SocketAddrKind>("TRELVON_BRIDGE_GRPC_ADDR", "127.0.0.1:24117");
  if (!addr) return report_error::Report::from(addr.error());
  auto in_memory = env::or_parse<env::PermissiveBool>("TRELVON_BRIDGE_IN_MEMORY", "false");
  if (!in_memory) return report_error::Report::from(in_memory.error());
  // Every setting is read before anything changes outside the process (the migrations).
  auto max_runs = env::or_parse<env::PositiveU32>(
      "TRELVON_BRIDGE_MAX_IN_MEMORY_RUNS",
      std::to_string(transient_execution_worker_stream_bringup::default_max_runs));
  if (!max_runs) return report_error::Report::from(max_runs.error());
  auto vm_limits = config::vm_limits_from_env();
  if (!vm_limits) return report_error::Report::from(vm_limits.error());

  std::shared_ptr<const WorkflowStore> store;
  if (!*in_memory) {
    auto url = env::must<env::NonEmptySecret>("TRELVON_DATABASE_URL");
    if (!url) return report_error::Report::from(url.error());
    auto connected = WorkflowStore::connect(std::move(*url));
    if (!connected) return std::move(connected).error();
    store = std::move(*connected);
  }

  auto service = BridgeService::start(std::move(store),
                                      {.max_in_memory_runs = *max_runs, .vm_limits = *vm_limits});
  if (!service) return std::move(service).error();

  const std::string address = addr->to_string();
  logger.info("trelvon bridge starting", {{"grpc_addr", address}, {"in_memory", *in_memory}});
  grpc_frame::ServerOptions options;
  options.address = address;
  options.workflow_service = *service;
  options.health_service = true;
  options.keepalive_time = keepalive_time;
  options.keepalive_timeout = keepalive_timeout;
  options.min_client_ping_interval = min_client_ping_interval;
  auto server = grpc_frame::GrpcServer::start(std::move(options));
  if (!server) {
    return report_error::Report::from(ListenError{server.error()}).wrap("bridge server exited");
  }
  listener.serving();
  listener.wait();  // the server serves on gRPC's threads meanwhile
  // A call whose handler is stuck (a statement the database holds) cannot keep the process.
  std::shared_ptr<grpc_frame::GrpcServer> serving = std::move(*server);
  std::packaged_task<void()> shutdown([serving] { serving->shutdown(stop_grace); });
  auto stopped = shutdown.get_future();
  std::thread(std::move(shutdown)).detach();
  if (stopped.wait_for(stop_bound) != std::future_status::ready) {
    logger.warn("calls still running after the stop's grace; exiting all the same",
                {{"grace_ms", std::chrono::milliseconds(stop_grace).count()}});
  } else {
    logger.info("bridge stopped");
  }
  return std::nullopt;
}

}  // namespace
}  // namespace trelvon::bridge

int main() {
  using namespace trelvon;
  process_heap::configure();
  // Before any worker (or any thread) starts: what its user runs cannot read the credentials
  // from this process's /proc files.
  if (auto hidden = fn_main_common::hide_credentials_from_other_processes(); !hidden) {
    std::fprintf(stderr, "Error: cannot make the process non-dumpable: %s\n",
                 hidden.error().c_str());
    return 1;
  }
  // Thousands of calls answered together touch the heaps of dozens of threads (the workers and
  // gRPC's); each heap keeps the pages its remaining blocks sit in, so a few heaps keep less.
  process_heap::limit_heaps(bridge::bridge_heaps);
  // What its sessions show in pg_stat_activity (and in another program's waits), unless the URL
  // names them.
  postgres_pool::set_application_name("trelvon-bridge");
  grpc_frame::stop_tracking_lock_order();
  // Before any thread exists, so that every thread inherits the mask and only the main thread
  // takes SIGINT and SIGTERM.
  if (auto b = os_shutdown_requests::block_shutdown_signals(); !b) {
    fn_main_common::print_error_report(report_error::Report::from(b.error()));
    return 1;
  }
  if (auto r = fn_main_common::init(); !r) {
    fn_main_common::print_error_report(report_error::Report::from(r.error()));
    return 1;
  }
  grpc_frame::route_grpc_core_logs();
  try {
    // Lives to the exit: its thread is never joined.
    static bridge::StopListener listener;
    if (auto started = listener.start(); !started) {
      fn_main_common::print_error_report(started.error());
      return 1;
    }
    auto failed = bridge::run(listener);
    if (!failed) {
      // Stopped as asked: gRPC's threads, the store and its pool are left to the exit.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    fn_main_common::print_error_report(*failed);
  } catch (const std::exception& e) {
    fn_main_common::print_error_report(report_error::Report::msg(e.what()));
  }
  return 1;
}
