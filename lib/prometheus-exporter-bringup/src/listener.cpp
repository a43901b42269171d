/*
 * Serves the metrics over HTTP: each GET of `/metrics` calls the render callback anew, while
 * `/health` answers without it.
 */
#include <trelvon/prometheus_exporter_bringup/listener.hpp>

namespace trelvon::prometheus_exporter_bringup {

http_router::Router router(Render render) {
  http_router::Router r;
  r.get("/metrics", [render = std::move(render)](const http_router::Request&) {
    http_router::Response res{200, {}, render()};
    // The content type declares version 0.0.4 of the Prometheus text format, so it has to change
    // together with what `render` writes.
    res.headers.add("content-type", "text/plain; version=0.0.4; charset=utf-8");
    return res;
  });
  r.get("/health",
        [](const http_router::Request&) { return http_router::Response::text(200, "OK"); });
  return r;
}

tl::expected<std::string, http_bringup::NamedStartError> start(
    managed_spawner::Spawn& spawner, const env::SocketAddr& addr, Render render,
    const task_kit::CancellationToken& stop) {
  return http_bringup::start(spawner, "metrics http server", addr, router(std::move(render)),
                             stop.child());
}

}  // namespace trelvon::prometheus_exporter_bringup
