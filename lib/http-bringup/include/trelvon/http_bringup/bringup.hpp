// Starting one HTTP listener of the node as a supervised task.
//
//   auto started = http_bringup::start(spawner, "main http server", config.addr,
//                                      std::move(router), stop.child());
//   if (!started) return fail(started.error());  // "main http server: bind http listener on ..."
//
// Binds the address (port 0 picks a free port; the port is never shared), reads the bound
// address, spawns the task `task_name` that serves the router (HTTP/1.1 and HTTP/2) until
// `shutdown` is cancelled, and logs "http server started" (target `trelvon_http_bringup`,
// fields `task_name` and `addr`). On an error nothing is spawned. The task ends with success
// after a shutdown (idle connections closed at once, requests in progress given the server's
// stop grace), or with the server's I/O error. Call from the start-up thread.
#pragma once

#include <trelvon/env/kinds.hpp>
#include <trelvon/http_router/router.hpp>
#include <trelvon/http_server/server.hpp>
#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <tl/expected.hpp>

#include <string>
#include <vector>

namespace trelvon::http_bringup {

struct StartError {
  enum class Kind : std::uint8_t { Bind, LocalAddr, Spawn };
  Kind kind;
  std::string bind_addr;        // Bind: the configured address
  http_server::OsError source;  // the operating system's error

  // "bind http listener on {}: {}" | "read http listener local address: {}" |
  // "spawn http server task: {}"
  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

struct NamedStartError {
  std::string task_name;
  StartError error;

  // "{task_name}: {error}"
  [[nodiscard]] std::string message() const;
  // The start error's text, then its causes.
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string debug() const;
};

// Returns the address actually bound ("127.0.0.1:43117").
[[nodiscard]] tl::expected<std::string, NamedStartError> start(managed_spawner::Spawn& spawner,
                                                               const std::string& task_name,
                                                               const env::SocketAddr& addr,
                                                               http_router::Router router,
                                                               task_kit::CancellationToken shutdown,
                                                               http_server::Limits limits = {});

}  // namespace trelvon::http_bringup
