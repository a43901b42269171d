// The Prometheus listener: the exposition of the process's metrics on a listener of its own,
// served whether or not the main HTTP server is enabled.
//
//   auto addr = prometheus_exporter_bringup::start(spawner, metrics_addr,
//                                                  [handle] { return handle.render(); }, stop);
//   // task "metrics http server": GET /metrics, GET /health
//
// `render` is called on a connection thread for each scrape; it must be thread-safe.
#pragma once

#include <trelvon/env/kinds.hpp>
#include <trelvon/http_bringup/bringup.hpp>
#include <trelvon/http_router/router.hpp>
#include <trelvon/managed_spawner/spawn.hpp>
#include <trelvon/task_kit/cancellation.hpp>

#include <functional>
#include <string>

namespace trelvon::prometheus_exporter_bringup {

using Render = std::function<std::string()>;

// GET "/metrics": 200, the rendering as Prometheus text exposition (version 0.0.4);
// GET "/health": 200, "OK". Other paths 404, other methods 405.
[[nodiscard]] http_router::Router router(Render render);

// Starts the task "metrics http server" at `addr`, serving `router(render)` until `stop` is
// cancelled (a child of it is taken). Returns the bound address.
[[nodiscard]] tl::expected<std::string, http_bringup::NamedStartError> start(
    managed_spawner::Spawn& spawner, const env::SocketAddr& addr, Render render,
    const task_kit::CancellationToken& stop);

}  // namespace trelvon::prometheus_exporter_bringup
