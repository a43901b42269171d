// Brings the worker bridge up: binds its listener, starts the task "worker bridge server" and
// returns the bound address (what every worker is told with --bridge, so port 0 works) and the
// reservation registry shared with the worker pool.
//
//   auto bridge = worker_remote_bridge_bringup::start("127.0.0.1:24118", spawner, stop);
//   if (!bridge) return fail("bridge: " + bridge.error().message());
//   pool_spec.bridge_address = bridge->address;
//
// The listener refuses to share its port (no SO_REUSEPORT): a second node on the same address
// fails to start. An address that is not a loopback address is logged at WARN: the bridge
// runs user code's traffic unauthenticated and in clear text.
//
// Shutdown: when `stop` is cancelled the task refuses new calls, lets the open calls end (they
// end as the pool stops its workers, or as the node sees a worker's process gone) within
// `shutdown_grace`, then stops the server at once: the rest is cancelled and every connection
// closed, also one that a process a worker started still holds open after the worker's exit.
// Then it stops the calls' threads and returns.
#pragma once

#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/task_kit/cancellation.hpp>
#include <trelvon/worker_remote_bridge_service/service.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace trelvon::worker_remote_bridge_bringup {

using worker_remote_bridge_service::Registry;

struct Bridge {
  std::string address;  // host:port actually bound
  std::shared_ptr<Registry> registry;
};

struct StartError {
  enum class Kind : std::uint8_t { Bind, Spawn };
  Kind kind;
  std::string detail;
  // "unable to serve gRPC on {address}: {the system's reason}" | "failed to spawn thread: {}"
  [[nodiscard]] std::string message() const { return detail; }
  [[nodiscard]] std::string debug() const {
    return (kind == Kind::Bind ? "Bind(\"" : "Spawn(\"") + detail + "\")";
  }
};

struct Options {
  std::chrono::milliseconds handshake_timeout{15000};
  std::chrono::milliseconds shutdown_grace{30000};
};

// `listen_address` absent means 127.0.0.1 with a port chosen by the system.
[[nodiscard]] tl::expected<Bridge, StartError> start(std::optional<std::string> listen_address,
                                                     managed_spawner::Spawn& spawner,
                                                     const task_kit::CancellationToken& stop,
                                                     Options options = {});

// True for 127.0.0.0/8, ::1 and "localhost" (host part of host:port, IPv6 in brackets).
[[nodiscard]] bool is_loopback_address(std::string_view address);

}  // namespace trelvon::worker_remote_bridge_bringup
